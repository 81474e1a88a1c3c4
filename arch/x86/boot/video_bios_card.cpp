// The BIOS card: plain BIOS mode numbers. Its probe tries every mode from 0x14 on and keeps
// those that turn out to be text modes; that switches the display through each candidate,
// which is why it runs only when the user asks for a scan.
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/setup_hw.h"
#include "arch/x86/boot/video.h"

namespace {

constexpr uint8_t PROBE_FIRST = 0x14;
constexpr uint8_t PROBE_LAST = 0x7f;

constexpr uint16_t ATTRIBUTE_CONTROLLER = 0x3c0;
constexpr uint8_t ATTR_MODE_CONTROL = 0x10;  // bit 0: graphics
constexpr uint16_t GRAPHICS_CONTROLLER = 0x3ce;
constexpr uint8_t GC_MISCELLANEOUS = 0x06;   // bit 0: graphics
constexpr uint8_t CRT_CURSOR_LOCATION_LOW = 0x0f;

constexpr uint32_t BDA_TEXT_COLUMNS = 0x44a;
constexpr uint32_t BDA_TEXT_ROWS_MINUS_ONE = 0x484;

void bios_set_mode_raw(bios_regs* r, uint8_t mode)
{
    r->set_ax(mode);  // AH = 0: set mode
    video_bios(r);
}

}  // namespace

int bios_set_video_mode(uint8_t mode)
{
    bios_regs r;
    init_bios_regs(&r);
    bios_set_mode_raw(&r, mode);
    r.set_ah(0x0f);  // read the mode back on the same record
    video_bios(&r);
    video_state.screen_restore_needed = 1;

    const uint8_t now = r.al() & 0x7f;
    if (now == mode)
        return 0;
    const uint8_t recorded = setup_boot_params.display_info.video_mode;
    if (now != recorded)
        bios_set_mode_raw(&r, recorded);
    return -1;
}

int bios_mode_set(video_mode_entry* entry)
{
    return bios_set_video_mode(uint8_t(entry->mode));
}

int bios_mode_probe()
{
    if (video_state.video_adapter != ADAPTER_EGA && video_state.video_adapter != ADAPTER_VGA)
        return 0;
    const uint8_t saved = setup_boot_params.display_info.video_mode;
    const uint16_t port = vga_crt_port();
    video_card_table[BIOS_CARD].mode_list = heap_list_start();

    int count = 0;
    for (uint8_t m = PROBE_FIRST; m <= PROBE_LAST; m++) {
        if (!heap_has_room(sizeof(video_mode_entry)))
            break;
        if (mode_already_listed(uint16_t(BIOS_MODE_FIRST + m)) || bios_set_video_mode(m) != 0)
            continue;
        if ((read_indexed_register(ATTRIBUTE_CONTROLLER, ATTR_MODE_CONTROL) & 1) ||
            (read_indexed_register(GRAPHICS_CONTROLLER, GC_MISCELLANEOUS) & 1) ||
            read_indexed_register(port, CRT_CURSOR_LOCATION_LOW) != 0)
            continue;
        heap_list_append(uint16_t(BIOS_MODE_FIRST + m), far_read16(0, BDA_TEXT_COLUMNS),
                         uint16_t(far_read8(0, BDA_TEXT_ROWS_MINUS_ONE) + 1), 0);
        count++;
    }
    bios_set_video_mode(saved);
    return count;
}
