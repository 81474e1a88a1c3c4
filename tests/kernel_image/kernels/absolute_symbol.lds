/* The demo kernel's layout with one more symbol, defined outside every output section from an
 * expression: the linker makes it absolute although it names a place in the kernel. */
INCLUDE kernel.lds
kernel_end_aligned = ALIGN(_end, 0x200000);
