/*
 * Answers the setup's BIOS calls on the host: bios_call logs each request, then runs the service a
 * test installed with on(). Everything sits in one global, so fake_bios_reset() drops services,
 * log and screen text together.
 */
#include "tests/setup/fake_bios.h"

#include <gtest/gtest.h>

fake_bios_state fake_bios;

void fake_bios_reset() { fake_bios = fake_bios_state{}; }

void fake_bios_state::on(uint8_t vector, uint8_t ah, service s)
{
    // INT 13h with AH 41h gets key 0x1341; installing it again replaces the earlier service.
    services[uint16_t(vector << 8 | ah)] = std::move(s);
}

std::vector<bios_regs> fake_bios_state::calls_to(uint8_t vector, uint8_t ah) const
{
    std::vector<bios_regs> out;
    for (const bios_call_record& c : calls)
        if (c.vector == vector && c.in.ah() == ah)
            out.push_back(c.in);
    return out;
}

extern "C" void bios_call(uint8_t int_no, const bios_regs* in, bios_regs* out)
{
    // The service edits this copy, so `in` stays unchanged until the answer is stored.
    bios_regs r = *in;
    if (int_no == 0x10 && r.ah() == 0x0e) {
        fake_bios.screen.push_back(char(r.al()));
        fake_bios.last_teletype = r;
    } else {
        fake_bios.calls.push_back({int_no, *in, out != nullptr});
        auto it = fake_bios.services.find(uint16_t(int_no << 8 | r.ah()));
        if (it == fake_bios.services.end()) {
            char what[64];
            snprintf(what, sizeof what, "INT %02xh AX=%04x", int_no, r.ax());
            ADD_FAILURE() << "BIOS call the test did not expect: " << what;
        } else {
            it->second(r);
        }
    }
    if (out)
        *out = r;
}
