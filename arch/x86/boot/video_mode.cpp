// Video mode selection: record the text screen the loader left, keep a copy of it, set the
// mode vid_mode asks for (or the one picked at the menu), put the text back, read the EDID.
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/setup_console.h"
#include "arch/x86/boot/setup_hw.h"
#include "arch/x86/boot/video.h"

video_state_record video_state;
vbe_controller_block vbe_controller_info;
vbe_mode_block vbe_mode_info;

// Table order is the order of listing, of menu positions and of lookup.
video_card video_card_table[VIDEO_CARD_COUNT] = {
    {"VGA", vga_mode_set, vga_adapter_probe, nullptr, 0, 0, 0, 0},
    {"VESA", vbe_mode_set, vbe_mode_probe, nullptr, 0, 0, VBE_MODE_FIRST, 0x200},
    {"BIOS", bios_mode_set, bios_mode_probe, nullptr, 0, 1, BIOS_MODE_FIRST, 0x80},
};

namespace {

constexpr uint8_t BIOS_VIDEO = 0x10;
constexpr uint8_t SET_CURSOR = 0x02;
constexpr uint8_t READ_CURSOR = 0x03;
constexpr uint8_t GET_VIDEO_MODE = 0x0f;
constexpr uint16_t VBE_DDC = 0x4f15;
constexpr uint16_t VBE_OK = 0x004f;
constexpr uint16_t VBE_DDC_MIN_VERSION = 0x0200;
constexpr uint8_t EDID_UNREAD = 0x13;

// BIOS data area, read through segment 0.
constexpr uint32_t BDA_TEXT_COLUMNS = 0x44a;
constexpr uint32_t BDA_TEXT_ROWS_MINUS_ONE = 0x484;
constexpr uint32_t BDA_FONT_HEIGHT = 0x485;

// Cursor shape: bit 5 of the start line hides the cursor; so does a start line below the end.
constexpr uint8_t CURSOR_DISABLE = 0x20;
constexpr uint8_t CURSOR_LINE_MASK = 0x1f;

constexpr uint8_t MONO_TEXT_MODE = 7;
constexpr uint16_t MONO_TEXT_SEGMENT = 0xb000;
constexpr uint16_t COLOUR_TEXT_SEGMENT = 0xb800;
// Without a probed adapter (CGA/MDA/HGC) the rows are fixed.
constexpr uint8_t DEFAULT_TEXT_ROWS = 25;
constexpr uint16_t BLANK_CELL = 0x0720;  // space, attribute 7
// Room the saved screen leaves for the mode lists that follow it.
constexpr uint32_t SAVE_HEAP_SLACK = 512;

// CRT controller: register 0x11 bit 7 write-protects registers 0-7; 0x12 holds the low 8
// bits of the vertical display end, 0x07 its bits 8 (bit 1) and 9 (bit 6).
constexpr uint8_t CRT_VERTICAL_RETRACE_END = 0x11;
constexpr uint8_t CRT_VERTICAL_DISPLAY_END = 0x12;
constexpr uint8_t CRT_OVERFLOW = 0x07;

uint8_t bda_rows()
{
    return uint8_t(far_read8(0, BDA_TEXT_ROWS_MINUS_ONE) + 1);
}

uint16_t* saved_cells()
{
    return static_cast<uint16_t*>(seg_ptr(video_state.saved_screen.cells));
}

}  // namespace

void video_bios(bios_regs* r)
{
    bios_call(BIOS_VIDEO, r, r);
}

video_mode_entry* heap_list_start()
{
    setup_heap_top = (setup_heap_top + 1) & ~1u;
    return static_cast<video_mode_entry*>(seg_ptr(setup_heap_top));
}

bool heap_list_append(uint16_t mode, uint16_t width, uint16_t height, uint16_t depth)
{
    if (!heap_has_room(sizeof(video_mode_entry)))
        return false;
    video_mode_entry* e = heap_list_start();
    setup_heap_top += sizeof(video_mode_entry);
    *e = {mode, width, height, depth};
    return true;
}

void record_cursor()
{
    display_info& d = setup_boot_params.display_info;
    bios_regs r;
    init_bios_regs(&r);
    r.eax = READ_CURSOR << 8;
    video_bios(&r);
    d.cursor_x = r.dl();
    d.cursor_y = r.dh();
    if ((r.ch() & CURSOR_DISABLE) || (r.ch() & CURSOR_LINE_MASK) > (r.cl() & CURSOR_LINE_MASK))
        d.video_flags |= VIDEO_FLAG_CURSOR_HIDDEN;
}

void record_text_mode()
{
    display_info& d = setup_boot_params.display_info;
    record_cursor();

    bios_regs r;
    init_bios_regs(&r);
    r.eax = GET_VIDEO_MODE << 8;
    video_bios(&r);
    d.video_mode = uint8_t(r.al() & 0x7f);
    d.video_page = r.bh();
    video_state.text_segment =
        d.video_mode == MONO_TEXT_MODE ? MONO_TEXT_SEGMENT : COLOUR_TEXT_SEGMENT;

    d.font_height = far_read16(0, BDA_FONT_HEIGHT);
    uint16_t columns = far_read16(0, BDA_TEXT_COLUMNS);
    uint16_t rows = video_state.video_adapter == ADAPTER_CGA ? DEFAULT_TEXT_ROWS : bda_rows();
    if (video_state.forced_columns)
        columns = video_state.forced_columns;
    if (video_state.forced_rows)
        rows = video_state.forced_rows;
    d.text_columns = uint8_t(columns);
    d.text_lines = uint8_t(rows);
}

void save_text_screen()
{
    const display_info& d = setup_boot_params.display_info;
    saved_text_screen& s = video_state.saved_screen;
    s.columns = d.text_columns;
    s.rows = d.text_lines;
    s.cursor_column = d.cursor_x;
    s.cursor_row = d.cursor_y;

    const uint32_t cells = s.columns * s.rows;
    if (!heap_has_room(cells * 2 + SAVE_HEAP_SLACK))
        return;
    uint16_t* copy = reinterpret_cast<uint16_t*>(heap_list_start());
    s.cells = setup_heap_top;
    setup_heap_top += cells * 2;
    for (uint32_t i = 0; i < cells; i++)
        copy[i] = far_read16(video_state.text_segment, i * 2);
}

void restore_text_screen()
{
    const display_info& d = setup_boot_params.display_info;
    const saved_text_screen& s = video_state.saved_screen;
    if (video_state.video_is_graphic || s.cells == 0)
        return;
    const uint16_t columns = d.text_columns;
    const uint16_t rows = d.text_lines;
    const uint16_t* saved = saved_cells();
    uint16_t offset = 0;
    for (uint16_t y = 0; y < rows; y++, saved += s.columns) {
        for (uint16_t x = 0; x < columns; x++, offset += 2) {
            uint16_t cell = BLANK_CELL;
            if (y < s.rows && x < s.columns)
                cell = saved[x];
            far_write16(video_state.text_segment, offset, cell);
        }
    }

    uint16_t column = uint16_t(s.cursor_column);
    uint16_t row = uint16_t(s.cursor_row);
    if (column >= columns)
        column = columns - 1;
    if (row >= rows)
        row = rows - 1;
    bios_regs r;
    init_bios_regs(&r);
    r.eax = SET_CURSOR << 8;
    r.edx = uint32_t(row << 8 | column);
    video_bios(&r);
    record_cursor();
}

void probe_video_cards(unsigned group)
{
    if (video_state.cards_probed[group])
        return;
    video_state.cards_probed[group] = 1;
    for (video_card& card : video_card_table)
        if (card.probe_only_on_scan == group)
            card.mode_count = card.probe_modes ? uint32_t(card.probe_modes()) : 0;
}

int mode_already_listed(uint16_t mode)
{
    for (const video_card& card : video_card_table)
        for (uint32_t i = 0; i < card.mode_count; i++)
            if (card.mode_list[i].mode == mode)
                return 1;
    return 0;
}

void recalc_vertical_timing()
{
    const uint32_t font = far_read8(0, BDA_FONT_HEIGHT);
    const uint32_t rows = video_state.forced_rows ? video_state.forced_rows : bda_rows();
    const uint32_t lines = rows * font - 1;
    const uint16_t port = vga_crt_port();

    write_indexed_register(read_indexed_register(port, CRT_VERTICAL_RETRACE_END) & 0x7f, port,
                           CRT_VERTICAL_RETRACE_END);
    write_indexed_register(uint8_t(lines), port, CRT_VERTICAL_DISPLAY_END);
    const uint8_t overflow = read_indexed_register(port, CRT_OVERFLOW);
    write_indexed_register(
        uint8_t((overflow & 0xbd) | ((lines >> 7) & 0x02) | ((lines >> 3) & 0x40)), port,
        CRT_OVERFLOW);
}

int set_mode_by_number(uint16_t mode)
{
    if (mode == MODE_CURRENT)
        return 0;
    if (mode == MODE_NORMAL)
        mode = VGA_MODE_80X25;
    else if (mode == MODE_EXTENDED)
        mode = VGA_MODE_8POINT;

    // A number matches an entry by menu position, by mode number or by geometry.
    const uint16_t n = mode & ~MODE_RECALC_BIT;
    uint16_t position = 0;
    int result = -1;
    for (video_card& card : video_card_table) {
        for (uint32_t i = 0; i < card.mode_count; i++) {
            video_mode_entry* e = &card.mode_list[i];
            const bool positioned = e->width || e->height;
            if ((positioned && n == position) || n == e->mode ||
                n == e->width + (uint32_t(e->height) << 8)) {
                result = card.set_mode(e);
                goto done;
            }
            position += positioned;
        }
    }
    for (video_card& card : video_card_table) {
        if (uint16_t(n - card.extra_first) < card.extra_count) {
            video_mode_entry e = {n, 0, 0, 0};
            result = card.set_mode(&e);
            break;
        }
    }
done:
    if (result == 0 && (mode & MODE_RECALC_BIT))
        recalc_vertical_timing();
    return result;
}

void store_edid()
{
    uint8_t* edid = setup_boot_params.edid_info;
    for (unsigned i = 0; i < sizeof setup_boot_params.edid_info; i++)
        edid[i] = EDID_UNREAD;
    if (vbe_controller_info.version < VBE_DDC_MIN_VERSION)
        return;

    // Capabilities first: a controller without DDC answers something other than success.
    bios_regs r;
    init_bios_regs(&r);
    r.eax = VBE_DDC;
    r.es = 0;
    video_bios(&r);
    if (r.ax() != VBE_OK)
        return;

    init_bios_regs(&r);
    r.eax = VBE_DDC;
    r.ebx = 1;  // read EDID block 0
    r.edi = seg_offset(edid);
    video_bios(&r);
}

void set_video_mode()
{
    uint16_t mode = setup_boot_params.boot_header.vid_mode;
    setup_heap_top = setup_end_offset();
    if (!video_state.video_is_graphic)
        record_text_mode();
    save_text_screen();
    probe_video_cards(0);

    for (;;) {
        if (mode == MODE_ASK)
            mode = video_mode_menu();
        if (set_mode_by_number(mode) == 0)
            break;
        setup_printf("Undefined video mode number: %x\n", mode);
        mode = MODE_ASK;
    }
    setup_boot_params.boot_header.vid_mode = mode;

    store_edid();
    if (!video_state.video_is_graphic)
        record_text_mode();
    if (video_state.screen_restore_needed)
        restore_text_screen();
}
