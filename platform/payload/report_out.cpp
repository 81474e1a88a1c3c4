// COM1 output of the demo kernel's report (report_out.h).
#include "platform/payload/report_out.h"

namespace {

constexpr uint16_t COM1 = 0x3f8;
constexpr uint16_t LINE_STATUS = 5;
constexpr uint8_t TRANSMIT_EMPTY = 0x20;

uint8_t inb(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }

constexpr char HEX_DIGITS[] = "0123456789abcdef";

}  // namespace

void put_char(char c) {
    // Polls the line status register at 0x3fd until the transmitter is empty. The bound keeps a
    // port that never becomes ready from hanging the kernel, and the byte is written even then.
    for (int spin = 0; spin < 100000 && !(inb(COM1 + LINE_STATUS) & TRANSMIT_EMPTY); spin++) {
    }
    outb(COM1, uint8_t(c));
}
void put(const char* s) {
    while (*s) put_char(*s++);
}
void put_hex(uint64_t v) {
    put("0x");
    char buf[16];
    int n = 0;
    // Digits come out lowest first, so 0x2f8 is stored as 8, f, 2 and printed backwards. Testing
    // after the body gives zero its one digit, and 64 bits fill at most the 16 places.
    do {
        buf[n++] = HEX_DIGITS[v & 0xf];
        v >>= 4;
    } while (v);
    while (n) put_char(buf[--n]);
}
void line(const char* key, uint64_t v) {
    put(key);
    put_char('=');
    put_hex(v);
    put_char('\n');
}
void text_line(const char* key, const char* text) {
    put(key);
    put_char('=');
    put(text);
    put_char('\n');
}
void bytes_line(const char* key, const uint8_t* bytes, unsigned n) {
    put(key);
    put_char('=');
    // Unlike put_hex, this keeps leading zeros: byte 0x0a prints as "0a".
    for (unsigned i = 0; i < n; i++) {
        put_char(HEX_DIGITS[bytes[i] >> 4]);
        put_char(HEX_DIGITS[bytes[i] & 0xf]);
    }
    put_char('\n');
}
void indexed(const char* key, unsigned i, const char* field, uint64_t v) {
    put(key);
    put_char('.');
    // Room for four decimal digits, so i must stay below 10000.
    char digits[4];
    int n = 0;
    do {
        digits[n++] = char('0' + i % 10);
        i /= 10;
    } while (i);
    while (n) put_char(digits[--n]);
    put_char('.');
    line(field, v);
}
