// The text screen the loader left: cursor, BIOS mode and geometry, recorded in display_info.
// (Mode setting comes with the video cards; until then the current text mode is kept.)
#include "arch/x86/boot/bios.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/setup_hw.h"

namespace {

constexpr uint8_t BIOS_VIDEO = 0x10;
constexpr uint8_t READ_CURSOR = 0x03;
constexpr uint8_t GET_VIDEO_MODE = 0x0f;

// BIOS data area words, read through segment 0.
constexpr uint32_t BDA_TEXT_COLUMNS = 0x44a;
constexpr uint32_t BDA_FONT_HEIGHT = 0x485;

// Cursor shape: bit 5 of the start line hides the cursor; so does a start line below the end.
constexpr uint8_t CURSOR_DISABLE = 0x20;
constexpr uint8_t CURSOR_LINE_MASK = 0x1f;

// Without a probed adapter (CGA/MDA/HGC until a card says otherwise) the rows are fixed.
constexpr uint8_t DEFAULT_TEXT_ROWS = 25;

void record_cursor()
{
    display_info& d = setup_boot_params.display_info;
    bios_regs r;
    init_bios_regs(&r);
    r.set_ah(READ_CURSOR);
    bios_call(BIOS_VIDEO, &r, &r);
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
    r.set_ah(GET_VIDEO_MODE);
    bios_call(BIOS_VIDEO, &r, &r);
    d.video_mode = uint8_t(r.al() & 0x7f);
    d.video_page = r.bh();

    d.font_height = far_read16(0, BDA_FONT_HEIGHT);
    d.text_columns = uint8_t(far_read16(0, BDA_TEXT_COLUMNS));
    d.text_lines = DEFAULT_TEXT_ROWS;
}

}  // namespace

void set_video_mode()
{
    record_text_mode();
}
