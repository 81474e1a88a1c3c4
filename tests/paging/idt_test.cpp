// Boot interrupt table: gate layout, the LIDT operands of load and unload, the NMI counter.
#include <gtest/gtest.h>

#include <cstring>

#include "arch/x86/boot/compressed/idt.h"
#include "arch/x86/boot/compressed/ident_map_64.h"
#include "arch/x86/boot/compressed/paging_switch.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/sim_memory.h"

// Checks the boot interrupt table on two levels: the bytes and LIDT operands it produces, read
// back from the fake CPU's record of writes, and the entry stubs as a fired interrupt runs them.
// For the latter a test stores a stub in test_interrupt_target, calls test_fire_interrupt with a
// set of register values and compares the set that comes back. The descriptor, the gates and the
// NMI counter are globals, so the fixture puts them back before each test. The page-fault test
// also follows the resulting page tables through simulated memory.
struct gpr_set {
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, r8, r9, r10, r11, r12, r13, r14, r15;
    bool operator==(const gpr_set&) const = default;
};
extern "C" void test_fire_interrupt(const gpr_set* in, gpr_set* out, uint64_t error_code,
                                    int has_error);
extern "C" void (*test_interrupt_target)();

namespace {

std::string lidt(uint16_t limit, uint64_t base) {
    char buf[64];
    snprintf(buf, sizeof buf, "lidt limit=0x%x base=0x%llx", unsigned{limit},
             static_cast<unsigned long long>(base));
    return buf;
}

class BootIdt : public ::testing::Test {
protected:
    void SetUp() override {
        fake_cpu_reset();
        // Unloading leaves limit and base 0 in this global, so the limit has to be restored here
        // for whichever test runs next.
        boot_idt_descriptor = {BOOT_IDT_LIMIT, 0};
        memset(boot_idt_gates, 0, sizeof boot_idt_gates);
        early_nmi_count = 0;
    }
};

TEST_F(BootIdt, GateBytesSplitTheHandlerAddress) {
    const idt_gate g = make_boot_gate(0x1122334455667788ull);
    // Bytes 0-1 hold address bits 0-15 (0x7788, low byte first), 6-7 bits 16-31 (0x5566) and 8-11
    // bits 32-63. Between them are the code selector 0x10, a zero stack-table index and 0x8f, a
    // present ring 0 trap gate.
    const uint8_t expected[16] = {0x88, 0x77, 0x10, 0x00, 0x00, 0x8f, 0x66, 0x55,
                                  0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(&g, expected, 16), 0);
}

TEST_F(BootIdt, LoadPointsAtTheGatesAndUnloadLeavesAnEmptyTable) {
    load_boot_idt();
    unload_boot_idt();
    // The limit is the last valid byte offset: 32 gates of 16 bytes give 512 - 1 = 0x1ff.
    const std::vector<std::string> expected = {
        lidt(0x1ff, reinterpret_cast<uint64_t>(boot_idt_gates)), lidt(0, 0)};
    EXPECT_EQ(fake_cpu.writes, expected);
    EXPECT_EQ(boot_idt_descriptor.limit, 0);
    EXPECT_EQ(boot_idt_descriptor.base, 0u);
}

TEST_F(BootIdt, NmiCounterOnlyCounts) {
    boot_trap_frame frame{};
    for (int i = 0; i < 3; i++) count_spurious_nmi(&frame, 0);
    EXPECT_EQ(early_nmi_count, 3u);
    EXPECT_TRUE(fake_cpu.writes.empty());
}

TEST_F(BootIdt, InstallWritesGatesFourteenAndTwoOnly) {
    load_boot_idt();
    install_boot_idt_handlers();
    for (unsigned v = 0; v < BOOT_IDT_ENTRIES; v++) {
        const idt_gate expected = v == VECTOR_PAGE_FAULT
                                      ? make_boot_gate(reinterpret_cast<uint64_t>(page_fault_entry_stub))
                                  : v == VECTOR_NMI ? make_boot_gate(reinterpret_cast<uint64_t>(nmi_entry_stub))
                                                    : idt_gate{};
        EXPECT_EQ(memcmp(&boot_idt_gates[v], &expected, sizeof expected), 0) << "vector " << v;
    }
    const std::string table = lidt(0x1ff, reinterpret_cast<uint64_t>(boot_idt_gates));
    // Installing the handlers issues LIDT again with the same operands, hence the table twice.
    EXPECT_EQ(fake_cpu.writes, (std::vector<std::string>{table, table}));
}

// Every general register gets a value of its own, so a register the stub loses or swaps shows.
gpr_set distinct_registers() {
    gpr_set g;
    uint64_t* r = &g.rax;
    // For i = 0 this gives 0x9111111111111111, for i = 14 0x7fffffffffffffff. The loop relies on
    // the fifteen fields lying in one unbroken run from rax.
    for (int i = 0; i < 15; i++) r[i] = 0x1111111111111111ull * uint64_t(i + 1) ^ 0x8000000000000000ull;
    return g;
}

TEST_F(BootIdt, NmiStubCountsAndResumesWithEveryRegister) {
    test_interrupt_target = nmi_entry_stub;
    const gpr_set in = distinct_registers();
    for (uint32_t n = 1; n <= 3; n++) {
        gpr_set out{};
        // An NMI pushes no error code, so has_error is 0 and the stub has to resume from the
        // shorter frame.
        test_fire_interrupt(&in, &out, 0, 0);
        EXPECT_EQ(early_nmi_count, n);
        EXPECT_TRUE(out == in);
    }
}

TEST_F(BootIdt, PageFaultStubMapsTheRegionAndResumes) {
    sim_memory_reset();
    pgtable_l5_enabled = 0;
    pgdir_shift = 39;
    ptrs_per_p4d = 1;
    fake_cpu.cr3 = 0x9000;  // a loader's empty tables: the boot map starts afresh
    boot_params* bp = reinterpret_cast<boot_params*>(sim_memory_base() + 0x7f00000);
    setup_identity_map(bp);
    struct Case {
        uint64_t error_code;
        uint64_t cr2;
    };
    // Error codes with bits the handler must not see changed: a present-bit or user-bit slip
    // would make it halt.
    for (const Case& c : {Case{0x2, 0x12345678}, Case{0x10, 0x456789abc}, Case{0x0, 0x7ffffffff}}) {
        fake_cpu.cr2 = c.cr2;
        test_interrupt_target = page_fault_entry_stub;
        const gpr_set in = distinct_registers();
        gpr_set out{};
        test_fire_interrupt(&in, &out, c.error_code, 1);
        EXPECT_TRUE(out == in);
        // The handler maps whole 2 MiB regions: address 0x12345678 lies in the one at 0x12200000.
        const uint64_t region = c.cr2 & ~uint64_t(0x1fffff);
        uint64_t table = ident_map_top_table;
        for (unsigned shift : {39u, 30u, 21u}) {
            // Nine address bits pick one of 512 eight-byte entries per level. For 0x12345678 the
            // indexes are 0, 0 and 0x91.
            const uint64_t e = *reinterpret_cast<uint64_t*>(sim_memory_base() + table +
                                                           ((c.cr2 >> shift) & 511) * 8);
            ASSERT_TRUE(e & PTE_PRESENT) << std::hex << c.cr2 << " level " << std::dec << shift;
            table = e & PTE_ADDRESS_MASK;
            if (shift == 21) {
                EXPECT_EQ(e, region | BOOT_LEAF_FLAGS);
            }
        }
    }
    EXPECT_EQ(early_nmi_count, 0u);
}

}  // namespace
