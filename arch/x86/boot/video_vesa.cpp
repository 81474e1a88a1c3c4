// The VESA card: text and linear-frame-buffer graphics modes of the VESA BIOS Extension
// (INT 10h AH = 4Fh). Graphics modes hand the kernel the frame buffer's geometry and layout.
#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/setup_hw.h"
#include "arch/x86/boot/video.h"

namespace {

constexpr uint16_t VBE_CONTROLLER_INFO = 0x4f00;
constexpr uint16_t VBE_MODE_INFO = 0x4f01;
constexpr uint16_t VBE_SET_MODE = 0x4f02;
constexpr uint16_t VBE_PALETTE_FORMAT = 0x4f08;
constexpr uint16_t VBE_PM_INTERFACE = 0x4f0a;
constexpr uint16_t VBE_OK = 0x004f;
constexpr uint16_t VBE_MIN_VERSION = 0x0102;
constexpr uint16_t VBE_LIST_END = 0xffff;
constexpr unsigned VBE_LIST_MAX = 0x10000 / 2;
constexpr uint16_t VBE_NUMBER_MAX = 0x1ff;
constexpr uint16_t VBE_LINEAR_FRAME_BUFFER = 0x4000;

// ModeAttributes: supported (0x01), BIOS TTY output (0x04), colour (0x08), graphics (0x10),
// linear frame buffer (0x80).
constexpr uint16_t TEXT_MASK = 0x15, TEXT_USABLE = 0x05;
constexpr uint16_t GRAPHICS_MASK = 0x99, GRAPHICS_USABLE = 0x99;
constexpr uint8_t MODEL_PACKED_PIXEL = 4;
constexpr uint8_t MODEL_DIRECT_COLOUR = 6;

constexpr uint32_t CAP_DAC_8BIT = 0x01;
constexpr uint8_t PALETTE_DEFAULT_BITS = 6;
constexpr uint8_t PALETTE_WIDE_BITS = 8;

enum class vbe_kind { unusable, text, graphics };

// Reads the mode information block of mode v; unusable when the BIOS refuses.
vbe_kind query_mode(uint16_t v)
{
    memset(&vbe_mode_info, 0, sizeof vbe_mode_info);
    bios_regs r;
    init_bios_regs(&r);
    r.set_ax(VBE_MODE_INFO);
    r.set_cx(v);
    r.edi = seg_offset(&vbe_mode_info);
    video_bios(&r);
    if (r.ax() != VBE_OK)
        return vbe_kind::unusable;
    const uint16_t a = vbe_mode_info.attributes;
    if ((a & TEXT_MASK) == TEXT_USABLE)
        return vbe_kind::text;
    if ((a & GRAPHICS_MASK) == GRAPHICS_USABLE)
        return vbe_kind::graphics;
    return vbe_kind::unusable;
}

}  // namespace

int vbe_mode_probe()
{
    video_card_table[VBE_CARD].mode_list = heap_list_start();

    bios_regs r;
    init_bios_regs(&r);
    r.set_ax(VBE_CONTROLLER_INFO);
    r.edi = seg_offset(&vbe_controller_info);
    video_bios(&r);
    const vbe_controller_block& c = vbe_controller_info;
    if (r.ax() != VBE_OK || bytes_differ(c.signature, "VESA", 4) != 0 ||
        c.version < VBE_MIN_VERSION)
        return 0;

    // The list lies in one 64 KiB segment: a list without its end marker is cut after one pass
    // over the segment (0x8000 numbers) instead of being walked round and round.
    int count = 0;
    uint16_t offset = c.mode_list_offset;
    for (unsigned n = 0; n < VBE_LIST_MAX; n++, offset += 2) {
        const uint16_t v = far_read16(c.mode_list_segment, offset);
        if (v == VBE_LIST_END || !heap_has_room(sizeof(video_mode_entry)))
            break;
        if (v > VBE_NUMBER_MAX)
            continue;
        const vbe_kind kind = query_mode(v);
        const vbe_mode_block& m = vbe_mode_info;
        uint16_t depth = 0;
        if (kind == vbe_kind::graphics &&
            (m.memory_model == MODEL_PACKED_PIXEL || m.memory_model == MODEL_DIRECT_COLOUR) &&
            m.planes == 1)
            depth = m.bits_per_pixel;
        else if (kind != vbe_kind::text)
            continue;
        heap_list_append(uint16_t(v + VBE_MODE_FIRST), m.x_resolution, m.y_resolution, depth);
        count++;
    }
    return count;
}

void record_frame_buffer()
{
    display_info& d = setup_boot_params.display_info;
    const vbe_mode_block& m = vbe_mode_info;
    d.video_type = VIDEO_TYPE_VESA_LFB;
    d.vbe_mode_attributes = m.attributes;
    d.fb_line_length = m.bytes_per_line;
    d.fb_width = m.x_resolution;
    d.fb_height = m.y_resolution;
    d.fb_depth = m.bits_per_pixel;
    d.fb_pages = m.image_pages;
    d.fb_base_low = m.phys_base;
    memcpy(&d.red_mask_size, m.field_layout, sizeof m.field_layout);
    d.fb_size = vbe_controller_info.total_memory;

    bios_regs r;
    if (m.bits_per_pixel <= 8) {
        // A palette mode: the DAC width stands for every mask, all fields at bit 0.
        uint8_t width = PALETTE_DEFAULT_BITS;
        if (vbe_controller_info.capabilities & CAP_DAC_8BIT) {
            init_bios_regs(&r);
            r.set_ax(VBE_PALETTE_FORMAT);
            r.ebx = PALETTE_WIDE_BITS << 8;
            video_bios(&r);
            if (r.ax() == VBE_OK)
                width = r.bh();
        }
        uint8_t* layout = &d.red_mask_size;
        for (unsigned i = 0; i < 8; i += 2) {
            layout[i] = width;
            layout[i + 1] = 0;
        }
    }

    init_bios_regs(&r);
    r.set_ax(VBE_PM_INTERFACE);
    video_bios(&r);
    if (r.ax() == VBE_OK) {
        d.vesa_pm_segment = r.es;
        d.vesa_pm_offset = uint16_t(r.edi);
    }
}

int vbe_mode_set(video_mode_entry* entry)
{
    uint16_t v = uint16_t(entry->mode - VBE_MODE_FIRST);
    const vbe_kind kind = query_mode(v);
    if (kind == vbe_kind::unusable)
        return -1;
    if (kind == vbe_kind::graphics)
        v |= VBE_LINEAR_FRAME_BUFFER;

    bios_regs r;
    init_bios_regs(&r);
    r.set_ax(VBE_SET_MODE);
    r.set_bx(v);
    video_bios(&r);
    if (r.ax() != VBE_OK)
        return -1;

    video_state.video_is_graphic = kind == vbe_kind::graphics;
    if (kind == vbe_kind::text) {
        video_state.forced_columns = entry->width;
        video_state.forced_rows = entry->height;
        video_state.screen_restore_needed = 1;
    } else {
        record_frame_buffer();
    }
    return 0;
}
