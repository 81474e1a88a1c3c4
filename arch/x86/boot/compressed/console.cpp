// The boot console: serial and VGA text sinks, hardware cursor, number output.
#include "arch/x86/boot/compressed/console.h"

#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/compressed/port_io.h"
#include "arch/x86/boot/phys_mem.h"

uint32_t console_columns;
uint32_t console_lines;
uint32_t serial_port_base;
uint8_t *vga_text_base;
uint32_t vga_index_port;

namespace {

constexpr uint16_t UART_THR = 0;
constexpr uint16_t UART_LSR = 5;
constexpr uint8_t UART_LSR_THRE = 0x20;  // transmit holding register empty
// A UART that never drains costs this many status reads per byte, then the byte goes anyway.
constexpr unsigned SERIAL_READY_READS = 65535;

inline void spin_wait_hint()
{
    asm volatile("pause");
}

// Byte offset of the character byte of a cell, or -1 when the cell lies outside the window.
// The geometry comes from the loader unchecked, so the product is formed in 64 bits.
int64_t cell_offset(uint64_t row, uint64_t column)
{
    // A cell takes two bytes, character then attribute. With 80 columns, row 24 and column 79 give
    // 2 * (24 * 80 + 79) = 3998.
    const uint64_t offset = 2 * (row * console_columns + column);
    return offset < VGA_TEXT_WINDOW ? static_cast<int64_t>(offset) : -1;
}

// Only the character byte changes; the attribute byte after it keeps the cell's colours. A cell
// outside the window is dropped silently.
void store_char(uint32_t y, uint32_t x, char c)
{
    const int64_t off = cell_offset(y, x);
    if (off >= 0)
        vga_text_base[off] = static_cast<uint8_t>(c);
}

void write_serial(const char *text)
{
    for (const char *p = text; *p; p++) {
        if (*p == '\n')
            serial_put_char('\r');
        serial_put_char(static_cast<uint8_t>(*p));
    }
}

// On the last line the screen scrolls and y stays put, so the cursor remains on the line just
// blanked. A y already beyond the last line scrolls too and is not pulled back.
void line_step(uint32_t *y, uint32_t *x)
{
    if (*y + 1 < console_lines)
        (*y)++;
    else
        vga_scroll();
    *x = 0;
}

// The position counts cells, not bytes: row 24, column 0 of 80 columns is 1920 = 0x780, sent as
// 0x07 and 0x80. Each index write selects the register that the following data write fills, so the
// four writes must keep this order.
void set_hardware_cursor(uint32_t y, uint32_t x)
{
    const uint32_t p = y * console_columns + x;
    const uint16_t index = static_cast<uint16_t>(vga_index_port);
    port_io_table.out_byte(CRTC_CURSOR_HIGH, index);
    port_io_table.out_byte(static_cast<uint8_t>(p >> 8), static_cast<uint16_t>(index + 1));
    port_io_table.out_byte(CRTC_CURSOR_LOW, index);
    port_io_table.out_byte(static_cast<uint8_t>(p), static_cast<uint16_t>(index + 1));
}

void write_screen(const char *text)
{
    display_info &di = current_boot_params->display_info;
    uint32_t x = di.cursor_x;
    uint32_t y = di.cursor_y;

    for (const char *p = text; *p; p++) {
        if (*p == '\n') {
            line_step(&y, &x);
            continue;
        }
        store_char(y, x, *p);
        // Wrapping happens as soon as a line is full, not before the next character, so a newline
        // directly after a full line leaves an empty line.
        if (++x >= console_columns)
            line_step(&y, &x);
    }

    // The cursor is worked on in locals and stored back once, cut to 8 bits. The next
    // console_write resumes from these fields.
    di.cursor_x = static_cast<uint8_t>(x);
    di.cursor_y = static_cast<uint8_t>(y);
    set_hardware_cursor(y, x);
}

}  // namespace

void console_init_screen(const display_info *di)
{
    if (di->video_mode == VIDEO_MODE_MONOCHROME_TEXT) {
        vga_text_base = phys_as<uint8_t>(VGA_MONO_TEXT_BASE);
        vga_index_port = VGA_MONO_CRTC_INDEX;
    } else {
        vga_text_base = phys_as<uint8_t>(VGA_COLOUR_TEXT_BASE);
        vga_index_port = VGA_COLOUR_CRTC_INDEX;
    }
    // A zero in either dimension turns screen output off, because console_write tests both.
    console_lines = di->text_lines;
    console_columns = di->text_columns;
}

void serial_put_char(uint8_t c)
{
    const uint16_t port = static_cast<uint16_t>(serial_port_base);
    for (unsigned reads = 0; reads < SERIAL_READY_READS; reads++) {
        // No pause comes before the first read, so a UART that is ready costs one status read.
        if (reads)
            spin_wait_hint();
        if (port_io_table.in_byte(static_cast<uint16_t>(port + UART_LSR)) & UART_LSR_THRE)
            break;
    }
    port_io_table.out_byte(c, static_cast<uint16_t>(port + UART_THR));
}

void vga_scroll()
{
    // Both the move and the blanking stay inside the text window, so a geometry larger than
    // the window scrolls only what lies inside it.
    const uint64_t line_bytes = 2ull * console_columns;
    const uint64_t screen_bytes = line_bytes * console_lines;
    const uint64_t end = screen_bytes < VGA_TEXT_WINDOW ? screen_bytes : VGA_TEXT_WINDOW;
    // For 80 by 25 cells, line_bytes is 160 and end is 4000, so 3840 bytes move up. The ranges
    // overlap, hence memmove. A screen of one line moves nothing and is only blanked.
    if (line_bytes < end)
        memmove(vga_text_base, vga_text_base + line_bytes, static_cast<size_t>(end - line_bytes));

    const uint32_t last = console_lines - 1;
    for (uint32_t x = 0; x < console_columns; x++)
        store_char(last, x, ' ');
}

void console_write(const char *text)
{
    if (serial_port_base)
        write_serial(text);
    if (console_lines && console_columns)
        write_screen(text);
}

void console_write_number(uint64_t value, uint32_t base, int min_digits)
{
    // Base 0 would divide by zero, and a base above 36 would need digits past "z".
    if (base < 2 || base > 36)
        return;

    char buf[CONSOLE_NUMBER_DIGITS_MAX + 1];
    char *p = buf + sizeof(buf) - 1;
    *p = 0;
    int digits = 0;
    bool more;
    do {
        const uint64_t before = value;
        const uint32_t d = static_cast<uint32_t>(value % base);
        *--p = static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10));
        value /= base;
        digits++;
        // The test uses the value before division, so 0 still prints one digit. In base 16, 255
        // writes "f", continues because 255 >= 16, writes "f" again and stops because 15 < 16.
        more = before >= base || digits < min_digits;
    } while (more && digits < CONSOLE_NUMBER_DIGITS_MAX);
    console_write(p);
}

void console_write_hex(uint64_t value)
{
    char buf[17];
    // Filling runs from the last digit to the first, lowest four bits first, so leading zeros come
    // about by themselves.
    for (int i = 15; i >= 0; i--, value >>= 4) {
        const unsigned d = static_cast<unsigned>(value & 0xf);
        buf[i] = static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10));
    }
    buf[16] = 0;
    console_write(buf);
}

void console_write_hex_alt(uint64_t value)
{
    console_write_hex(value);
}

void console_write_decimal(uint64_t value)
{
    console_write_number(value, 10, 1);
}
