// Text output of the real-mode setup: one character sink (the BIOS screen and, once chosen,
// the early serial port) with a small formatted print on top.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// I/O base of the setup's early serial port; 0 = none (set only by serial_init_port).
extern uint32_t setup_serial_base;

// Size of setup_printf's buffer. Every message of the setup is below 100 characters; the
// buffer lives on the stack, which is only SETUP_STACK_SIZE (1 KiB) deep when setup_start made
// it itself, so it stays well below that.
inline constexpr unsigned SETUP_PRINT_BUFFER_SIZE = 128;

// The widest field (width or precision) setup_vsprintf formats: what setup_printf's buffer
// holds before its NUL. A larger one, as digits or as an argument up to the largest int, is
// taken as this one, so no field can ask for gigabytes or overflow the padding arithmetic. It
// does not bound the text: a sign or "0x" comes on top of a field, and a format has many.
inline constexpr int SETUP_FIELD_MAX = int(SETUP_PRINT_BUFFER_SIZE) - 1;

// Writes the low byte of c to the screen (BIOS teletype) and the serial port; "\n" goes out
// as "\r\n".
void setup_putchar(int c);
void setup_puts(const char* s);

// Conversion flags of setup_vsprintf and format_number.
namespace fmt_flag {
inline constexpr unsigned zero_pad = 0x01;
inline constexpr unsigned is_signed = 0x02;
inline constexpr unsigned plus = 0x04;
inline constexpr unsigned space = 0x08;
inline constexpr unsigned left = 0x10;
inline constexpr unsigned lower = 0x20;
inline constexpr unsigned alternate = 0x40;
}  // namespace fmt_flag

// Writes one number at dst and returns the position behind it. Width and precision are -1
// (none) or 0 to SETUP_FIELD_MAX, as setup_vsprintf gives them.
char* format_number(char* dst, uint32_t value, int base, int width, int precision,
                    unsigned flags);
// Unbounded formatting; always NUL-terminates; returns the characters stored before the NUL.
int setup_vsprintf(char* buf, const char* fmt, va_list args);
int setup_sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a SETUP_PRINT_BUFFER_SIZE buffer and prints it: text beyond its first
// SETUP_PRINT_BUFFER_SIZE - 1 characters is dropped. Returns the characters kept.
int setup_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
