// Sanitising of a boot_params page that a loader filled by copying the image's first sector
// wholesale: such a page carries the image's own bytes (0xff in sentinel_byte) in fields the
// loader never meant to set. Everything outside the ranges below is cleared.
#include "arch/x86/boot/boot_params.h"

#include "arch/x86/boot/compressed/boot_string.h"

boot_params *current_boot_params;

// The ranges hold 64 + 20 + 8 + 16 + 4 * 16 + 32 + 4 + 4 + 3 * 1 + 64 + 1 + 123 + 2560 + 492 + 4
// = 3459 bytes; the other 637 bytes of the page are zeroed.
extern "C" const boot_params_range preserved_boot_ranges[PRESERVED_BOOT_RANGE_COUNT] = {
    {0x000, 64},   {0x040, 20},  {0x058, 8},    {0x060, 16},  {0x080, 16},
    {0x090, 16},   {0x0a0, 16},  {0x0b0, 16},   {0x1c0, 32},  {0x1e0, 4},
    {0x1e4, 4},    {0x1e8, 1},   {0x1e9, 1},    {0x1ea, 1},   {0x290, 64},
    {0x1ec, 1},    {0x1f1, 123}, {0x2d0, 2560}, {0xd00, 492}, {0x13c, 4},
};

// Built up in a scratch page rather than cleared in place so that each range is copied once,
// whatever the layout of the gaps between them.
static uint8_t scrub_scratch[BOOT_PARAMS_SIZE];

extern "C" void scrub_boot_params(boot_params *bp)
{
    if (bp->sentinel_byte == 0)
        return;

    memset(scrub_scratch, 0, sizeof(scrub_scratch));
    uint8_t *page = reinterpret_cast<uint8_t *>(bp);
    for (const boot_params_range &r : preserved_boot_ranges)
        memcpy(scrub_scratch + r.offset, page + r.offset, r.length);
    memcpy(page, scrub_scratch, sizeof(scrub_scratch));
}
