// The random-seed configuration table.
#include "efistub/random_seed.h"

#include "arch/x86/boot/compressed/boot_string.h"
#include "efistub/efi_call.h"
#include "efistub/memory_map.h"
#include "efistub/service_guids.h"
#include "efistub/stub_services.h"
#include "efistub/stub_log.h"

namespace {

constexpr efi_char16 RANDOM_SEED_NAME[] = u"RandomSeed";

efi_status get_rng(void *protocol, const efi_guid *algorithm, uint64_t size, void *out)
{
    if (firmware_is_64bit) {
        auto *p = static_cast<efi_rng64 *>(protocol);
        return p->get_rng(p, algorithm, size, static_cast<uint8_t *>(out));
    }
    auto *p = static_cast<efi_rng32 *>(protocol);
    return efi_call32(p->get_rng, efi32_word(p), efi32_word(algorithm), uint32_t(size),
                      efi32_word(out));
}

} // namespace

efi_status rng_get_bytes(uint64_t size, void *buffer)
{
    void *protocol = nullptr;
    efi_status status = efi_locate_protocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &protocol);
    if (status != EFI_SUCCESS)
        return status;
    return get_rng(protocol, nullptr, size, buffer);
}

efi_status install_random_seed()
{
    void *rng = nullptr;
    efi_status status = efi_locate_protocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &rng);
    const bool have_rng = status == EFI_SUCCESS;

    // Only the size that comes back matters here; it stays 0 without a variable.
    uint64_t var_size = 0;
    efi_get_variable(RANDOM_SEED_NAME, &RANDOM_SEED_TABLE_GUID, nullptr, &var_size, nullptr);
    // The table counts its bytes in 32 bits. A variable too large to be counted there alongside
    // the other sources would make the 32-bit total wrap and the read overrun the allocation:
    // such a variable is left alone.
    if (var_size > RANDOM_SEED_VARIABLE_MAX)
        var_size = 0;
    if (!have_rng && var_size == 0)
        return status;

    // Sizes add in 32 bits, as the table's own size field does.
    uint32_t total = (have_rng ? RANDOM_SEED_FRESH_BYTES : 0) + uint32_t(var_size);
    auto *earlier = static_cast<random_seed_table *>(find_config_table(RANDOM_SEED_TABLE_GUID));
    const bool carry = earlier && earlier->seed_size <= RANDOM_SEED_CARRY_MAX;
    if (carry)
        total += earlier->seed_size;

    void *buffer = nullptr;
    status = efi_allocate_pool(EFI_ACPI_RECLAIM_MEMORY, uint64_t(4) + total, &buffer);
    if (status != EFI_SUCCESS) {
        stub_log("\x01" "4WARNING: Failed to allocate memory for RNG seed.\n");
        if (earlier)
            stub_log("\x01" "4WARNING: Retaining bootloader-supplied seed only");
        return status;
    }
    auto *table = static_cast<random_seed_table *>(buffer);

    uint32_t filled = 0;
    if (have_rng) {
        status = get_rng(rng, &EFI_RNG_ALGORITHM_RAW, RANDOM_SEED_FRESH_BYTES, table->seed);
        if (status == EFI_UNSUPPORTED)
            status = get_rng(rng, nullptr, RANDOM_SEED_FRESH_BYTES, table->seed);
        if (status == EFI_SUCCESS)
            filled = RANDOM_SEED_FRESH_BYTES;
    }

    if (var_size != 0) {
        uint64_t size = var_size;
        uint8_t *area = table->seed + filled;
        status = efi_get_variable(RANDOM_SEED_NAME, &RANDOM_SEED_TABLE_GUID, nullptr, &size,
                                  area);
        if (status == EFI_SUCCESS)
            status = efi_set_variable(RANDOM_SEED_NAME, &RANDOM_SEED_TABLE_GUID, 0, 0, nullptr);
        if (status == EFI_SUCCESS)
            filled += uint32_t(var_size);
        else
            // Bytes that stay in the firmware's store must not be handed on as well.
            memset(area, 0, var_size);
    }

    if (filled != 0) {
        if (carry) {
            memcpy(table->seed + filled, earlier->seed, earlier->seed_size);
            filled += earlier->seed_size;
        }
        table->seed_size = filled;
        status = efi_install_configuration_table(&RANDOM_SEED_TABLE_GUID, table);
        if (status == EFI_SUCCESS) {
            if (carry) {
                memset(earlier->seed, 0, earlier->seed_size);
                efi_free_pool(earlier);
            }
            return EFI_SUCCESS;
        }
    }

    memset(table, 0, uint64_t(4) + total);
    efi_free_pool(table);
    stub_log("\x01" "4WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    if (earlier)
        stub_log("\x01" "4WARNING: Retaining bootloader-supplied seed only");
    return status;
}
