/* The 16-bit setup compiles with -m16, which the C++ library's headers treat as a 32-bit
 * target and so include this glibc header of the 32-bit multilib. The machine has no 32-bit
 * C library and the setup uses none: the freestanding headers (<cstdint>, <cstddef>,
 * <type_traits>) only need the name to exist. Nothing of the C library is linked. */
