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
    // The interrupt flag stays as the caller had it: disabled on the boot-loader road, the
    // firmware's own state on the firmware road.
    cpu_halt_loop();
}
