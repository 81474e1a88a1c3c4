/*
 * Resets the x87 and stores its state using no-wait instructions.
 */
#include "arch/x86/boot/compressed/x87_probe.h"

void x87_init_and_store(uint16_t *status_word, uint16_t *control_word)
{
    // Read-write operands make the compiler keep the caller's presets in memory beforehand.
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1"
                 : "+m"(*status_word), "+m"(*control_word));
}
