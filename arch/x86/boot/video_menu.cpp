// The video mode menu: a prompt with a 30-second time-out, the list of every card's modes,
// and a typed mode number (a menu position, a mode number or a geometry).
#include "arch/x86/boot/setup_console.h"
#include "arch/x86/boot/video.h"

namespace {

constexpr uint8_t BIOS_KEYBOARD = 0x16;
constexpr uint8_t BIOS_CLOCK = 0x1a;
constexpr uint8_t KEY_READ = 0x00;
constexpr uint8_t KEY_STATUS = 0x01;
constexpr uint8_t RTC_READ_TIME = 0x02;

// The prompt gives up after this many changes of the RTC seconds (about as many seconds).
constexpr unsigned PROMPT_SECONDS = 30;
// Above this many listed modes the list takes three per line.
constexpr uint32_t ONE_PER_LINE_MAX = 19;
constexpr unsigned MODE_ENTRY_MAX = 4;

constexpr uint8_t KEY_BELL = 7;
constexpr uint8_t KEY_BACKSPACE = 8;
constexpr uint8_t KEY_ENTER = '\r';

uint8_t keyboard_call(uint8_t ah, bios_regs* r)
{
    init_bios_regs(r);
    r->set_ah(ah);
    bios_call(BIOS_KEYBOARD, r, r);
    return r->al();
}

bool is_alphanumeric(uint8_t c)
{
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

}  // namespace

int key_waiting()
{
    bios_regs r;
    keyboard_call(KEY_STATUS, &r);
    return !r.zero();
}

uint8_t read_key()
{
    bios_regs r;
    return keyboard_call(KEY_READ, &r);
}

void flush_keys()
{
    while (key_waiting())
        read_key();
}

uint8_t rtc_seconds()
{
    bios_regs r;
    init_bios_regs(&r);
    r.set_ah(RTC_READ_TIME);
    bios_call(BIOS_CLOCK, &r, &r);
    return r.dh();
}

uint8_t read_key_timeout()
{
    uint8_t t = rtc_seconds();
    unsigned counter = PROMPT_SECONDS;
    for (;;) {
        if (key_waiting())
            return read_key();
        const uint8_t s = rtc_seconds();
        if (s != t) {
            if (--counter == 0)
                return 0;
            t = s;
        }
    }
}

void list_video_modes()
{
    uint32_t total = 0;
    for (const video_card& card : video_card_table)
        total += card.mode_count;
    const unsigned per_line = total > ONE_PER_LINE_MAX ? 3 : 1;
    for (unsigned i = 0; i < per_line; i++)
        setup_puts("Mode: Resolution:  Type: ");
    setup_puts("\n");

    char key = '0';
    unsigned column = 0;
    for (const video_card& card : video_card_table) {
        for (uint32_t i = 0; i < card.mode_count; i++) {
            const video_mode_entry& e = card.mode_list[i];
            if (!e.width || !e.height)
                continue;
            const uint32_t number = e.mode ? e.mode : e.width + (uint32_t(e.height) << 8);
            char resolution[32];
            if (e.depth)
                setup_sprintf(resolution, "%dx%d", e.height, e.depth);
            else
                setup_sprintf(resolution, "%d", e.height);
            setup_printf("%c %03X %4dx%-7s %-6s", key, number, e.width, resolution,
                         card.card_name);
            if (++column == per_line) {
                setup_puts("\n");
                column = 0;
            }
            // Keys run 0-9, a-z, then a space for every further mode.
            if (key == '9')
                key = 'a';
            else if (key == 'z' || key == ' ')
                key = ' ';
            else
                key++;
        }
    }
    if (column)
        setup_puts("\n");
}

uint32_t read_mode_entry()
{
    char typed[MODE_ENTRY_MAX];
    unsigned count = 0;
    for (;;) {
        const uint8_t c = read_key();
        if (c == KEY_ENTER)
            break;
        if (c == KEY_BACKSPACE) {
            if (count) {
                count--;
                setup_puts("\b \b");
            }
        } else if (is_alphanumeric(c) && count < MODE_ENTRY_MAX) {
            typed[count++] = char(c);
            setup_putchar(c);
        }
    }
    setup_puts("\n");
    if (!count)
        return MODE_CURRENT;

    // Hexadecimal digits give their value; the letters g-z go on counting (16 to 35).
    uint32_t value = 0;
    for (unsigned i = 0; i < count; i++) {
        const uint8_t c = uint8_t(typed[i] | 0x20);
        value = value * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return value;
}

uint16_t video_mode_menu()
{
    setup_puts(
        "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    flush_keys();
    for (;;) {
        const uint8_t key = read_key_timeout();
        if (key == 0 || key == ' ')
            return MODE_CURRENT;
        if (key == KEY_ENTER)
            break;
        setup_putchar(KEY_BELL);
    }
    for (;;) {
        list_video_modes();
        setup_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
        const uint32_t value = read_mode_entry();
        if (value != MODE_SCAN)
            return uint16_t(value);
        probe_video_cards(1);
    }
}
