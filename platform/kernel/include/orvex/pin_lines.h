// General-purpose pin lines of the board: a driver sets, reads and turns around single lines
// that the board wires to an outside chip.
#pragma once

#include "orvex/compiler.h"

extern "C" {
void pin_line_set(unsigned int line, int level);
int pin_line_get(unsigned int line);
// 1: the line is an input (released); 0: the driver drives it.
void pin_line_direction(unsigned int line, int input);
}
