// Secure Boot state from the firmware's variables, and SMBIOS string look-up.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "arch/x86/boot/boot_params.h"
#include "efistub/secure_boot.h"
#include "efistub/service_guids.h"
#include "efistub/stub_log.h"
#include "tests/efi/fake_firmware.h"
#include "tests/efi/service_fakes.h"

namespace {

// A variable as the firmware is to hold it. A row giving bytes alone, as in variable{{1}}, gets
// boot-service and runtime access. variable{{1}, NV} replaces that default, so its attributes hold
// the non-volatile bit and neither access bit.
struct variable {
    std::vector<uint8_t> data;
    uint32_t attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
};

constexpr uint32_t NV = EFI_VARIABLE_NON_VOLATILE;

// An empty optional leaves the variable out of the firmware, which is a different case from one
// holding 0 or two bytes. The console field is the entire expected output, so "" demands silence.
struct state_case {
    const char *name;
    std::optional<variable> secure_boot, setup_mode, mok_state;
    uint8_t answer;
    const char *console;
};

// The parameter picks the firmware width, true being 64-bit. The threshold of 10 lets the
// "enabled" message reach the console that DecisionTable compares; the destructor puts a fixed 5
// back rather than a saved value.
class SecureBootState : public ::testing::TestWithParam<bool> {
protected:
    SecureBootState() { stub_log_threshold = 10; }
    ~SecureBootState() override { stub_log_threshold = 5; }
};

INSTANTIATE_TEST_SUITE_P(BothWidths, SecureBootState, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "fw64" : "fw32"; });

TEST_P(SecureBootState, DecisionTable)
{
    const char *enabled = "EFI stub: UEFI Secure Boot is enabled.\r\n";
    // SecureBoot decides first, then SetupMode, then the shim state. Bytes {1}, {0}, {1} give
    // disabled, but the same shim byte stored non-volatile, or a shim value of 2, is ignored and
    // the answer is enabled.
    const state_case cases[] = {
        {"no SecureBoot variable", {}, {}, {}, SECURE_BOOT_DISABLED, ""},
        {"SecureBoot of two bytes", variable{{1, 0}}, {}, {}, SECURE_BOOT_INDETERMINATE,
         "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n"},
        {"SecureBoot 0", variable{{0}}, variable{{0}}, {}, SECURE_BOOT_DISABLED, ""},
        {"setup mode", variable{{1}}, variable{{1}}, {}, SECURE_BOOT_DISABLED, ""},
        {"enabled, no shim state", variable{{1}}, variable{{0}}, {}, SECURE_BOOT_ENABLED, enabled},
        {"shim turned checking off", variable{{1}}, variable{{0}}, variable{{1}},
         SECURE_BOOT_DISABLED, ""},
        {"shim state stored non-volatile", variable{{1}}, variable{{0}}, variable{{1}, NV},
         SECURE_BOOT_ENABLED, enabled},
        {"shim state 2", variable{{1}}, variable{{0}}, variable{{2}}, SECURE_BOOT_ENABLED, enabled},
        {"shim state of two bytes", variable{{1}}, variable{{0}}, variable{{1, 0}},
         SECURE_BOOT_ENABLED, enabled},
        {"SetupMode missing, shim off", variable{{1}}, {}, variable{{1}}, SECURE_BOOT_DISABLED, ""},
        {"SetupMode missing, no shim", variable{{1}}, {}, {}, SECURE_BOOT_ENABLED, enabled},
        {"SetupMode of two bytes counts as 0", variable{{1}}, variable{{1, 1}}, {},
         SECURE_BOOT_ENABLED, enabled},
        {"SecureBoot 2 is on", variable{{2}}, variable{{0}}, {}, SECURE_BOOT_ENABLED, enabled},
    };
    for (const auto &c : cases) {
        // A new firmware for each row keeps variables and console text from carrying over into the
        // next one.
        fake_firmware fw(firmware_of_width(GetParam()));
        if (c.secure_boot)
            fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, c.secure_boot->attributes,
                            c.secure_boot->data);
        if (c.setup_mode)
            fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, c.setup_mode->attributes,
                            c.setup_mode->data);
        if (c.mok_state)
            fw.set_variable(u"MokSBStateRT", SHIM_VARIABLE_GUID, c.mok_state->attributes,
                            c.mok_state->data);
        // This call has to come before the console check, since it is what prints the message.
        EXPECT_EQ(secure_boot_state(), c.answer) << c.name;
        EXPECT_EQ(console_ascii(fw), c.console) << c.name;
    }
}

TEST_P(SecureBootState, OtherReadFailureOfSecureBootIsIndeterminate)
{
    fake_firmware fw(firmware_of_width(GetParam()));
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 0, {1});
    // The variable is present and holds 1, which would otherwise read as enabled. A device error
    // must not be taken for a missing variable either, as that would give disabled.
    fw.fail_next("GetVariable", EFI_DEVICE_ERROR);
    EXPECT_EQ(secure_boot_state(), SECURE_BOOT_INDETERMINATE);
}

TEST_P(SecureBootState, EnabledMessageOnlyAboveLevelSix)
{
    fake_firmware fw(firmware_of_width(GetParam()));
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 0, {1});
    // Overrides the fixture's 10. The answer stays enabled while the console stays empty, so the
    // threshold affects the message and not the decision.
    stub_log_threshold = 5;
    EXPECT_EQ(secure_boot_state(), SECURE_BOOT_ENABLED);
    EXPECT_EQ(console_ascii(fw), "");
}

// A type 1 record: 4-byte header, Manufacturer (string 1), Product Name at offset 5, then the
// strings.
std::vector<uint8_t> system_record(uint8_t product, const std::vector<std::string> &strings)
{
    // The second byte, 8, is the length of the fixed part, so the strings start at offset 8. The
    // last two bytes are filler.
    std::vector<uint8_t> r = {1, 8, 0x10, 0x00, 1, product, 0, 0};
    for (const auto &s : strings) {
        r.insert(r.end(), s.begin(), s.end());
        r.push_back(0);
    }
    // A string area closes with an extra NUL after the last string's own, and an empty area still
    // takes two. {"Maker"} makes 8 + 6 + 1 = 15 bytes, no strings make 10.
    if (strings.empty())
        r.push_back(0);
    r.push_back(0);
    return r;
}

struct string_case {
    const char *name;
    uint8_t number;
    std::vector<std::string> strings;
    const char *expected; // null: no string
};

TEST(SmbiosRecordString, PicksTheNumberedString)
{
    const std::vector<std::string> three = {"Maker", "Model X", "1.0"};
    // With three strings, number 4 lands on the closing NUL and reads as "", while 5 would start
    // past it and gives null. Without strings the same boundary lies between numbers 1 and 2.
    const string_case cases[] = {
        {"second string", 2, three, "Model X"},
        {"first string", 1, three, "Maker"},
        {"one past the last: the empty end", 4, three, ""},
        {"two past the last", 5, three, nullptr},
        {"string number 0", 0, three, nullptr},
        {"no strings, number 1", 1, {}, ""},
        {"no strings, number 2", 2, {}, nullptr},
    };
    for (const auto &c : cases) {
        const std::vector<uint8_t> r = system_record(c.number, c.strings);
        // The second argument points at the number byte inside the record, not at a copy. The
        // result points into r too, so r must stay alive while s is used.
        const char *s = smbios_record_string(r.data(), r.data() + 5);
        if (!c.expected) {
            EXPECT_EQ(s, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(s, nullptr) << c.name;
        EXPECT_STREQ(s, c.expected) << c.name;
        EXPECT_GE(s, reinterpret_cast<const char *>(r.data() + 8)) << c.name;
    }
    EXPECT_EQ(smbios_record_string(nullptr, nullptr), nullptr);
}

// The record's strings come from the firmware: a string area that runs on without its NULs is
// read no further than a record can reach (65535 bytes with its strings), and a string that does
// not end within that reach is no string.
TEST(SmbiosRecordString, StopsAtTheLongestRecord)
{
    constexpr size_t REACH = 0xffff;
    struct reach_case {
        const char *name;
        uint8_t number;
        size_t first_len; // length of string 1 (filled with 'A')
        bool second;      // a string 2 "B..." up to the reach's last byte
        size_t size;      // bytes of the record buffer, header and strings
        bool found;
    } cases[] = {
        {"string 1 ends on the last byte in reach", 1, REACH - 8 - 1, false, REACH, true},
        {"string 1 ends one byte beyond", 1, REACH - 8, false, REACH + 1, false},
        {"no NUL in reach, number 1", 1, REACH, false, REACH + 8 + 1, false},
        {"no NUL in reach, number 2", 2, REACH, false, REACH + 8 + 1, false},
        {"string 2 ends on the last byte in reach", 2, 100, true, REACH, true},
        {"string 2 ends one byte beyond", 2, 100, true, REACH + 1, false},
    };
    for (const auto &c : cases) {
        // Row one: 8 header bytes, 65526 letters and a NUL make 65535, with the NUL at index
        // 65534. One letter more pushes that NUL out of reach.
        std::vector<uint8_t> r = {1, 8, 0x10, 0x00, 1, c.number, 0, 0};
        r.insert(r.end(), c.first_len, 'A');
        if (r.size() < c.size)
            r.push_back(0);
        // Stops one byte short of the size to leave room for string 2's NUL.
        while (c.second && r.size() < c.size - 1)
            r.push_back('B');
        if (r.size() < c.size)
            r.push_back(0);
        // Catches a row whose lengths do not add up, which would otherwise test a different
        // boundary than its name says.
        ASSERT_EQ(r.size(), c.size) << c.name;
        const char *s = smbios_record_string(r.data(), r.data() + 5);
        if (!c.found) {
            EXPECT_EQ(s, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(s, nullptr) << c.name;
        // The terminator must be the very last byte in reach, which also shows that the right
        // string was picked.
        EXPECT_EQ(s + std::strlen(s), reinterpret_cast<const char *>(r.data()) + REACH - 1)
            << c.name;
    }
}

TEST(SmbiosFindRecord, AsksTheProtocolForTheType)
{
    fake_firmware fw;
    EXPECT_EQ(smbios_find_record(1), nullptr) << "no protocol";

    fake_smbios smbios;
    smbios.records[1] = system_record(2, {"Maker", "Model X"});
    fw.install_protocol(nullptr, EFI_SMBIOS_PROTOCOL_GUID, interface_of(smbios));
    // Comparing addresses shows that the protocol's own record comes back, not a copy.
    EXPECT_EQ(smbios_find_record(1), smbios.records[1].data());
    EXPECT_EQ(smbios_find_record(2), nullptr) << "no record of that type";
}

} // namespace
