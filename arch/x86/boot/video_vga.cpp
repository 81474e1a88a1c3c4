// The VGA card: the standard text modes, set through the video BIOS and, for the 480-line
// modes, by programming the CRT controller and the miscellaneous output register directly.
#include "arch/x86/boot/compressed/port_io.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/video.h"

namespace {

// The CGA/MDA/HGC list is the first entry of the EGA list.
video_mode_entry ega_modes[] = {
    {VGA_MODE_80X25, 80, 25, 0},
    {VGA_MODE_8POINT, 80, 43, 0},
};
video_mode_entry vga_modes[] = {
    {VGA_MODE_80X25, 80, 25, 0}, {VGA_MODE_8POINT, 80, 50, 0}, {VGA_MODE_80X43, 80, 43, 0},
    {VGA_MODE_80X28, 80, 28, 0}, {VGA_MODE_80X30, 80, 30, 0}, {VGA_MODE_80X34, 80, 34, 0},
    {VGA_MODE_80X60, 80, 60, 0},
};

constexpr uint16_t EGA_INFO = 0x1200;
constexpr uint8_t EGA_INFO_BL = 0x10;  // still there afterwards: no EGA BIOS answered
constexpr uint16_t DISPLAY_COMBINATION = 0x1a00;
constexpr uint8_t DISPLAY_COMBINATION_OK = 0x1a;

constexpr uint16_t MISC_OUTPUT_READ = 0x3cc;
constexpr uint16_t MISC_OUTPUT_WRITE = 0x3c2;
constexpr uint8_t MISC_COLOUR_PORTS = 0x01;
constexpr uint16_t CRT_PORT_COLOUR = 0x3d4;
constexpr uint16_t CRT_PORT_MONO = 0x3b4;

constexpr uint8_t CRT_OVERFLOW = 0x07;
constexpr uint8_t CRT_VERTICAL_DISPLAY_END = 0x12;

// Video BIOS calls made one after the other on one record: AX, BL and (when not 0) CX.
struct bios_step {
    uint16_t ax;
    uint8_t bl;
    uint16_t cx;
};
const bios_step font_8x8[] = {
    {0x1112, 0x00, 0},       // load the 8x8 font
    {0x1200, 0x20, 0},       // alternate print-screen routine
    {0x1201, 0x34, 0},       // cursor emulation off
    {0x0100, 0x00, 0x0607},  // cursor on scan lines 6 to 7
};
const bios_step font_8x14[] = {
    {0x1111, 0x00, 0},       // load the 8x14 font
    {0x1201, 0x34, 0},       // cursor emulation off
    {0x0100, 0x00, 0x0b0c},  // cursor on scan lines 11 to 12
};
const bios_step scan_lines_350[] = {
    {0x1201, 0x30, 0},  // 350 scan lines
    {0x0003, 0x00, 0},  // colour text mode 3 again, now in 350 lines
};

void run_steps(const bios_step* step, unsigned count)
{
    bios_regs r;
    init_bios_regs(&r);
    for (; count; count--, step++) {
        r.eax = step->ax;
        r.ebx = step->bl;
        if (step->cx)
            r.ecx = step->cx;
        video_bios(&r);
    }
}

// What each VGA mode (by its low 3 bits) needs after the base text mode is set, in order.
enum : uint8_t {
    SCAN_350 = 0x01,
    SCAN_480 = 0x02,
    FONT_8X8 = 0x04,
    FONT_8X14 = 0x08,
    END_480 = 0x10,
    END_476 = 0x20,  // 34 rows of 14 lines
};
const uint8_t vga_mode_steps[8] = {
    0,                              // 0x0f00 80x25
    FONT_8X8,                       // 0x0f01 8-point font
    SCAN_350 | FONT_8X8,            // 0x0f02 80x43
    FONT_8X14,                      // 0x0f03 80x28
    0,                              // 0x0f04 (kept mode; never set)
    SCAN_480 | END_480,             // 0x0f05 80x30
    SCAN_480 | FONT_8X14 | END_476, // 0x0f06 80x34
    SCAN_480 | FONT_8X8 | END_480,  // 0x0f07 80x60
};

// 480 scan lines at the 25 MHz dot clock with negative vertical sync.
void set_480_scan_lines()
{
    static const uint8_t crt_480[][2] = {
        {0x11, 0x0c}, {0x06, 0x0b}, {0x07, 0x3e}, {0x10, 0xea},
        {0x12, 0xdf}, {0x15, 0xe7}, {0x16, 0x04},
    };
    const uint16_t port = vga_crt_port();
    for (const auto& reg : crt_480)
        write_indexed_register(reg[1], port, reg[0]);
    const uint8_t misc = port_io_table.in_byte(MISC_OUTPUT_READ);
    port_io_table.out_byte(uint8_t((misc & 0x0d) | 0xe2), MISC_OUTPUT_WRITE);
}

void set_vertical_end(uint16_t lines)
{
    const uint16_t port = vga_crt_port();
    write_indexed_register(0x3e, port, CRT_OVERFLOW);
    write_indexed_register(uint8_t(lines - 1), port, CRT_VERTICAL_DISPLAY_END);
}

}  // namespace

uint16_t vga_crt_port()
{
    return (port_io_table.in_byte(MISC_OUTPUT_READ) & MISC_COLOUR_PORTS) ? CRT_PORT_COLOUR
                                                                          : CRT_PORT_MONO;
}

uint8_t read_indexed_register(uint16_t port, uint8_t index)
{
    port_io_table.out_byte(index, port);
    return port_io_table.in_byte(uint16_t(port + 1));
}

void write_indexed_register(uint8_t value, uint16_t port, uint8_t index)
{
    port_io_table.out_word(uint16_t(value << 8 | index), port);
}

int vga_adapter_probe()
{
    display_info& d = setup_boot_params.display_info;
    video_card& card = video_card_table[VGA_CARD];
    bios_regs r;
    init_bios_regs(&r);
    r.set_ax(EGA_INFO);
    r.ebx = EGA_INFO_BL;
    video_bios(&r);
    d.ega_info = r.bx();

    uint8_t adapter = ADAPTER_CGA;
    if (r.bl() != EGA_INFO_BL) {
        init_bios_regs(&r);
        r.set_ax(DISPLAY_COMBINATION);
        video_bios(&r);
        adapter = ADAPTER_EGA;
        if (r.al() == DISPLAY_COMBINATION_OK) {
            adapter = ADAPTER_VGA;
            d.video_type = VIDEO_TYPE_VGA_TEXT;
        }
    }
    video_state.video_adapter = adapter;

    int count;
    if (adapter == ADAPTER_VGA) {
        card.mode_list = vga_modes;
        card.card_name = "VGA";
        count = sizeof vga_modes / sizeof vga_modes[0];
    } else {
        card.mode_list = ega_modes;
        card.card_name = adapter == ADAPTER_EGA ? "EGA" : "CGA/MDA/HGC";
        count = adapter == ADAPTER_EGA ? 2 : 1;
    }
    return count;
}

int vga_mode_set(video_mode_entry* entry)
{
    bios_regs r;
    init_bios_regs(&r);
    r.eax = 0x0f00;
    video_bios(&r);
    // Mode 7 stays monochrome text; everything else starts from colour text mode 3.
    r.eax = r.al() == 7 ? 7 : 3;
    video_bios(&r);
    video_state.screen_restore_needed = 1;
    video_state.forced_columns = entry->width;
    video_state.forced_rows = entry->height;

    const uint8_t steps = vga_mode_steps[entry->mode & 7];
    if (steps & SCAN_350)
        run_steps(scan_lines_350, 2);
    if (steps & SCAN_480)
        set_480_scan_lines();
    if (steps & FONT_8X8)
        run_steps(font_8x8, 4);
    if (steps & FONT_8X14)
        run_steps(font_8x14, 3);
    if (steps & (END_480 | END_476))
        set_vertical_end(steps & END_476 ? 476 : 480);
    return 0;
}
