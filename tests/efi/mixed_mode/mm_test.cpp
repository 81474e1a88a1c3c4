// Runs in the emulator after the stub's 32-bit hand-over entry has switched to long mode: checks
// the state the switch left, then calls into the stand-in 32-bit firmware through the stub's
// own call layer and log. Reports each failed check on COM1 and leaves through isa-debug-exit:
// 0x10 when every check held, 0x11 otherwise.
#include <cstdint>

#include "efistub/efi_call.h"
#include "efistub/stub_log.h"

extern "C" {
// The stand-in firmware (mm_start.S).
extern char mm_record32[], mm_output_string32[];
extern uint32_t mm_words[8];
extern uint32_t mm_seen_cr0, mm_seen_efer, mm_record_calls;
uint32_t mm_words[8], mm_seen_cr0, mm_seen_efer, mm_record_calls;
extern uint32_t mm_entry_kind, mm_bss_marker;
uint32_t mm_bss_marker;
extern efi_system_table32 mm_system_table32;
efi_system_table32 mm_system_table32;
// The stub's identity map (efistub/efi_mixed_mode.S).
extern uint64_t mixed_mode_page_tables[6 * 512];

void efi_stub_entry(void *image_handle, void *system_table, void *boot_params);
}

namespace {

efi_simple_text_output32 con_out;
int failures;

void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }

void serial(const char *s)
{
    while (*s)
        outb(0x3f8, uint8_t(*s++));
}

void check(bool ok, const char *what)
{
    if (!ok) {
        failures++;
        serial("FAILED: ");
        serial(what);
        serial("\n");
    }
}

uint32_t addr32(const void *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

uint64_t rflags()
{
    uint64_t f;
    asm volatile("pushfq; popq %0" : "=r"(f));
    return f;
}

struct [[gnu::packed]] table_register {
    uint16_t limit;
    uint64_t base;
};

constexpr uint64_t RFLAGS_IF = 0x200;
constexpr uint32_t CR0_PG = 0x80000000;
constexpr uint32_t EFER_LME = 0x100;

void check_long_mode_state(const char *when)
{
    uint64_t cr4, efer_lo, efer_hi;
    asm volatile("movq %%cr4, %0" : "=r"(cr4));
    asm volatile("rdmsr" : "=a"(efer_lo), "=d"(efer_hi) : "c"(0xc0000080));
    check(cr4 & 0x20, when);
    check((efer_lo & 0x500) == 0x500, when); // LME and LMA
    check(!(rflags() & RFLAGS_IF), when);
}

} // namespace

extern "C" void efi_stub_entry(void *image_handle, void *system_table, void *boot_params)
{
    serial(mm_entry_kind == 2 ? "mixed mode: in efi_stub_entry through the PE entry\n"
                              : "mixed mode: in efi_stub_entry through the hand-over entry\n");
    check(firmware_is_64bit == 0, "firmware_is_64bit is 0");
    check(reinterpret_cast<uintptr_t>(image_handle) == 0x1234abcd, "image handle");
    check(system_table == &mm_system_table32, "system table");
    check(boot_params == nullptr, "boot_params");
    // Only the hand-over entry clears the zero-initialised data; the firmware's image loader
    // has done it for the PE entry.
    if (mm_entry_kind == 1)
        check(mm_bss_marker == 0, "hand-over entry clears the zero-initialised data");
    else
        check(mm_bss_marker == 0xfeedface, "PE entry leaves the zero-initialised data alone");

    // The 64-bit descriptor appended as the sixth: selector 0x28, limit 0x2f.
    table_register gdtr;
    asm volatile("sgdt %0" : "=m"(gdtr));
    uint16_t cs;
    asm volatile("movw %%cs, %0" : "=r"(cs));
    check(gdtr.limit == 0x2f, "descriptor table limit 0x2f");
    check(cs == 0x28, "code segment 0x28");
    const uint64_t *gdt = reinterpret_cast<const uint64_t *>(gdtr.base);
    check(gdt[5] == 0x00af9b000000ffffull, "64-bit code descriptor");
    check(gdt[1] == 0x00cf9a000000ffffull, "firmware descriptors copied");

    // The identity map: 2048 directory entries of 2 MiB, four directory pointers, one top entry.
    uint64_t cr3;
    asm volatile("movq %%cr3, %0" : "=r"(cr3));
    const uint64_t *pt = mixed_mode_page_tables;
    const uint64_t base = reinterpret_cast<uintptr_t>(pt);
    check(cr3 == base + 5 * 4096, "CR3 is the top-level table");
    // The processor sets the accessed and dirty bits of what it walks: leave them out.
    constexpr uint64_t AD = 0x60;
    bool pdes = true;
    for (uint64_t k = 0; k < 2048; k++)
        pdes &= (pt[k] & ~AD) == ((k << 21) | 0x83);
    check(pdes, "directory entries map 4 GiB with 2 MiB pages");
    bool pdptes = true;
    for (uint64_t k = 0; k < 512; k++)
        pdptes &= (pt[4 * 512 + k] & ~AD) == (k < 4 ? (base + k * 4096) | 3 : 0);
    check(pdptes, "directory-pointer entries");
    bool top = (pt[5 * 512] & ~AD) == ((base + 4 * 4096) | 3);
    for (uint64_t k = 1; k < 512; k++)
        top &= pt[5 * 512 + k] == 0;
    check(top, "top-level entries");
    check_long_mode_state("long mode with interrupts off at entry");

    // Eight argument words reach the 32-bit function in order; it runs without paging and
    // outside long mode; its raw status comes back.
    uint32_t raw = call_firmware32(addr32(mm_record32), 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                                   0x77, 0xffffffff00000088ull);
    check(raw == 0x80000005, "raw 32-bit status");
    bool words = true;
    for (int i = 0; i < 7; i++)
        words &= mm_words[i] == uint32_t(0x11 * (i + 1));
    words &= mm_words[7] == 0x88;
    check(words, "argument words w1-w8 in order, each cut to 32 bits");
    check(!(mm_seen_cr0 & CR0_PG), "firmware runs with paging off");
    check(!(mm_seen_efer & EFER_LME), "firmware runs outside long mode");
    check_long_mode_state("long mode with interrupts off after a call");

    // Through the call layer: the status widened, a 64-bit value as two words, low first.
    efi_status wide = efi_call32(addr32(mm_record32), efi_lo(0x123456789abcdef0ull),
                                 efi_hi(0x123456789abcdef0ull));
    check(wide == EFI_BUFFER_TOO_SMALL, "status widened");
    check(mm_words[0] == 0x9abcdef0 && mm_words[1] == 0x12345678, "64-bit value as two words");
    check(mm_record_calls == 2, "two calls");

    // The log through ConOut of the 32-bit system table.
    con_out.output_string = addr32(mm_output_string32);
    mm_system_table32.hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
    mm_system_table32.con_out = addr32(&con_out);
    firmware_system_table = system_table;
    stub_log("\x01" "3ERROR: hello from mixed mode %d\n", 32);
    check_long_mode_state("long mode with interrupts off after the log");

    serial(failures ? "mixed mode: FAILED\n" : "mixed mode: PASSED\n");
    outb(0xf4, failures ? 0x11 : 0x10);
    for (;;)
        asm volatile("hlt");
}
