// The demo kernel's verdict: which road boot_params says it came by, and that road's own
// expectations. Each fixture is what a road really hands over (values seen under the emulator);
// each case spoils one thing and names the expectation that must catch it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/payload/road_verdict.h"

namespace {

// Runs judge_hand_over over a table of boot_params pages and CPU hand-over states. Builder
// functions make a page and a state that pass for each road, and the with helpers return a copy
// with a change applied. The verdict names the road it recognised and the expectation that failed,
// or null for a pass, and both are compared. The load addresses here are multiples of 2 MiB, so
// adding 0x1000 or 0x100000 to one is enough to break alignment.
constexpr uint64_t PHYS = 0x5000000;
// Differs from KERNEL_VIRT_TEXT, which is why the same state passes with KASLR_FLAG set and fails
// once the flag is cleared.
constexpr uint64_t VIRT_RANDOM = 0xffffffffba000000;
// The interrupt-enable bit of RFLAGS, 0x200. Bit 1 always reads as one, so 0x2 means interrupts
// off and 0x202 interrupts on.
constexpr uint64_t IF = 1u << 9;

boot_params blank() {
    // Every field a builder leaves alone reads as zero. The boot-loader road depends on that: its
    // zero loader_signature is what marks it as having no firmware record.
    boot_params bp;
    std::memset(&bp, 0, sizeof bp);
    return bp;
}

// The boot-loader road: the loader's header, no firmware record.
boot_params boot_loader_params() {
    boot_params bp = blank();
    bp.boot_header.header = HEADER_MAGIC_HDRS;
    bp.boot_header.type_of_loader = 0xb0;
    bp.boot_header.loadflags = LOADED_HIGH | CAN_USE_HEAP;
    bp.e820_count = 6;
    return bp;
}

void describe_firmware_map(boot_params& bp, uint32_t signature) {
    firmware_info& f = bp.firmware_info;
    f.loader_signature = signature;
    f.system_table_low = 0x1f9ee018;
    f.descriptor_size = 48;
    f.descriptor_version = 1;
    f.memory_map_low = 0x1e0bd028;
    // The size must be a whole number of descriptors: 120 of 48 bytes make 5760. The high halves
    // of the addresses stay 0, so the same record also suits 32-bit firmware.
    f.memory_map_size = 48 * 120;
    bp.extended_memory_kib = 0x8000;
    // Replaces the count of 6 that a hand-over page brings from boot_loader_params.
    bp.e820_count = 9;
}

// A PE entry: the stub's own page, built from zeros.
boot_params firmware_pe_params(uint32_t signature = FIRMWARE_SIGNATURE_EL64) {
    // The header magic stays zero on this page, unlike on the two pages that start from a loader's
    // header. The PE road passes without it.
    boot_params bp = blank();
    bp.boot_header.root_flags = 1;
    bp.boot_header.vid_mode = 0xffff;
    bp.boot_header.type_of_loader = 0x21;
    bp.boot_header.initrd_addr_max = 0x7fffffff;
    bp.boot_header.cmd_line_ptr = 0x1e0c3018;
    bp.boot_header.loadflags = KASLR_FLAG;
    describe_firmware_map(bp, signature);
    return bp;
}

// A hand-over loader's page: its header, then the stub's firmware record.
boot_params firmware_handover_params(uint32_t signature = FIRMWARE_SIGNATURE_EL64) {
    boot_params bp = boot_loader_params();
    // Added with |= so that the loader's own LOADED_HIGH and CAN_USE_HEAP bits stay; the PE page
    // assigns the flag outright.
    bp.boot_header.loadflags |= KASLR_FLAG;
    describe_firmware_map(bp, signature);
    return bp;
}

// The boot-loader road's hand-over: interrupts off, the boot interrupt table unloaded.
hand_over_state clean_state() { return {PHYS, VIRT_RANDOM, 0, 0x2, 0, 0}; }
// The firmware's interrupt table stays in force on the firmware road.
hand_over_state firmware_state(uint64_t rflags = 0x2) {
    // The fourth value is RFLAGS at entry; the last two are the limit and base of the interrupt
    // table still loaded. The same pair given to the boot-loader road is reported as
    // interrupt_table_left.
    return {PHYS, VIRT_RANDOM, 0, rflags, 0xfff, 0x1f07b018};
}

struct verdict_case {
    const char* name;
    boot_params bp;
    hand_over_state state;
    boot_road road;
    const char* failed;  // null: the verdict passes
};

// The page is taken by value, so the change touches a copy and no case affects another. The plain
// function pointer means a change must be a lambda without captures.
boot_params with(boot_params bp, void (*change)(boot_params&)) {
    change(bp);
    return bp;
}
// Both overloads accept such lambdas by shape, and the first argument's type selects between them.
hand_over_state with(hand_over_state s, void (*change)(hand_over_state&)) {
    change(s);
    return s;
}

TEST(RoadVerdict, EachRoadIsJudgedByItsOwnExpectations) {
    using r = boot_road;
    // A failing case should break a single expectation, because the verdict carries one name.
    // Breaking two would make the result depend on the order of the checks.
    const verdict_case cases[] = {
        {"boot_loader_clean", boot_loader_params(), clean_state(), r::boot_loader, nullptr},
        {"boot_loader_no_header", with(boot_loader_params(), [](boot_params& b) {
             b.boot_header.header = 0;
         }), clean_state(), r::boot_loader, "header_magic"},
        {"boot_loader_interrupts_on", boot_loader_params(),
         with(clean_state(), [](hand_over_state& s) { s.entry_rflags |= IF; }), r::boot_loader,
         "interrupts_enabled"},
        {"boot_loader_table_left", boot_loader_params(), firmware_state(), r::boot_loader,
         "interrupt_table_left"},
        {"boot_loader_misaligned", boot_loader_params(),
         with(clean_state(), [](hand_over_state& s) { s.phys_load += 0x1000; }), r::boot_loader,
         "load_alignment"},
        {"boot_loader_bad_relocation", boot_loader_params(),
         with(clean_state(), [](hand_over_state& s) { s.bad_relocations = 1; }), r::boot_loader,
         "bad_relocations"},

        // 64-bit firmware keeps its interrupt table and may hand over with interrupts on.
        {"pe_clean", firmware_pe_params(), firmware_state(), r::firmware_pe, nullptr},
        {"pe_interrupts_on_64bit", firmware_pe_params(), firmware_state(0x202), r::firmware_pe,
         nullptr},
        {"pe_nokaslr_at_link_address", with(firmware_pe_params(), [](boot_params& b) {
             // Without the KASLR flag the virtual address must be the link address, so the state
             // is changed along with the page.
             b.boot_header.loadflags = 0;
         }), with(firmware_state(), [](hand_over_state& s) { s.virt_load = KERNEL_VIRT_TEXT; }),
         r::firmware_pe, nullptr},
        {"pe_nokaslr_elsewhere", with(firmware_pe_params(), [](boot_params& b) {
             // Here the state keeps VIRT_RANDOM, which is no longer allowed once the flag is
             // clear.
             b.boot_header.loadflags = 0;
         }), firmware_state(), r::firmware_pe, "virt_load_without_kaslr"},
        {"pe_wrong_loader_type", with(firmware_pe_params(), [](boot_params& b) {
             // 0xb0 is the type the boot-loader page carries. It is refused here but accepted on
             // the hand-over road.
             b.boot_header.type_of_loader = 0xb0;
         }), firmware_state(), r::firmware_pe, "stub_header_fields"},
        {"pe_no_initrd_limit", with(firmware_pe_params(), [](boot_params& b) {
             b.boot_header.initrd_addr_max = 0;
         }), firmware_state(), r::firmware_pe, "stub_header_fields"},
        {"pe_no_cmdline", with(firmware_pe_params(), [](boot_params& b) {
             b.boot_header.cmd_line_ptr = 0;
         }), firmware_state(), r::firmware_pe, "cmdline_addr"},
        {"pe_cmdline_above_4g", with(firmware_pe_params(), [](boot_params& b) {
             // The address is made of two halves: low 0 and high 1 give 0x100000000, which counts
             // as present. The case before leaves both halves 0.
             b.boot_header.cmd_line_ptr = 0;
             b.cmd_line_ptr_high = 1;
         }), firmware_state(), r::firmware_pe, nullptr},
        {"pe_no_memory_map", with(firmware_pe_params(), [](boot_params& b) {
             b.firmware_info.memory_map_size = 0;
         }), firmware_state(), r::firmware_pe, "firmware_info"},
        {"pe_partial_descriptor", with(firmware_pe_params(), [](boot_params& b) {
             // 5760 + 8 = 5768 is not a multiple of 48.
             b.firmware_info.memory_map_size += 8;
         }), firmware_state(), r::firmware_pe, "firmware_info"},
        {"pe_zero_descriptor_size", with(firmware_pe_params(), [](boot_params& b) {
             // The zero has to be noticed before the map size is divided by it, since an integer
             // division by zero would trap instead of giving a verdict.
             b.firmware_info.descriptor_size = 0;
         }), firmware_state(), r::firmware_pe, "firmware_info"},
        {"pe_no_system_table", with(firmware_pe_params(), [](boot_params& b) {
             b.firmware_info.system_table_low = 0;
         }), firmware_state(), r::firmware_pe, "firmware_info"},
        {"pe_extended_memory", with(firmware_pe_params(), [](boot_params& b) {
             b.extended_memory_kib = 0;
         }), firmware_state(), r::firmware_pe, "extended_memory_kib"},
        {"pe_no_e820", with(firmware_pe_params(), [](boot_params& b) { b.e820_count = 0; }),
         firmware_state(), r::firmware_pe, "e820_count"},
        {"pe_e820_overflow", with(firmware_pe_params(), [](boot_params& b) {
             // One more than the 128 entries the table in boot_params can hold.
             b.e820_count = 129;
         }), firmware_state(), r::firmware_pe, "e820_count"},

        // 32-bit firmware: interrupts stay off and every address is below 4 GiB.
        {"pe32_clean", firmware_pe_params(FIRMWARE_SIGNATURE_EL32), firmware_state(),
         r::firmware_pe, nullptr},
        {"pe32_interrupts_on", firmware_pe_params(FIRMWARE_SIGNATURE_EL32), firmware_state(0x202),
         r::firmware_pe, "interrupts_enabled"},
        {"pe32_map_above_4g", with(firmware_pe_params(FIRMWARE_SIGNATURE_EL32), [](boot_params& b) {
             // Puts the map at 0x11e0bd028, out of reach for 32-bit firmware. The next case makes
             // the same change under the 64-bit signature and passes.
             b.firmware_info.memory_map_high = 1;
         }), firmware_state(), r::firmware_pe, "firmware_info"},
        {"pe64_map_above_4g", with(firmware_pe_params(), [](boot_params& b) {
             b.firmware_info.memory_map_high = 1;
         }), firmware_state(), r::firmware_pe, nullptr},

        // A hand-over loader's page keeps its own loader fields; the stub's PE fields do not apply.
        {"handover_clean", firmware_handover_params(), firmware_state(), r::firmware_handover,
         nullptr},
        {"handover32_clean", firmware_handover_params(FIRMWARE_SIGNATURE_EL32), firmware_state(),
         r::firmware_handover, nullptr},
        {"handover_no_e820", with(firmware_handover_params(), [](boot_params& b) {
             b.e820_count = 0;
         }), firmware_state(), r::firmware_handover, "e820_count"},
        {"handover_misaligned_virt", firmware_handover_params(),
         with(firmware_state(), [](hand_over_state& s) { s.virt_load += 0x100000; }),
         r::firmware_handover, "load_alignment"},

        // A firmware record without its signature is no firmware road.
        {"unsigned_record", with(firmware_pe_params(), [](boot_params& b) {
             // With an unknown signature the page is judged as a boot loader's. The PE page never
             // had the header magic, so that is the expectation to fail.
             b.firmware_info.loader_signature = 0x34364c46;
         }), firmware_state(), r::boot_loader, "header_magic"},
    };
    for (const verdict_case& c : cases) {
        SCOPED_TRACE(c.name);
        const road_verdict v = judge_hand_over(c.bp, c.state);
        EXPECT_EQ(v.road, c.road);
        // A passing verdict has a null name, and building a std::string from null is undefined, so
        // both sides substitute the same word first.
        EXPECT_EQ(std::string(v.failed ? v.failed : "(pass)"),
                  std::string(c.failed ? c.failed : "(pass)"));
    }
}

}  // namespace
