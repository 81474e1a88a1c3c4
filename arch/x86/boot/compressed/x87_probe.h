// The one x87 access of the boot image, behind its own seam: FNINIT, then store the status and
// control words into the two slots (which the caller presets to 0xffff, so that a missing unit,
// which stores nothing, leaves them there).
#pragma once

#include <cstdint>

void x87_init_and_store(uint16_t *status_word, uint16_t *control_word);
