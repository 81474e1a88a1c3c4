// Graphics output set-up.
#include "efistub/gop_setup.h"

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/compressed/number_parse.h"
#include "efistub/efi_call.h"
#include "efistub/efi_call_extra.h"
#include "efistub/service_guids.h"
#include "efistub/stub_services.h"
#include "efistub/stub_log.h"

// Picks a graphics output device, switches its mode if asked to, and describes the resulting frame
// buffer in a display_info. parse_video_option turns the option text into this shared record, so
// it has to run before setup_graphics_output for a request to count. setup_graphics_output then
// chooses a device, chooses and sets a mode, and fills the display_info from a fresh read of the
// device. Mode searches go through gop_pick_mode, which offers each mode it can query to a match
// callback until one accepts. Small helpers hide whether the firmware is 32-bit or 64-bit.
video_option_record video_option;

namespace {

// Relies on the order of the pixel format values: the RGB, BGR and bit mask formats come first,
// and the blt-only format, which has no linear frame buffer, comes after them.
constexpr uint32_t PIXEL_FORMAT_USABLE_MAX = EFI_PIXEL_BIT_MASK;
constexpr uint64_t LIST_KEY_WAIT_US = 10000000; // 10 s

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Checked after every value, so that "mode=3x" is refused instead of being read as mode 3.
bool item_ends(const char *p) { return *p == 0 || *p == ','; }
bool usable(uint32_t pixel_format) { return pixel_format <= PIXEL_FORMAT_USABLE_MAX; }

// "mode=<number>", number in automatic base.
bool parse_mode_item(const char *&p)
{
    if (!has_prefix(p, "mode="))
        return false;
    char *end;
    uint64_t n = parse_unsigned(p + 5, &end, 0);
    if (!item_ends(end))
        return false;
    video_option.request = VIDEO_REQUEST_MODE;
    video_option.mode = uint32_t(n);
    // The caller's position moves only on success; a refused item leaves it in place for the next
    // parser to try.
    p = end;
    return true;
}

// "<width>x<height>" with an optional "-rgb", "-bgr" or "-<depth>".
bool parse_resolution_item(const char *&p)
{
    if (!is_digit(*p))
        return false;
    char *end;
    uint32_t width = uint32_t(parse_unsigned(p, &end, 10));
    if (end[0] != 'x' || !is_digit(end[1]))
        return false;
    uint32_t height = uint32_t(parse_unsigned(end + 1, &end, 10));
    // -1 and 0 stand for "no preference"; gop_match_resolution skips the format or depth test when
    // it finds them.
    int32_t format = -1;
    uint8_t depth = 0;
    if (*end == '-') {
        if (has_prefix(end + 1, "rgb")) {
            format = EFI_PIXEL_RGB_RESERVED_8BIT;
            // Steps over the dash and the three letters.
            end += 4;
        } else if (has_prefix(end + 1, "bgr")) {
            format = EFI_PIXEL_BGR_RESERVED_8BIT;
            end += 4;
        } else if (is_digit(end[1])) {
            depth = uint8_t(parse_unsigned(end + 1, &end, 10));
        } else {
            return false;
        }
    }
    if (!item_ends(end))
        return false;
    // Stored only after the whole item has been accepted, so a malformed one leaves an earlier
    // request intact. "1024x768-32" gives width 1024, height 768, format -1 and depth 32.
    video_option.request = VIDEO_REQUEST_RESOLUTION;
    video_option.width = width;
    video_option.height = height;
    video_option.format = format;
    video_option.depth = depth;
    p = end;
    return true;
}

bool parse_word_item(const char *&p, const char *word, uint32_t request)
{
    size_t n = strlen(word);
    // The prefix test comes first, so p + n is read only when the text is at least that long. The
    // end test refuses longer words such as "automatic".
    if (!has_prefix(p, word) || !item_ends(p + n))
        return false;
    video_option.request = request;
    p += n;
    return true;
}

// ---- The device's protocol, in either width ------------------------------------------------

struct gop_view {
    // A count, so valid mode numbers run from 0 to max_mode - 1.
    uint32_t max_mode;
    uint32_t mode;
    // Points at the firmware's own structure, not a copy; read the device again after a mode
    // change.
    const efi_graphics_output_mode_info *info;
    uint64_t frame_buffer_base;
};

gop_view read_gop(void *gop)
{
    if (firmware_is_64bit) {
        const efi_graphics_output_mode64 *m = static_cast<efi_graphics_output64 *>(gop)->mode;
        return {m->max_mode, m->mode, m->info, m->frame_buffer_base};
    }
    const uint32_t mode = static_cast<efi_graphics_output32 *>(gop)->mode;
    // 32-bit firmware stores its pointers as 32-bit words, which have to be widened one level at a
    // time. The mode information holds no pointers, so one structure serves both widths.
    const auto *m = efi32_as<efi_graphics_output_mode32>(mode);
    return {m->max_mode, m->mode, efi32_as<efi_graphics_output_mode_info>(m->info),
            m->frame_buffer_base};
}

efi_status query_mode(void *gop, uint32_t mode, efi_graphics_output_mode_info **info)
{
    *info = nullptr;
    if (firmware_is_64bit) {
        auto *g = static_cast<efi_graphics_output64 *>(gop);
        uint64_t size = 0;
        return g->query_mode(g, mode, &size, info);
    }
    auto *g = static_cast<efi_graphics_output32 *>(gop);
    // The firmware writes 32-bit values here, so the size and the pointer go through locals of
    // that width and the pointer is widened after the call.
    uint32_t size = 0, info32 = 0;
    efi_status s = efi_call32(g->query_mode, efi32_word(g), mode, efi32_word(&size),
                              efi32_word(&info32));
    *info = info32 ? efi32_as<efi_graphics_output_mode_info>(info32) : nullptr;
    return s;
}

efi_status set_mode(void *gop, uint32_t mode)
{
    if (firmware_is_64bit) {
        auto *g = static_cast<efi_graphics_output64 *>(gop);
        return g->set_mode(g, mode);
    }
    auto *g = static_cast<efi_graphics_output32 *>(gop);
    return efi_call32(g->set_mode, efi32_word(g), mode);
}

void free_info(efi_graphics_output_mode_info *info)
{
    // query_mode leaves a null pointer when the firmware returned no buffer, so callers can
    // release the result without looking at the status.
    if (info)
        efi_free_pool(info);
}

// The first usable device, preferring one that is also a console-out device.
void *choose_device(const void *handles, uint64_t count)
{
    void *first = nullptr;
    for (uint64_t i = 0; i < count; i++) {
        efi_handle handle = efi_handle_at(handles, i);
        void *gop = nullptr;
        if (efi_handle_protocol(handle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop) != EFI_SUCCESS)
            continue;
        // A device is judged by its current mode only.
        if (!usable(read_gop(gop).info->pixel_format))
            continue;
        void *console = nullptr;
        // Only the presence of this protocol matters; the interface it returns is not used.
        if (efi_handle_protocol(handle, &EFI_CONSOLE_OUT_DEVICE_GUID, &console) == EFI_SUCCESS)
            return gop;
        // Remembers the earliest usable device as the fallback while the search for a console
        // device goes on.
        if (!first)
            first = gop;
    }
    return first;
}

// Every refusal returns the current mode, which choose_and_set_mode takes as "nothing to set".
uint32_t choose_requested_mode(void *gop, uint32_t cur, uint32_t max_mode)
{
    uint32_t mode = video_option.mode;
    if (mode == cur)
        return cur;
    if (mode >= max_mode) {
        // The literal is split because the hex escape would otherwise take in the 3 and the E that
        // follow as further digits.
        stub_log("\x01" "3ERROR: Requested mode is invalid\n");
        return cur;
    }
    efi_graphics_output_mode_info *info;
    efi_status status = query_mode(gop, mode, &info);
    uint32_t chosen = cur;
    if (status != EFI_SUCCESS)
        stub_log("\x01" "3ERROR: Couldn't get mode information\n");
    else if (!usable(info->pixel_format))
        stub_log("\x01" "3ERROR: Invalid PixelFormat\n");
    else
        chosen = mode;
    free_info(info);
    return chosen;
}

void list_modes(void *gop, uint32_t cur, uint32_t max_mode)
{
    stub_log("Available graphics modes are 0-%u\n", max_mode - 1);
    stub_write_utf8("  * = current mode\n  - = unusable mode\n");
    // gop_list_mode never accepts a mode, so the walk prints each one that can be queried. The
    // current mode number travels inside the context pointer, and the result is not needed.
    gop_pick_mode(gop, gop_list_mode, reinterpret_cast<void *>(uintptr_t(cur)));
    stub_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    efi_input_key key;
    efi_status status = wait_key_or_timeout(LIST_KEY_WAIT_US, &key);
    // A timeout is a normal end of the wait. Other failures, such as a missing console input, fall
    // back to a plain stall so that the list stays on screen just as long.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        stub_log("\x01" "3ERROR: Unable to read key, continuing in 10 seconds\n");
        efi_stall(LIST_KEY_WAIT_US);
    }
}

void choose_and_set_mode(void *gop)
{
    const gop_view view = read_gop(gop);
    const uint32_t cur = view.mode;
    uint32_t chosen = cur;
    switch (video_option.request) {
    case VIDEO_REQUEST_MODE:
        chosen = choose_requested_mode(gop, cur, view.max_mode);
        break;
    case VIDEO_REQUEST_RESOLUTION:
        // The current mode is tried first, so a mode that already fits is kept even if a
        // lower-numbered one fits too. When nothing matches, gop_pick_mode hands back cur from the
        // context and the mode stays.
        if (!gop_match_resolution(view.info, cur, nullptr))
            chosen = gop_pick_mode(gop, gop_match_resolution,
                                   reinterpret_cast<void *>(uintptr_t(cur)));
        break;
    case VIDEO_REQUEST_AUTO: {
        gop_best_mode best = {};
        // The answer arrives through best. The return value is ignored, since here it would be the
        // truncated address of best.
        gop_pick_mode(gop, gop_match_largest, &best);
        chosen = best.mode;
        break;
    }
    case VIDEO_REQUEST_LIST:
        list_modes(gop, cur, view.max_mode);
        break;
    default:
        return;
    }
    // The list request leaves chosen at cur, so nothing is set for it. A failed switch is only
    // logged; fill_display_info then describes whatever mode the device reports.
    if (chosen != cur && set_mode(gop, chosen) != EFI_SUCCESS)
        stub_log("\x01" "3ERROR: Failed to set requested mode\n");
}

void fill_display_info(display_info *d, void *gop)
{
    // Read anew, because choose_and_set_mode may have changed the mode and with it the frame
    // buffer.
    const gop_view view = read_gop(gop);
    const efi_graphics_output_mode_info *info = view.info;

    d->video_type = VIDEO_TYPE_EFI_FB;
    d->fb_width = uint16_t(info->horizontal_resolution);
    d->fb_height = uint16_t(info->vertical_resolution);
    d->fb_base_low = uint32_t(view.frame_buffer_base);
    d->fb_base_high = uint32_t(view.frame_buffer_base >> 32);
    if (d->fb_base_high != 0)
        d->fb_capabilities |= FB_CAPABILITY_64BIT_BASE;
    d->fb_pages = 1;

    uint32_t depth, line_length;
    if (info->pixel_format == EFI_PIXEL_BIT_MASK) {
        const efi_pixel_bitmask &m = info->pixel_information;
        uint8_t pos, size;
        gop_mask_layout(m.red_mask, &pos, &size);
        d->red_field_position = pos;
        d->red_mask_size = size;
        gop_mask_layout(m.green_mask, &pos, &size);
        d->green_field_position = pos;
        d->green_mask_size = size;
        gop_mask_layout(m.blue_mask, &pos, &size);
        d->blue_field_position = pos;
        d->blue_mask_size = size;
        gop_mask_layout(m.reserved_mask, &pos, &size);
        d->reserved_field_position = pos;
        d->reserved_mask_size = size;
        // The depth is the sum of the four field sizes: 5, 6, 5 and no reserved bits give 16, and
        // 1024 pixels per scan line then take 16 * 1024 / 8 = 2048 bytes.
        depth = d->red_mask_size + d->green_mask_size + d->blue_mask_size + d->reserved_mask_size;
        line_length = (depth * info->pixels_per_scan_line) >> 3;
    } else {
        const bool rgb = info->pixel_format == EFI_PIXEL_RGB_RESERVED_8BIT;
        // Positions are bit offsets in a 32-bit pixel: RGB has red in the lowest byte and blue at
        // bit 16, BGR the reverse.
        d->red_field_position = rgb ? 0 : 16;
        d->green_field_position = 8;
        d->blue_field_position = rgb ? 16 : 0;
        d->reserved_field_position = 24;
        d->red_mask_size = d->green_mask_size = d->blue_mask_size = d->reserved_mask_size = 8;
        depth = 32;
        // Uses the scan line's pixels, not the visible width, since lines may be padded: 1366
        // visible pixels in a line of 1376 take 5504 bytes.
        line_length = 4 * info->pixels_per_scan_line;
    }
    d->fb_line_length = uint16_t(line_length);
    d->fb_depth = uint16_t(depth);
    d->fb_size = uint32_t(d->fb_line_length) * d->fb_height;
    d->fb_capabilities |= FB_CAPABILITY_EFI_FB;
}

const char *format_text(uint32_t pixel_format)
{
    switch (pixel_format) {
    case EFI_PIXEL_RGB_RESERVED_8BIT: return "rgb";
    case EFI_PIXEL_BGR_RESERVED_8BIT: return "bgr";
    // Empty because gop_list_mode prints the depth in this place for bit mask modes.
    case EFI_PIXEL_BIT_MASK: return "";
    case EFI_PIXEL_BLT_ONLY: return "blt";
    default: return "xxx";
    }
}

} // namespace

bool has_prefix(const char *text, const char *prefix)
{
    // A text shorter than the prefix differs at its terminator, so the comparison does not run
    // past its end.
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

void parse_video_option(const char *text)
{
    const char *p = text;
    while (*p) {
        // The first parser to accept moves p to the end of its item. Later items win:
        // "foo,mode=3,list" skips foo, stores mode 3, then replaces the request with the list.
        if (parse_mode_item(p) || parse_resolution_item(p) ||
            parse_word_item(p, "auto", VIDEO_REQUEST_AUTO) ||
            parse_word_item(p, "list", VIDEO_REQUEST_LIST)) {
            if (*p == ',')
                p++;
            continue;
        }
        // Anything else is skipped up to and including the next comma.
        while (*p && *p != ',')
            p++;
        if (*p == ',')
            p++;
    }
}

void gop_mask_layout(uint32_t mask, uint8_t *position, uint8_t *size)
{
    // Handled apart because the bit-counting builtins are undefined for zero.
    if (mask == 0) {
        *position = 0;
        *size = 0;
        return;
    }
    // The field spans the lowest to the highest set bit, holes included: 0xf800 has low 11 and
    // high 15, giving position 11 and size 5.
    const unsigned low = unsigned(__builtin_ctz(mask));
    const unsigned high = 31 - unsigned(__builtin_clz(mask));
    *position = uint8_t(low);
    *size = uint8_t(high + 1 - low);
}

uint8_t gop_pixel_depth(uint32_t pixel_format, uint32_t red, uint32_t green, uint32_t blue,
                        uint32_t reserved)
{
    if (pixel_format != EFI_PIXEL_BIT_MASK)
        return 32;
    uint8_t position, size;
    // Measures the span of all masks together: 0xf800, 0x07e0 and 0x001f join to 0xffff, so 16. A
    // gap between fields counts here, unlike in the sum fill_display_info makes.
    gop_mask_layout(red | green | blue | reserved, &position, &size);
    return size;
}

namespace {
uint8_t info_depth(const efi_graphics_output_mode_info *info)
{
    const efi_pixel_bitmask &m = info->pixel_information;
    return gop_pixel_depth(info->pixel_format, m.red_mask, m.green_mask, m.blue_mask,
                           m.reserved_mask);
}
} // namespace

bool gop_match_resolution(const efi_graphics_output_mode_info *info, uint32_t, void *)
{
    return usable(info->pixel_format) &&
           info->horizontal_resolution == video_option.width &&
           info->vertical_resolution == video_option.height &&
           (video_option.format < 0 || uint32_t(video_option.format) == info->pixel_format) &&
           (video_option.depth == 0 || video_option.depth == info_depth(info));
}

bool gop_match_largest(const efi_graphics_output_mode_info *info, uint32_t mode, void *context)
{
    if (!usable(info->pixel_format))
        return false;
    auto *best = static_cast<gop_best_mode *>(context);
    const uint32_t area = info->horizontal_resolution * info->vertical_resolution;
    const uint8_t depth = info_depth(info);
    // Area decides first and depth breaks ties; strict comparisons keep the lowest-numbered of
    // equal modes. 1920x1080 (2073600 pixels) beats 1280x1024 (1310720) at any depth.
    if (area > best->area || (area == best->area && depth > best->depth))
        *best = {mode, area, depth};
    // Never accepts, so that gop_pick_mode goes on to the last mode.
    return false;
}

bool gop_list_mode(const efi_graphics_output_mode_info *info, uint32_t mode, void *context)
{
    const uint32_t cur = uint32_t(uintptr_t(context));
    const uint32_t format = info->pixel_format;
    // Zero for the named formats: under printf rules, a precision of 0 prints nothing for the
    // value 0, so the line ends in "rgb" or "bgr" alone.
    const unsigned depth = format == EFI_PIXEL_BIT_MASK ? info_depth(info) : 0;
    stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == cur ? '*' : ' ',
             usable(format) ? ' ' : '-', info->horizontal_resolution,
             info->vertical_resolution, format_text(format), depth);
    return false;
}

uint32_t gop_pick_mode(void *gop, gop_match_fn match, void *context)
{
    const uint32_t max_mode = read_gop(gop).max_mode;
    for (uint32_t n = 0; n < max_mode; n++) {
        efi_graphics_output_mode_info *info;
        if (query_mode(gop, n, &info) != EFI_SUCCESS) {
            free_info(info);
            continue;
        }
        const bool hit = match(info, n, context);
        // The information is released right after the callback, which must therefore copy what it
        // wants to keep.
        free_info(info);
        if (hit)
            return n;
    }
    // With no match the context itself is returned as a number, so a caller that uses the result
    // has to pass its fallback mode there.
    return uint32_t(uintptr_t(context));
}

efi_status wait_key_or_timeout(uint64_t microseconds, efi_input_key *key)
{
    void *con_in;
    efi_event wait_for_key;
    if (firmware_is_64bit) {
        efi_simple_text_input64 *in = efi_st64()->con_in;
        con_in = in;
        wait_for_key = in ? in->wait_for_key : nullptr;
    } else {
        uint32_t in32 = efi_st32()->con_in;
        con_in = in32 ? efi32_ptr(in32) : nullptr;
        wait_for_key = in32 ? reinterpret_cast<efi_event>(uintptr_t(
                                  efi32_as<efi_simple_text_input32>(in32)->wait_for_key))
                            : nullptr;
    }
    if (!con_in)
        return EFI_UNSUPPORTED;

    efi_event timer = nullptr;
    efi_status status = efi_create_event(EFI_EVT_TIMER, 0, &timer);
    if (status != EFI_SUCCESS)
        return status;
    // The trigger time counts 100 ns units.
    status = efi_set_timer(timer, EFI_TIMER_RELATIVE, microseconds * 10);
    // From here on the timer event exists and has to be closed on every way out.
    if (status != EFI_SUCCESS) {
        efi_close_event(timer);
        return status;
    }

    // The order fixes the meaning of index: 0 is a key press, 1 the timer.
    const efi_event events[2] = {wait_for_key, timer};
    uint64_t index = 0;
    status = efi_wait_for_event(2, events, &index);
    if (status == EFI_SUCCESS) {
        if (index == 0) {
            if (firmware_is_64bit) {
                auto *in = static_cast<efi_simple_text_input64 *>(con_in);
                status = in->read_key_stroke(in, key);
            } else {
                auto *in = static_cast<efi_simple_text_input32 *>(con_in);
                status = efi_call32(in->read_key_stroke, efi32_word(in), efi32_word(key));
            }
        } else {
            status = EFI_TIMEOUT;
        }
    }
    efi_close_event(timer);
    return status;
}

efi_status setup_graphics_output(display_info *display)
{
    uint64_t count = 0;
    void *handles = nullptr;
    efi_status status = efi_locate_handle_buffer(
        EFI_BY_PROTOCOL, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &count, &handles);
    if (status != EFI_SUCCESS)
        return status;

    void *gop = choose_device(handles, count);
    // On this path, as on a failed lookup, the display_info is left untouched.
    if (!gop) {
        efi_free_pool(handles);
        return EFI_NOT_FOUND;
    }
    choose_and_set_mode(gop);
    fill_display_info(display, gop);
    efi_free_pool(handles);
    return EFI_SUCCESS;
}
