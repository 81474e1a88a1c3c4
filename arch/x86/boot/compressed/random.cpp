// Random-value source of the boot image. Stateless: every call hashes the build banner and the
// boot_params page afresh and mixes in the hardware sources the processor offers.
#include "arch/x86/boot/compressed/random.h"

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/console.h"
#include "arch/x86/boot/compressed/cpuflags.h"
#include "arch/x86/boot/compressed/port_io.h"
#include "arch/x86/boot/cpu_ops.h"

namespace {

constexpr int RDRAND_ATTEMPTS = 10;

// Assembles the word byte by byte from the top, so p needs no alignment.
uint64_t load_le64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

// Rotates the hash right by 7 bits before XORing in each word, so a word's position affects the
// result as well as its value.
uint64_t rotate_hash(uint64_t h, const uint8_t *data, unsigned words)
{
    for (unsigned i = 0; i < words; i++)
        h = ((h >> 7) | (h << 57)) ^ load_le64(data + 8 * i);
    return h;
}

uint16_t i8254_read()
{
    uint8_t status, low, high;
    int latches = 0;
    do {
        port_io_table.out_byte(I8254_READBACK_COUNTER0, I8254_PORT_MODE);
        // All three bytes are read even when the status is rejected; one left latched would be
        // taken for the next round's status.
        status = port_io_table.in_byte(I8254_PORT_COUNTER0);
        low = port_io_table.in_byte(I8254_PORT_COUNTER0);
        high = port_io_table.in_byte(I8254_PORT_COUNTER0);
    } while ((status & I8254_STATUS_NULL_COUNT) && ++latches < I8254_MAX_LATCHES);
    return static_cast<uint16_t>(high * 256 + low);
}

void say(const char *purpose, const char *text)
{
    if (purpose)
        console_write(text);
}

}  // namespace

// Adding the high half back lets the upper bits of h reach the low bits of the result, which a
// truncated product alone would not do. A caller that takes a remainder relies on this.
uint64_t random_fold(uint64_t h)
{
    const unsigned __int128 product = static_cast<unsigned __int128>(h) * RANDOM_MIX_MULTIPLIER;
    return static_cast<uint64_t>(product) + static_cast<uint64_t>(product >> 64);
}

// Needs current_boot_params to be set already, since the whole page is hashed.
uint64_t draw_random_long(const char *purpose)
{
    uint64_t h = 0;
    h = rotate_hash(h, reinterpret_cast<const uint8_t *>(build_banner), BUILD_BANNER_LENGTH / 8);
    h = rotate_hash(h, reinterpret_cast<const uint8_t *>(current_boot_params),
                    BOOT_PARAMS_SIZE / 8);

    say(purpose, purpose);
    say(purpose, " KASLR using");

    bool have_rdrand_value = false;
    if (cpu_has_feature(X86_FEATURE_RDRAND)) {
        say(purpose, " RDRAND");
        uint64_t value = 0;
        for (int i = 0; i < RDRAND_ATTEMPTS && !have_rdrand_value; i++)
            have_rdrand_value = cpu_rdrand(&value);
        // Ten failed attempts leave h untouched and the flag false, so without a TSC the timer is
        // still read.
        if (have_rdrand_value)
            h ^= value;
    }

    const bool have_tsc = cpu_has_feature(X86_FEATURE_TSC);
    if (have_tsc) {
        say(purpose, " RDTSC");
        h ^= cpu_rdtsc();
    }

    if (!have_rdrand_value && !have_tsc) {
        say(purpose, " i8254");
        h ^= i8254_read();
    }

    h = random_fold(h);
    say(purpose, "...\n");
    return h;
}
