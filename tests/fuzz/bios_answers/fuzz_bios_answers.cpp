// The setup's reading of what the BIOS answers: the E820 records and the E801h and 88h memory
// sizes of INT 15h, the VESA controller information and its mode list, the information block of
// each listed mode and of the mode then set, the EDID, and the EDD drive records and first
// sectors of INT 13h, through the setup's fake BIOS (tests/setup/fake_bios.h).
//
// Input: 2 bytes heap_end_ptr, 1 byte loadflags, 2 bytes the loader's stack pointer (the heap's
// end follows from these as setup_main makes it), 1 byte the index of the listed VESA mode that
// is then set, then the BIOS's answers, each taken from the input as its call comes (zeros past
// the input's end; a flags byte's bit 0 is the carry):
//   INT 15h E820h: 1 byte flags (bit 1: EAX is not "SMAP"), 4 bytes EBX, the record (as many
//                  bytes as ECX asks);
//   INT 15h E801h: 1 byte flags, AX, BX, CX, DX (2 bytes each); INT 15h AH=88h: AX;
//   INT 10h 4F00h: AX, the controller block (256 bytes), 2 bytes count N (bit 15: no end
//                  marker follows the list) and N words of mode list, put in memory where the
//                  block's list pointer says;
//   INT 10h 4F01h: AX, the mode block (256 bytes); 4F02h: AX; 4F08h: AX, 1 byte BH;
//   INT 10h 4F0Ah: AX, ES, DI; 4F15h: AX, and for the read (BL = 1) the EDID (128 bytes);
//   INT 13h AH=41h: 1 byte flags, BX, 1 byte AH, CX; AH=48h: the parameter block (as many
//                  bytes as its size word asks); AH=08h: 1 byte flags, CX, DX; AH=02h: 1 byte
//                  flags, the sector (the size the drive's parameters named, else 512 bytes).
// The BIOS writes into the setup's buffers through ES:DI (ES:BX, DS:SI) as the real one does.
// The setup segment is poisoned outside the heap (which reaches up to heap_end_ptr, the bound
// the sector buffer keeps to, where that lies above the heap's end), so a list or sector buffer
// placed past it, or into the setup's own storage, is reported; the setup's host objects (the
// E820 and VESA blocks, the drive record) are the address sanitizer's to guard.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "arch/x86/boot/compressed/port_io.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/setup_console.h"
#include "arch/x86/boot/video.h"
#include "tests/fakes/fake_port_io.h"
#include "tests/fakes/sim_memory.h"
#include "tests/fuzz/common/fuzz_input.h"
#include "tests/setup/fake_bios.h"
#include "tests/setup/fake_setup_hw.h"

namespace {

constexpr uint32_t SEGMENT_SIZE = sizeof fake_setup_segment;
// Low memory that the mode list may be put in: any segment:offset below 1 MiB + 64 KiB.
constexpr uint64_t LOW_MEMORY = 0x110000;
constexpr uint16_t VBE_OK = 0x004f;
constexpr unsigned EDD_BYTES_PER_SECTOR = 24;
constexpr unsigned HARD_DISKS = 16;

void set_carry(bios_regs& r, uint8_t flags) {
    if (flags & 1)
        bios_fail(r);
    else
        bios_ok(r);
}

// The setup segment poisoned but for its heap, [setup_end, heap end).
class heap_only {
public:
    heap_only(uint32_t start, uint32_t end) {
        ASAN_POISON_MEMORY_REGION(fake_setup_segment, start);
        end = std::max(start, std::min(end, SEGMENT_SIZE));
        ASAN_POISON_MEMORY_REGION(fake_setup_segment + end, SEGMENT_SIZE - end);
    }
    ~heap_only() { ASAN_UNPOISON_MEMORY_REGION(fake_setup_segment, SEGMENT_SIZE); }
    heap_only(const heap_only&) = delete;
    heap_only& operator=(const heap_only&) = delete;
};

void put_list_word(const vbe_controller_block& c, unsigned i, uint16_t v) {
    const uint16_t offset = uint16_t(c.mode_list_offset + 2 * i);
    sim_memory_write(uint64_t{c.mode_list_segment} * 16 + offset, &v, 2);
}

void install_services(fuzz::input& in, uint32_t* sector_size) {
    fake_bios.on(0x15, 0xe8, [&in](bios_regs& r) {
        const uint8_t flags = in.take<uint8_t>();
        if (r.ax() == 0xe820) {
            r.ebx = in.take<uint32_t>();
            const std::vector<uint8_t> record = in.bytes(r.ecx);
            std::vector<uint8_t> full(r.ecx);
            std::copy(record.begin(), record.end(), full.begin());
            if (!full.empty()) std::memcpy(seg_ptr(r.edi), full.data(), full.size());
            r.eax = (flags & 2) ? 0 : 0x534d4150;
        } else {
            r.eax = in.take<uint16_t>();
            r.ebx = in.take<uint16_t>();
            r.ecx = in.take<uint16_t>();
            r.edx = in.take<uint16_t>();
        }
        set_carry(r, flags);
    });
    fake_bios.on(0x15, 0x88, [&in](bios_regs& r) { r.set_ax(in.take<uint16_t>()); });

    fake_bios.on(0x10, 0x4f, [&in](bios_regs& r) {
        const uint8_t function = r.al();
        const uint8_t bl = r.bl();
        r.set_ax(in.take<uint16_t>());
        auto block = [&in, &r](size_t size) {
            std::vector<uint8_t> b = in.bytes(size);
            b.resize(size);
            std::memcpy(seg_ptr(r.edi), b.data(), size);
        };
        switch (function) {
            case 0x00: {
                block(sizeof(vbe_controller_block));
                const auto* c = static_cast<const vbe_controller_block*>(seg_ptr(r.edi));
                const uint16_t count = in.take<uint16_t>();
                const bool unterminated = count & 0x8000;
                unsigned i = 0;
                for (; i < (count & 0x7fffu) && in.left(); i++) put_list_word(*c, i, in.take<uint16_t>());
                // Without the marker the zeros after the list are mode 0, over and over, until
                // the walk gives up after one pass over the segment (a slow input; a rare one).
                if (!unterminated) put_list_word(*c, i, 0xffff);
                break;
            }
            case 0x01: block(sizeof(vbe_mode_block)); break;
            case 0x08: r.ebx = (r.ebx & 0xffff00ff) | uint32_t(in.take<uint8_t>()) << 8; break;
            case 0x0a:
                r.es = in.take<uint16_t>();
                r.set_di(in.take<uint16_t>());
                break;
            case 0x15:
                if (bl == 1) block(128);
                break;
            default: break;
        }
    });

    fake_bios.on(0x13, 0x41, [&in](bios_regs& r) {
        const uint8_t flags = in.take<uint8_t>();
        r.set_bx(in.take<uint16_t>());
        r.set_ah(in.take<uint8_t>());
        r.set_cx(in.take<uint16_t>());
        set_carry(r, flags);
    });
    fake_bios.on(0x13, 0x48, [&in, sector_size](bios_regs& r) {
        auto* p = static_cast<uint8_t*>(seg_ptr(r.esi));
        const uint16_t asked = uint16_t(p[0] | p[1] << 8);
        std::vector<uint8_t> b = in.bytes(asked);
        b.resize(asked);
        if (asked) std::memcpy(p, b.data(), asked);
        if (asked >= EDD_BYTES_PER_SECTOR + 2) {
            const uint16_t bytes = uint16_t(b[EDD_BYTES_PER_SECTOR] | b[EDD_BYTES_PER_SECTOR + 1] << 8);
            sector_size[r.dl() & (HARD_DISKS - 1)] = bytes ? bytes : 512;
        }
        bios_ok(r);
    });
    fake_bios.on(0x13, 0x08, [&in](bios_regs& r) {
        const uint8_t flags = in.take<uint8_t>();
        r.set_cx(in.take<uint16_t>());
        r.set_dx(in.take<uint16_t>());
        set_carry(r, flags);
    });
    fake_bios.on(0x13, 0x02, [&in, sector_size](bios_regs& r) {
        const uint8_t flags = in.take<uint8_t>();
        const uint32_t size = sector_size[r.dl() & (HARD_DISKS - 1)];
        std::vector<uint8_t> b = in.bytes(size);
        b.resize(size);
        std::memcpy(seg_ptr(r.ebx), b.data(), size);
        set_carry(r, flags);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::input in(data, size);
    const uint16_t heap_end_ptr = in.take<uint16_t>();
    const uint8_t loadflags = in.take<uint8_t>();
    const uint16_t stack_pointer = in.take<uint16_t>();
    const uint8_t mode_index = in.take<uint8_t>();

    std::memset(sim_memory_base(), 0, LOW_MEMORY);
    ASAN_UNPOISON_MEMORY_REGION(fake_setup_segment, SEGMENT_SIZE);
    fake_setup_reset();
    fake_bios_reset();
    fake_port_io_reset();
    port_io_install_defaults();
    std::memset(&setup_boot_params, 0, sizeof setup_boot_params);
    std::memset(&video_state, 0, sizeof video_state);
    std::memset(&vbe_controller_info, 0, sizeof vbe_controller_info);
    std::memset(&vbe_mode_info, 0, sizeof vbe_mode_info);
    static const std::vector<video_card> pristine(video_card_table,
                                                  video_card_table + VIDEO_CARD_COUNT);
    std::copy(pristine.begin(), pristine.end(), video_card_table);
    setup_serial_base = 0;

    boot_header& hdr = setup_boot_params.boot_header;
    hdr.heap_end_ptr = heap_end_ptr;
    hdr.loadflags = loadflags;
    fake_setup.stack_pointer = stack_pointer;
    setup_heap();
    uint32_t sector_size[HARD_DISKS];
    std::fill(sector_size, sector_size + HARD_DISKS, 512u);
    install_services(in, sector_size);
    {
        const bool heap = loadflags & CAN_USE_HEAP;
        heap_only guard(fake_setup.setup_end,
                        heap ? std::max<uint32_t>(setup_heap_end, heap_end_ptr) : setup_heap_end);

        query_memory_map();
        if (setup_boot_params.e820_count > E820_LIST_MAX) abort();

        setup_heap_top = setup_end_offset();
        video_card& vbe = video_card_table[VBE_CARD];
        vbe.mode_count = uint32_t(vbe_mode_probe());
        if (vbe.mode_count) vbe_mode_set(&vbe.mode_list[mode_index % vbe.mode_count]);
        store_edid();

        query_disks();
        if (setup_boot_params.disk_info_count > DISK_INFO_MAX) abort();
        if (setup_boot_params.mbr_signature_count > HARD_DISKS) abort();
    }
    // The fakes report misuse (a buffer offset that names nothing, an unexpected call) here.
    if (::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) abort();
    return 0;
}
