// Host side of the x87 probe seam: a unit that is present (answering as after FNINIT) or not.
#pragma once

#include <cstdint>

struct fake_x87_state {
    bool present = true;
    uint16_t status = 0x0000;   // status word after FNINIT
    uint16_t control = 0x037f;  // control word after FNINIT
    int inits = 0;              // FNINIT executions
};

extern fake_x87_state fake_x87;

void fake_x87_reset();
