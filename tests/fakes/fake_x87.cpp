#include "tests/fakes/fake_x87.h"

#include "arch/x86/boot/compressed/x87_probe.h"

fake_x87_state fake_x87;

void fake_x87_reset() { fake_x87 = fake_x87_state{}; }

// A missing unit stores nothing, so the caller's preset slots stay as they were.
void x87_init_and_store(uint16_t *status_word, uint16_t *control_word)
{
    fake_x87.inits++;
    if (!fake_x87.present)
        return;
    *status_word = fake_x87.status;
    *control_word = fake_x87.control;
}
