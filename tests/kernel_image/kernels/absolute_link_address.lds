/* The demo kernel's layout with a constant that a reference turns into an address in the kernel:
 * kbase_phys is absolute, and .quad kbase_phys + 0xffffffff80000000 names the link address, which
 * a move of the kernel leaves behind. */
INCLUDE kernel.lds
kbase_phys = 0x1000000;
