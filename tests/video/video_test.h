// Fixture of the video tests: the setup's fakes, plus a video BIOS that behaves like a PC
// display adapter (CGA, EGA or VGA, optionally with a VESA BIOS Extension), a keyboard fed
// from a queue of keys, and a real-time clock whose seconds move on every few reads.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "arch/x86/boot/video.h"
#include "tests/setup/setup_test.h"

// One mode of the fake VESA BIOS.
struct fake_vbe_mode {
    uint16_t number;
    uint16_t attributes;
    uint16_t width;
    uint16_t height;
    uint8_t planes;
    uint8_t bits_per_pixel;
    uint8_t memory_model;
    bool refused = false;  // AX = 4F01h fails for it
};

// Attribute values of the published VBE standard.
inline constexpr uint16_t VBE_TEXT_ATTRS = 0x0f;          // supported, TTY, colour, text
inline constexpr uint16_t VBE_LFB_ATTRS = 0x9b;           // ... graphics, linear frame buffer
inline constexpr uint16_t VBE_BANKED_ATTRS = 0x1b;        // graphics without a linear buffer

class VideoTest : public SetupTest {
protected:
    enum class adapter { cga, ega, vga };

    // The machine, as a test sets it before calling the code.
    adapter kind = adapter::vga;
    uint8_t bios_mode = 3;             // the current BIOS mode
    uint8_t video_page = 0;
    uint16_t cursor_position = 0x1705; // DH row 23, DL column 5
    uint16_t cursor_shape = 0x0607;
    std::vector<uint8_t> bios_modes_taken;  // BIOS modes beyond 3 and 7 that the BIOS sets
    bool vbe = false;
    uint16_t vbe_version = 0x0300;
    uint32_t vbe_capabilities = 0;
    bool vbe_dac_switch_ok = true;
    uint8_t vbe_dac_width = 8;  // BH of a successful AX = 4F08h
    bool vbe_pm_interface = true;  // AX = 4F0Ah answers
    std::vector<fake_vbe_mode> vbe_modes;
    uint16_t vbe_mode_list_segment = 0xc000;  // the list lives in the video ROM
    // When false the BIOS's list has no end marker: the rest of its segment repeats a number
    // beyond the VESA range.
    bool vbe_list_terminated = true;
    bool ddc = true;
    // Keys the user types: each prompt flushes the keyboard first, so these arrive only once
    // the prompt waits for a key (after its first clock read). Keys already waiting when a
    // prompt starts go in keys_waiting.
    std::deque<uint8_t> keys;
    std::deque<uint8_t> keys_waiting;
    unsigned rtc_reads_per_second = 3;

    // What happened.
    unsigned rtc_reads = 0;
    uint8_t font_lines = 16;      // character height after the last font load
    uint16_t scan_lines = 400;
    size_t prompts_seen = 0;
    unsigned rtc_reads_at_prompt = 0;

    void SetUp() override;

    void install_video_bios();
    void set_bda(uint16_t columns, uint8_t rows, uint16_t font);
    // Text cells of the screen at 0xb8000 (or 0xb0000 for mode 7).
    uint16_t text_cell(unsigned index) const;
    void set_text_cell(unsigned index, uint16_t value);
    // Calls of INT 10h with one AX value, in order.
    std::vector<bios_regs> video_calls(uint16_t ax) const;
    // INT 10h AH = 0 calls, as the list of modes set.
    std::vector<uint8_t> modes_set() const;
    // The screen output (teletype) so far.
    const std::string& screen() const { return fake_bios.screen; }
    void type(const std::string& text) { keys.insert(keys.end(), text.begin(), text.end()); }
};
