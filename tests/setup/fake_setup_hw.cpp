/*
 * Backs the setup's hardware primitives with host memory and a record of events. Near offsets
 * resolve through seg_ptr and seg_offset, while far accesses go through linear, which applies the
 * A20 state, into simulated memory. fake_setup_reset also clears the windows, so window offsets
 * obtained before it no longer resolve.
 */
#include "tests/setup/fake_setup_hw.h"

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>
#include <vector>

#include "arch/x86/boot/phys_mem.h"
#include "arch/x86/boot/setup.h"
#include "tests/fakes/sim_memory.h"

fake_setup_state fake_setup;
uint8_t fake_setup_segment[0x10000];

// The heap pointers live in the setup's initialised data (setup_entry.S in the image).
uint32_t setup_heap_top;
uint32_t setup_heap_end;

namespace {

// Host objects handed out by offset: each window of 64 KiB from a registered address maps to
// the offsets [base, base + 64 KiB), with bases from 1 MiB up (never a real-mode offset).
struct window {
    // Const because seg_offset accepts const objects; seg_ptr casts it away, so only objects that
    // are not const may be written through it.
    const uint8_t* host;
    uint32_t base;
};
std::vector<window> windows;
constexpr uint32_t WINDOW_SIZE = 0x10000;
constexpr uint32_t FIRST_WINDOW = 0x100000;

uint64_t linear(uint16_t segment, uint32_t offset)
{
    // 0xffff:0x10 gives 0x100000, which wraps to 0 with A20 off; 64 bits keep large offsets from
    // overflowing the sum.
    uint64_t a = uint64_t(segment) * 16 + offset;
    if (!fake_setup.a20_on())
        a &= 0xfffff;
    // Counted before far_byte checks the range, so a faulting access is included.
    ++fake_setup.far_accesses;
    return a;
}

// Simulated memory reached without calls: the A20 test's loop comes here a billion times when
// the line never opens.
uint8_t* far_byte(uint16_t segment, uint32_t offset)
{
    static uint8_t* const memory = sim_memory_base();
    const uint64_t a = linear(segment, offset);
    if (a >= SIM_MEMORY_SIZE)
        throw sim_memory_fault(a);
    return memory + a;
}

template <typename T>
T far_read(uint16_t segment, uint32_t offset)
{
    T v;
    // A segment and offset may name an unaligned address, hence memcpy.
    memcpy(&v, far_byte(segment, offset), sizeof v);
    return v;
}

template <typename T>
void far_write(uint16_t segment, uint32_t offset, T v)
{
    memcpy(far_byte(segment, offset), &v, sizeof v);
}

}  // namespace

void fake_setup_reset()
{
    fake_setup = fake_setup_state{};
    memset(fake_setup_segment, 0, sizeof fake_setup_segment);
    windows.clear();
    // The heap starts empty; changing setup_end later does not move these pointers.
    setup_heap_top = setup_heap_end = fake_setup.setup_end;
}

uint16_t setup_segment() { return fake_setup.segment; }
uint16_t current_fs() { return fake_setup.fs; }
uint16_t current_gs() { return fake_setup.gs; }

void* seg_ptr(uint32_t offset)
{
    if (offset < sizeof fake_setup_segment)
        return fake_setup_segment + offset;
    for (const window& w : windows)
        if (offset >= w.base && offset - w.base < WINDOW_SIZE)
            return const_cast<uint8_t*>(w.host) + (offset - w.base);
    // Offsets from 64 KiB up to 1 MiB always end here; the buffer's start is returned so the
    // caller still has memory to write to.
    ADD_FAILURE_AT(__FILE__, __LINE__) << "offset " << offset << " names nothing in the fake";
    return fake_setup_segment;
}

uint32_t seg_offset(const void* object)
{
    const uint8_t* p = static_cast<const uint8_t*>(object);
    if (p >= fake_setup_segment && p < fake_setup_segment + sizeof fake_setup_segment)
        return uint32_t(p - fake_setup_segment);
    for (const window& w : windows)
        if (p >= w.host && p - w.host < WINDOW_SIZE)
            return w.base + uint32_t(p - w.host);
    // The third object registered gets 0x120000. Windows are searched oldest first, so later ones
    // never change an offset already given.
    const uint32_t base = FIRST_WINDOW + uint32_t(windows.size()) * WINDOW_SIZE;
    windows.push_back({p, base});
    return base;
}

uint32_t setup_end_offset() { return fake_setup.setup_end; }
uint32_t current_stack_pointer() { return fake_setup.stack_pointer; }

uint8_t far_read8(uint16_t s, uint32_t o) { return far_read<uint8_t>(s, o); }
uint16_t far_read16(uint16_t s, uint32_t o) { return far_read<uint16_t>(s, o); }
uint32_t far_read32(uint16_t s, uint32_t o) { return far_read<uint32_t>(s, o); }
void far_write16(uint16_t s, uint32_t o, uint16_t v) { far_write(s, o, v); }
void far_write32(uint16_t s, uint32_t o, uint32_t v) { far_write(s, o, v); }

void cpu_pause() { ++fake_setup.pauses; }

void cpu_disable_interrupts() { fake_setup.events.push_back("cli"); }

static std::string hex_event(const char* what, uint32_t a, uint32_t b)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%s 0x%x 0x%x", what, a, b);
    return buf;
}

void call_realmode_hook(uint32_t seg_off)
{
    // The high word is the segment: 0x90000123 is logged as "hook 0x9000 0x123".
    fake_setup.events.push_back(hex_event("hook", seg_off >> 16, seg_off & 0xffff));
}

void load_idt(const descriptor_table_ptr* idt)
{
    fake_setup.events.push_back(hex_event("lidt", idt->limit, idt->base));
}

void load_gdt(const descriptor_table_ptr* gdt)
{
    fake_setup.events.push_back(hex_event("lgdt", gdt->limit, gdt->base));
}

// The throw unwinds the setup's frames, so nothing after the call runs, while fake_setup keeps its
// events for the test to inspect.
extern "C" void jump_to_32bit(uint32_t entry, uint32_t boot_params_linear)
{
    throw setup_jumped(entry, boot_params_linear);
}

extern "C" void setup_halt() { throw setup_halted{}; }
