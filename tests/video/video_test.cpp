/*
 * Simulates a PC's display adapter, keyboard and clock with handlers for INT 10h, 16h and 1Ah that
 * work on the fixture's fields. SetUp puts the fields back to a VGA in mode 3 and installs the
 * handlers; they capture the fixture, so a field that a test changes afterwards counts from the
 * next call on. Mode sets and font loads also write the BIOS data area, which keeps the geometry
 * found in memory in step with the fake adapter. Clock reads let the typed keys through, and
 * video_calls and modes_set filter the recorded calls for the checks.
 */
#include "tests/video/video_test.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t TEXT_COLOUR = 0xb8000;
constexpr uint32_t TEXT_MONO = 0xb0000;
constexpr uint16_t VBE_LIST_OFFSET = 0x100;
constexpr uint32_t LFB_BASE = 0xfd000000;
constexpr uint16_t VBE_TOTAL_MEMORY = 256;  // 16 MiB in 64 KiB units
constexpr uint8_t DIRECT_COLOUR = 6;

// Puts the tens in the high nibble and the units in the low one, so 59 becomes 0x59. It holds for
// values up to 99.
uint8_t bcd(unsigned v) { return uint8_t((v / 10) << 4 | (v % 10)); }

void* es_di(const bios_regs& r)
{
    // The setup hands its own buffers over with ES = its segment and DI = the offset.
    EXPECT_EQ(r.es, fake_setup.segment);
    return seg_ptr(r.edi);
}

// VBE status in AX: AL = 4Fh says the function exists, AH = 0 that it worked and AH = 1 that it
// failed. With vbe false the handler sets neither, and AX comes back as the caller loaded it.
void vbe_ok(bios_regs& r) { r.set_ax(0x004f); }
void vbe_fail(bios_regs& r) { r.set_ax(0x014f); }

}  // namespace

void VideoTest::SetUp()
{
    SetupTest::SetUp();
    // Test cases in a loop call SetUp again: the machine starts from its defaults each time.
    kind = adapter::vga;
    bios_mode = 3;
    video_page = 0;
    cursor_position = 0x1705;
    cursor_shape = 0x0607;
    bios_modes_taken.clear();
    vbe = false;
    vbe_version = 0x0300;
    vbe_capabilities = 0;
    vbe_dac_switch_ok = true;
    vbe_dac_width = 8;
    vbe_pm_interface = true;
    vbe_modes.clear();
    ddc = true;
    keys.clear();
    keys_waiting.clear();
    prompts_seen = 0;
    rtc_reads_at_prompt = 0;
    rtc_reads_per_second = 3;
    rtc_reads = 0;
    font_lines = 16;
    scan_lines = 400;
    // The card table is initialised data: each test starts from the image's own values.
    static const std::vector<video_card> pristine(video_card_table,
                                                  video_card_table + VIDEO_CARD_COUNT);
    // The static copy is filled on the first call only, before that test's probes write to the
    // table; later calls just copy it back.
    std::copy(pristine.begin(), pristine.end(), video_card_table);
    memset(&video_state, 0, sizeof video_state);
    memset(&vbe_controller_info, 0, sizeof vbe_controller_info);
    memset(&vbe_mode_info, 0, sizeof vbe_mode_info);
    // A heap as a loader with heap_end_ptr 0xfe00 leaves it.
    setup_heap_end = 0xe000;
    // Agrees with the fields above: 400 scan lines in a 16-line font make 25 rows.
    set_bda(80, 25, 16);
    install_video_bios();
}

void VideoTest::set_bda(uint16_t columns, uint8_t rows, uint16_t font)
{
    // The BIOS data area holds the last row's number, so 25 rows are stored as 24.
    const uint8_t rows_minus_one = uint8_t(rows - 1);
    sim_memory_write(0x44a, &columns, 2);
    sim_memory_write(0x484, &rows_minus_one, 1);
    sim_memory_write(0x485, &font, 2);
}

uint16_t VideoTest::text_cell(unsigned index) const
{
    uint16_t v;
    // A cell is two bytes, character and attribute. On an 80-column colour screen index 81 is the
    // second cell of the second row, at 0xb80a2.
    memcpy(&v, sim_memory_base() + (bios_mode == 7 ? TEXT_MONO : TEXT_COLOUR) + index * 2, 2);
    return v;
}

void VideoTest::set_text_cell(unsigned index, uint16_t value)
{
    sim_memory_write((bios_mode == 7 ? TEXT_MONO : TEXT_COLOUR) + index * 2, &value, 2);
}

std::vector<bios_regs> VideoTest::video_calls(uint16_t ax) const
{
    std::vector<bios_regs> out;
    // Matches the whole AX as it was on entry, so 0x4f01 picks out one VBE function and not its
    // neighbours.
    for (const bios_call_record& c : fake_bios.calls)
        if (c.vector == 0x10 && c.in.ax() == ax)
            out.push_back(c.in);
    return out;
}

std::vector<uint8_t> VideoTest::modes_set() const
{
    std::vector<uint8_t> out;
    for (const bios_regs& r : fake_bios.calls_to(0x10, 0x00))
        out.push_back(r.al());
    return out;
}

void VideoTest::install_video_bios()
{
    auto text_rows = [this] { return uint8_t(scan_lines / font_lines); };

    fake_bios.on(0x10, 0x00, [this, text_rows](bios_regs& r) {
        // Bit 7 only asks the BIOS not to clear the screen, so 0x83 sets mode 3. An unknown mode
        // changes nothing and returns no error; a caller finds out by reading the current mode
        // back.
        const uint8_t m = r.al() & 0x7f;
        const bool taken = m == 3 || m == 7 ||
                           std::count(bios_modes_taken.begin(), bios_modes_taken.end(), m);
        if (!taken)
            return;
        bios_mode = m;
        // Both pairs give 25 rows: 350 / 14 and 400 / 16.
        font_lines = scan_lines == 350 ? 14 : 16;
        if (m == 3 || m == 7)
            set_bda(80, text_rows(), font_lines);
        else  // further text modes: even numbers 80x25, odd ones 132x43
            set_bda((m & 1) ? 132 : 80, (m & 1) ? 43 : 25, 8);
    });
    fake_bios.on(0x10, 0x01, [this](bios_regs& r) { cursor_shape = r.cx(); });
    fake_bios.on(0x10, 0x02, [this](bios_regs& r) {
        EXPECT_EQ(r.bh(), 0);
        cursor_position = r.dx();
    });
    fake_bios.on(0x10, 0x03, [this](bios_regs& r) {
        EXPECT_EQ(r.bh(), 0);
        r.set_dx(cursor_position);
        r.set_cx(cursor_shape);
    });
    fake_bios.on(0x10, 0x0f, [this](bios_regs& r) {
        r.set_al(bios_mode);
        r.set_ah(80);
        r.ebx = (r.ebx & 0xffff00ff) | uint32_t(video_page) << 8;
    });
    fake_bios.on(0x10, 0x11, [this, text_rows](bios_regs& r) {
        if (kind == adapter::cga)
            return;
        // The row count follows from the font: 8 lines give 50 rows at 400 scan lines and 43 at
        // 350, 14 lines give 25 rows at 350. Other values of AL keep the font and only refresh the
        // geometry.
        if (r.al() == 0x12)
            font_lines = 8;
        else if (r.al() == 0x11)
            font_lines = 14;
        set_bda(80, text_rows(), font_lines);
    });
    fake_bios.on(0x10, 0x12, [this](bios_regs& r) {
        if (kind == adapter::cga)
            return;  // no EGA BIOS: BL comes back as it went in
        switch (r.bl()) {
        case 0x10:
            r.set_bx(0x0003);  // colour, 256 KiB
            break;
        case 0x30:
            // Only stored here: font and rows change at the next mode set or font load.
            scan_lines = 350;
            r.set_al(0x12);
            break;
        default:
            r.set_al(0x12);
        }
    });
    fake_bios.on(0x10, 0x1a, [this](bios_regs& r) {
        // Other adapters return with the registers untouched, which is how a caller learns that
        // the function is missing.
        if (kind == adapter::vga) {
            r.set_al(0x1a);
            r.set_bx(0x0008);
        }
    });
    fake_bios.on(0x10, 0x4f, [this](bios_regs& r) {
        if (!vbe)
            return;
        auto find = [this](uint16_t n) -> const fake_vbe_mode* {
            for (const fake_vbe_mode& m : vbe_modes)
                if (m.number == n)
                    return &m;
            return nullptr;
        };
        switch (r.al()) {
        case 0x00: {
            auto* c = static_cast<vbe_controller_block*>(es_di(r));
            memcpy(c->signature, "VESA", 4);
            c->version = vbe_version;
            c->capabilities = vbe_capabilities;
            c->mode_list_offset = VBE_LIST_OFFSET;
            c->mode_list_segment = vbe_mode_list_segment;
            c->total_memory = VBE_TOTAL_MEMORY;
            std::vector<uint16_t> list;
            for (const fake_vbe_mode& m : vbe_modes)
                list.push_back(m.number);
            if (vbe_list_terminated)
                list.push_back(0xffff);
            else
                list.resize((0x10000 - VBE_LIST_OFFSET) / 2, 0x0200);
            sim_memory_write(vbe_mode_list_segment * 16u + VBE_LIST_OFFSET, list.data(),
                             list.size() * 2);
            if (!vbe_list_terminated && VBE_LIST_OFFSET > 0) {
                // The part of the segment below the list's start, reached when the offset wraps.
                std::vector<uint16_t> low(VBE_LIST_OFFSET / 2, 0x0200);
                sim_memory_write(vbe_mode_list_segment * 16u, low.data(), low.size() * 2);
            }
            vbe_ok(r);
            break;
        }
        case 0x01: {
            const fake_vbe_mode* m = find(r.cx());
            if (!m || m->refused)
                return vbe_fail(r);
            auto* b = static_cast<vbe_mode_block*>(es_di(r));
            b->attributes = m->attributes;
            b->x_resolution = m->width;
            b->y_resolution = m->height;
            b->planes = m->planes;
            b->bits_per_pixel = m->bits_per_pixel;
            b->memory_model = m->memory_model;
            b->bytes_per_line = uint16_t(m->width * m->bits_per_pixel / 8);
            b->image_pages = 3;
            b->phys_base = LFB_BASE;
            if (m->memory_model == DIRECT_COLOUR) {
                const uint8_t layout[8] = {8, 16, 8, 8, 8, 0, 8, 24};
                memcpy(b->field_layout, layout, 8);
            }
            vbe_ok(r);
            break;
        }
        case 0x02:
            // Drops the flag bits above the mode number: 0x4101, with the linear frame buffer bit,
            // looks up mode 0x101.
            if (!find(r.bx() & 0x1ff))
                return vbe_fail(r);
            vbe_ok(r);
            break;
        case 0x08:
            if (!vbe_dac_switch_ok)
                return vbe_fail(r);
            r.ebx = (r.ebx & 0xffff00ff) | uint32_t(vbe_dac_width) << 8;
            vbe_ok(r);
            break;
        case 0x0a:
            if (!vbe_pm_interface)
                return vbe_fail(r);
            r.es = 0xc000;
            r.set_di(0x1234);
            vbe_ok(r);
            break;
        case 0x15:
            if (!ddc)
                return vbe_fail(r);
            if (r.bl() == 1) {
                auto* edid = static_cast<uint8_t*>(es_di(r));
                // Each byte differs from its neighbours (0x5a, 0x5b, 0x58 and so on), so a shifted
                // or partial copy shows up.
                for (unsigned i = 0; i < 128; i++)
                    edid[i] = uint8_t(i ^ 0x5a);
            }
            vbe_ok(r);
            break;
        default:
            ADD_FAILURE() << "VBE function " << std::hex << r.ax();
        }
    });

    fake_bios.on(0x16, 0x01, [this](bios_regs& r) {
        size_t prompts = 0;
        for (size_t at = 0; (at = screen().find("Press <ENTER>", at)) != std::string::npos; at++)
            prompts++;
        // A new prompt on the screen restarts the wait: the clock count of this moment is noted,
        // and typed keys stay hidden until the clock has been read again.
        if (prompts != prompts_seen) {
            prompts_seen = prompts;
            rtc_reads_at_prompt = rtc_reads;
        }
        const bool typed = !keys.empty() && rtc_reads > rtc_reads_at_prompt;
        if (keys_waiting.empty() && !typed) {
            r.eflags |= bios_regs::EFLAGS_ZF;
            return;
        }
        r.eflags &= ~bios_regs::EFLAGS_ZF;
        // Only looks at the key. It stays queued until AH = 0 takes it, and both handlers prefer
        // keys_waiting, so they agree on which key is next.
        r.set_al(keys_waiting.empty() ? keys.front() : keys_waiting.front());
    });
    fake_bios.on(0x16, 0x00, [this](bios_regs& r) {
        std::deque<uint8_t>& q = keys_waiting.empty() ? keys : keys_waiting;
        // A real BIOS would block here for ever; the fake records a failure and returns ENTER so
        // that the test can end.
        if (q.empty()) {
            ADD_FAILURE() << "read_key with no key left";
            r.set_al('\r');
            return;
        }
        r.set_al(q.front());
        q.pop_front();
    });
    fake_bios.on(0x1a, 0x02, [this](bios_regs& r) {
        // With 3 reads per second, reads 0 to 2 return second 0 and read 3 returns second 1; after
        // 59 it wraps to 0.
        r.set_dh(bcd(rtc_reads++ / rtc_reads_per_second % 60));
        bios_ok(r);
    });
}
