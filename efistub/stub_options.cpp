// Stub options and the command line made from the load options.
#include "efistub/stub_options.h"

#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/phys_mem.h"
#include "arch/x86/boot/compressed/cmdline_tokens.h"
#include "efistub/efi_call.h"
#include "efistub/gop_setup.h"
#include "efistub/measure.h"
#include "efistub/stub_log.h"
#include "efistub/vsnprintf.h"

// Turns the image's load options into a UTF-8 command line and sets the stub's option globals from
// such a line. One path runs from the raw options through load_option_fixup, which steps over a
// boot descriptor, to measure_cmdline, which sizes the result, and then to the conversion into a
// pool buffer. The other path splits a copy of a command line into tokens and hands each to
// apply_option. The globals hold their start values until parse_stub_options has run, so code that
// depends on an option must come after it.
uint8_t stub_opt_nokaslr;
uint8_t stub_opt_noinitrd;
uint8_t stub_opt_no5lvl;
uint8_t stub_opt_nochunk;
uint8_t stub_opt_disable_pci_dma;
int32_t stub_opt_mem_encrypt;

namespace {

// Cleared by every "efi" option with a value; nothing sets it.
uint8_t stub_opt_nosoftreserve;

uint8_t warned_descriptor;
uint8_t warned_workaround;

constexpr uint32_t LOAD_OPTION_KNOWN_ATTRIBUTES = 0x00001f09;
// stub_log prints levels below the threshold, so 4 leaves levels 0 to 3 and 10 lets through all of
// 0 to 7.
constexpr int QUIET_THRESHOLD = 4;
constexpr int DEBUG_THRESHOLD = 10;

// Assembles little-endian values byte by byte, so p needs no alignment.
inline uint16_t read_u16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t read_u32(const uint8_t *p)
{
    // Each byte is widened before its shift; p[3] << 24 as a plain int could run into the sign
    // bit.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Options apply in command-line order, so a later one overrides an earlier one: "quiet efi=debug"
// ends with threshold 10, the reverse order with 4. Unknown names, and options lacking a value
// they need, change nothing.
void apply_option(const char *name, const char *value)
{
    if (!strcmp(name, "nokaslr")) {
        stub_opt_nokaslr = 1;
    } else if (!strcmp(name, "quiet")) {
        stub_log_threshold = QUIET_THRESHOLD;
    } else if (!strcmp(name, "noinitrd")) {
        stub_opt_noinitrd = 1;
    } else if (!strcmp(name, "no5lvl")) {
        stub_opt_no5lvl = 1;
    } else if (!strcmp(name, "mem_encrypt") && value) {
        if (option_list_has(value, "on"))
            stub_opt_mem_encrypt = 1;
        else if (option_list_has(value, "off"))
            stub_opt_mem_encrypt = -1;
    } else if (!strcmp(name, "efi") && value) {
        // Assigned rather than only set: in "efi=nochunk efi=debug" the second list puts it back
        // to 0.
        stub_opt_nochunk = option_list_has(value, "nochunk");
        stub_opt_nosoftreserve = 0;
        if (option_list_has(value, "disable_early_pci_dma"))
            stub_opt_disable_pci_dma = 1;
        // Tested after the enabling word, so a list holding both words ends at 0.
        if (option_list_has(value, "no_disable_early_pci_dma"))
            stub_opt_disable_pci_dma = 0;
        if (option_list_has(value, "debug"))
            stub_log_threshold = DEBUG_THRESHOLD;
    } else if (!strcmp(name, "video") && value && !strncmp(value, "efifb:", 6)) {
        parse_video_option(value + 6);
    }
}

// Length of the UTF-8 command line for count units of options: ends at a NUL or newline unit,
// and beyond 2047 bytes falls back to the last unquoted white space (logging the cut).
uint64_t measure_cmdline(const char16_t *options, uint64_t count)
{
    uint64_t bytes = 0, cut = 0;
    // White space inside double quotes is no cut point, so truncation does not split a quoted
    // value.
    bool in_quotes = false;
    for (uint64_t i = 0; i < count; i++) {
        uint32_t u = options[i];
        if (u == 0 || u == '\n')
            break;
        if (u < 0x80) {
            if (u == '"')
                in_quotes = !in_quotes;
            else if (!in_quotes && char_is_space(char(u)))
                cut = bytes;
            bytes += 1;
        } else if (u < 0x800) {
            bytes += 2;
        } else if (u >= 0xd800 && u <= 0xdbff) {
            // A high surrogate in the last unit has no partner to read; it is dropped and the line
            // ends before it.
            if (i + 1 == count)
                break;
            if (options[i + 1] >= 0xdc00 && options[i + 1] <= 0xdfff) {
                // A pair takes two units and gives four bytes, hence the extra step of i.
                bytes += 4;
                i++;
            } else {
                bytes += 3;
            }
        } else {
            bytes += 3;
        }
        // Checked after each character. A space as byte 2048 has just set cut to 2047, so the full
        // 2047 bytes before it are kept; with no unquoted white space at all, cut is still 0 and
        // the line becomes empty.
        if (bytes > STUB_CMDLINE_MAX) {
            stub_log("\x01" "3ERROR: Command line is too long: truncated to %d bytes\n", int(cut));
            return cut;
        }
    }
    return bytes;
}

} // namespace

efi_status parse_stub_options(const char *cmdline)
{
    if (!cmdline)
        return EFI_SUCCESS;
    // Bounds the scan as well as the copy: at most 2047 bytes of cmdline are looked at, and a
    // longer line is cut there even in mid-token.
    size_t n = strnlen(cmdline, STUB_CMDLINE_MAX);
    void *copy = nullptr;
    efi_status status = efi_allocate_pool(EFI_LOADER_DATA, n + 1, &copy);
    if (status != EFI_SUCCESS)
        return status;
    char *buf = static_cast<char *>(copy);
    memcpy(buf, cmdline, n);
    buf[n] = 0;

    char *rest = skip_whitespace(buf);
    while (*rest) {
        char *name, *value;
        rest = split_next_token(rest, &name, &value);
        // A bare "--" ends the stub's options; tokens after it are not applied.
        if (!value && !strcmp(name, "--"))
            break;
        apply_option(name, value);
    }
    efi_free_pool(copy);
    return EFI_SUCCESS;
}

// Checks the whole descriptor layout before writing to either argument, so each early return
// leaves the caller's pair as it was. pos never exceeds len, which keeps the unsigned len - pos
// from wrapping.
void load_option_fixup(const void **options, uint32_t *size)
{
    const uint8_t *buf = static_cast<const uint8_t *>(*options);
    uint64_t len = *size;
    if (!buf || len < 6)
        return;
    // Plain text normally fails here: "ro" in UTF-16 reads as 0x006f0072, which has bits outside
    // the mask.
    if (read_u32(buf) & ~LOAD_OPTION_KNOWN_ATTRIBUTES)
        return;
    uint16_t path_list_length = read_u16(buf + 4);

    // The description: UTF-16 units up to and including its NUL, all inside the buffer.
    uint64_t pos = 6;
    for (;;) {
        if (len - pos < 2)
            return;
        uint16_t unit = read_u16(buf + pos);
        pos += 2;
        if (unit == 0)
            break;
    }
    uint64_t description_end = pos;

    // The device path list, up to and including its end node.
    for (;;) {
        if (len - pos < 4)
            return;
        uint8_t type = buf[pos] & 0x7f;
        uint8_t sub_type = buf[pos + 1];
        // The length counts the node's own 4-byte header. A smaller value is refused, since 0
        // would keep the loop on the same node for ever.
        uint16_t node_length = read_u16(buf + pos + 2);
        if (node_length < 4 || node_length > len - pos)
            return;
        pos += node_length;
        if (type == EFI_DEVICE_PATH_END_TYPE && sub_type == EFI_DEVICE_PATH_END_ENTIRE)
            break;
    }
    // The walked nodes must fill exactly the stated length. With a two-letter description,
    // description_end is 6 + 6 = 12; a lone 4-byte end node brings pos to 16, so path_list_length
    // must be 4.
    if (pos != description_end + path_list_length)
        return;

    if (!warned_descriptor) {
        warned_descriptor = 1;
        stub_log("\x01" "4WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    }
    if (!warned_workaround) {
        warned_workaround = 1;
        stub_log("\x01" "4WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
    }
    *options = pos < len ? buf + pos : nullptr;
    *size = uint32_t(len - pos);
}

// The caller owns the returned pool buffer. Empty options still give a buffer, holding just the
// NUL, so null means only that an allocation failed.
char *load_options_to_cmdline(void *loaded_image)
{
    const void *options;
    uint32_t size;
    if (firmware_is_64bit) {
        auto *li = static_cast<efi_loaded_image64 *>(loaded_image);
        options = li->load_options;
        size = li->load_options_size;
    } else {
        auto *li = static_cast<efi_loaded_image32 *>(loaded_image);
        options = li->load_options ? efi32_ptr(li->load_options) : nullptr;
        size = li->load_options_size;
    }

    // The raw options are measured, before any repair.
    if (size != 0)
        measure_tagged_data(ptr_to_phys(options), size, MEASURE_EVENT_LOAD_OPTIONS);

    load_option_fixup(&options, &size);

    // A descriptor's optional data follows device path nodes of any length, so it may start at
    // an odd address; the conversion reads whole UTF-16 units, so it reads an aligned copy then.
    void *aligned = nullptr;
    if (options && (uintptr_t(options) & 1)) {
        if (efi_allocate_pool(EFI_LOADER_DATA, size, &aligned) != EFI_SUCCESS)
            return nullptr;
        memcpy(aligned, options, size);
        options = aligned;
    }

    const char16_t *units = static_cast<const char16_t *>(options);
    // size counts bytes, so halving it gives units and ignores an odd last byte.
    uint64_t length = units ? measure_cmdline(units, size / 2) : 0;

    void *buf = nullptr;
    char *cmdline = nullptr;
    if (efi_allocate_pool(EFI_LOADER_DATA, length + 1, &buf) == EFI_SUCCESS) {
        cmdline = static_cast<char *>(buf);
        // The precision of %ls limits output bytes, not units, so the length measured above is the
        // right bound, and with 0 no unit is read from a null pointer.
        snprintf(cmdline, length + 1, "%.*ls", int(length), units);
    }
    // Reached whether or not the allocation above succeeded, so the aligned copy is released on
    // both paths.
    if (aligned)
        efi_free_pool(aligned);
    return cmdline;
}

int soft_reserve_allowed() { return !stub_opt_nosoftreserve; }
