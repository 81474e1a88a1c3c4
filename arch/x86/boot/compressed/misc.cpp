#include "arch/x86/boot/compressed/misc.h"

#include "arch/x86/boot/compressed/console.h"
#include "arch/x86/boot/cpu_ops.h"

void boot_warn(const char* message) {
    console_write("\n\n");
    console_write(message);
    console_write("\n\n");
}

void boot_fatal(const char* message) {
    console_write("\n\n");
    console_write(message);
    console_write("\n\n");
    console_write(" -- System halted");
    cpu_halt_forever();
}
