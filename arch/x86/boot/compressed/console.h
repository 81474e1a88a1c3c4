// The boot console: the image's only text output before the kernel proper runs.
//
// Two optional sinks fed by the same call: the early UART (serial_port_base) and the VGA text
// screen (console_columns x console_lines cells at vga_text_base). With neither set, every
// write is silent and touches no hardware. The text cursor is not kept here: it lives in
// cursor_x/cursor_y of current_boot_params->display_info, so it survives between calls and
// reaches the kernel proper.
#pragma once

#include <stdint.h>

#include "arch/x86/boot/boot_params.h"

extern uint32_t console_columns;   // 0 = no screen output
extern uint32_t console_lines;     // 0 = no screen output
extern uint32_t serial_port_base;  // 0 = no serial output; the low 16 bits are the port
extern uint8_t *vga_text_base;
extern uint32_t vga_index_port;    // CRT controller index register; data is the next port

// The text window the console may store into: 32 KiB from vga_text_base (16384 cells). A
// cursor or geometry from display_info that reaches past it is never written through.
inline constexpr uint32_t VGA_TEXT_WINDOW = 0x8000;
inline constexpr uint64_t VGA_COLOUR_TEXT_BASE = 0xb8000;
inline constexpr uint64_t VGA_MONO_TEXT_BASE = 0xb0000;
inline constexpr uint32_t VGA_COLOUR_CRTC_INDEX = 0x3d4;
inline constexpr uint32_t VGA_MONO_CRTC_INDEX = 0x3b4;
inline constexpr uint8_t CRTC_CURSOR_HIGH = 0x0e;
inline constexpr uint8_t CRTC_CURSOR_LOW = 0x0f;

// Longest number console_write_number writes: an 80-byte buffer less its NUL.
inline constexpr int CONSOLE_NUMBER_DIGITS_MAX = 79;

// Chooses the text memory and CRT ports after the video mode (7 = monochrome) and takes the
// screen geometry from display_info.
void console_init_screen(const display_info *di);

void console_write(const char *text);
// The value in base 2..36 with at least min_digits digits (leading zeros); at most 79 digits.
// A base outside 2..36 writes nothing.
void console_write_number(uint64_t value, uint32_t base, int min_digits);
// Exactly 16 lower-case hexadecimal digits, no prefix.
void console_write_hex(uint64_t value);
void console_write_hex_alt(uint64_t value);
void console_write_decimal(uint64_t value);

void vga_scroll();
void serial_put_char(uint8_t c);
