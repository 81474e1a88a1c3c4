/* The demo kernel's layout with a true constant right past the kernel mapping area (where
 * modules would start): a reference to it stays as linked. */
INCLUDE kernel.lds
modules_base = 0xffffffffc0000000;
