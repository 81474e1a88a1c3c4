// Test side of the board's pin lines: a test wires a range of lines to a chip model.
#pragma once

namespace kernel {

class pin_line_backend {
public:
    virtual ~pin_line_backend() = default;
    // `line` counts from the first line of the range the backend is attached to.
    virtual void set_level(unsigned line, int level) = 0;
    virtual int get_level(unsigned line) = 0;
    virtual void set_direction(unsigned line, int input) = 0;
};

// Lines [first, first + count) reach `backend`; lines wired to nothing ignore what is driven
// and read high (pulled up).
void pin_lines_attach(unsigned first, unsigned count, pin_line_backend* backend);
void pin_lines_reset();

}  // namespace kernel
