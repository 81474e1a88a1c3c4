// Graphics output set-up: the "video=efifb:" request, the choice of device and mode, and the
// frame-buffer description in display_info.
#pragma once

#include <cstdint>

#include "efistub/efi_types.h"

struct display_info;

enum video_request : uint32_t {
    VIDEO_REQUEST_NONE = 0,
    VIDEO_REQUEST_MODE = 1,
    VIDEO_REQUEST_RESOLUTION = 2,
    VIDEO_REQUEST_AUTO = 3,
    VIDEO_REQUEST_LIST = 4,
};

struct video_option_record {
    uint32_t request;
    union {
        uint32_t mode;  // request 1
        uint32_t width; // request 2
    };
    uint32_t height;
    int32_t format; // PixelFormat wanted, -1 for any
    uint8_t depth;  // bits per pixel wanted, 0 for any
};

extern video_option_record video_option;

// Best-mode record of the "auto" walk.
struct gop_best_mode {
    uint32_t mode;
    uint32_t area;
    uint8_t depth;
};

using gop_match_fn = bool (*)(const efi_graphics_output_mode_info *info, uint32_t mode,
                              void *context);

// Parses the text after "efifb:" into video_option; invalid items are skipped silently.
void parse_video_option(const char *text);

// Chooses a device and mode and describes the frame buffer in display (zeroed by the caller).
efi_status setup_graphics_output(display_info *display);

// Waits for a key or the time-out (EFI_TIMEOUT).
efi_status wait_key_or_timeout(uint64_t microseconds, efi_input_key *key);

// The first mode for which match is true, or context's low 32 bits.
uint32_t gop_pick_mode(void *gop, gop_match_fn match, void *context);
bool gop_match_resolution(const efi_graphics_output_mode_info *info, uint32_t mode,
                          void *context);
bool gop_match_largest(const efi_graphics_output_mode_info *info, uint32_t mode, void *context);
bool gop_list_mode(const efi_graphics_output_mode_info *info, uint32_t mode, void *context);

uint8_t gop_pixel_depth(uint32_t pixel_format, uint32_t red, uint32_t green, uint32_t blue,
                        uint32_t reserved);
void gop_mask_layout(uint32_t mask, uint8_t *position, uint8_t *size);
bool has_prefix(const char *text, const char *prefix);
