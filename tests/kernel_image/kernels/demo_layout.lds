/* The demo kernel's own layout, for kernels linked from its objects and a source of their own,
 * or by another linker. */
INCLUDE kernel.lds
