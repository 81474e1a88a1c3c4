// Apple firmware: the device-properties record and the OS identification of listed models.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "arch/x86/boot/boot_params.h"
#include "arch/x86/boot/phys_mem.h"
#include "efistub/apple_properties.h"
#include "efistub/service_guids.h"
#include "efistub/stub_log.h"
#include "efistub/stub_services.h"
#include "tests/efi/fake_firmware.h"
#include "tests/efi/service_fakes.h"

namespace {

// Runs setup_apple_properties against a fake firmware and checks what it leaves behind: the
// setup_data chain, the live pool allocations, the set-OS calls and the console text. An
// apple_machine owns the firmware, the boot_params and the fake protocols, and each test installs
// the protocols it wants before making the call. The properties fake keeps its state in its own
// object, whereas the set-OS fake records into globals. The machine's constructor clears the
// recorded calls but not set_os_status, so a test that changes that status has to put it back.
struct fake_properties {
    uint64_t version = 0x10000;
    // These slots are never filled, but they keep get_all in its place: a caller finds the
    // function by its position in the interface, so the test's own fields must come after it.
    efi_slot get = nullptr, set = nullptr, del = nullptr;
    efi_status(EFIAPI *get_all)(fake_properties *self, void *buffer, uint32_t *size);
    std::vector<uint8_t> blob;
    std::vector<uint32_t> needs; // sizes asked for by successive calls with a buffer
    size_t calls = 0;
    efi_status fill_status = EFI_SUCCESS; // answer of the call that would fill the buffer
};

// With needs {200, 300} and the 100-byte blob, the query without a buffer answers 100, a 100-byte
// buffer is told 200 and a 200-byte one 300. The next call is past the list, so the need falls
// back to 100 and the blob is copied. The size handed back is then 100, not 300, which is why the
// record is expected to be 100 bytes long.
EFIAPI efi_status properties_get_all(fake_properties *self, void *buffer, uint32_t *size)
{
    // Each answer with a buffer may ask for more room, as firmware that adds properties does.
    uint32_t need = uint32_t(self->blob.size());
    // A query without a buffer does not use up an entry of needs.
    if (buffer && self->calls < self->needs.size())
        need = self->needs[self->calls];
    self->calls += buffer ? 1 : 0;
    if (!buffer || *size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    // Reached only once the buffer is large enough, so the sizing rounds before it still behave
    // normally.
    if (self->fill_status != EFI_SUCCESS) {
        *size = 0x100000; // a size that has nothing to do with the allocation
        return self->fill_status;
    }
    std::memcpy(buffer, self->blob.data(), self->blob.size());
    *size = uint32_t(self->blob.size());
    return EFI_SUCCESS;
}

struct fake_set_os {
    uint64_t version = 2;
    efi_status(EFIAPI *set_os_version)(const char *);
    efi_status(EFIAPI *set_os_vendor)(const char *);
};

// Global because the set-OS functions receive only the string and no interface pointer through
// which they could find a fake object.
std::vector<std::string> set_os_calls;
efi_status set_os_status = EFI_SUCCESS;

EFIAPI efi_status set_os_version(const char *v)
{
    set_os_calls.push_back(std::string("version ") + v);
    return set_os_status;
}
EFIAPI efi_status set_os_vendor(const char *v)
{
    set_os_calls.push_back(std::string("vendor ") + v);
    return set_os_status;
}

std::vector<uint8_t> system_record(const std::string &product)
{
    // An SMBIOS structure: the second byte is the length of the fixed part, 8, and the fifth and
    // sixth number the strings behind it, 1 for the maker and 2 for the product. Adding a fixed
    // byte means raising the length too.
    std::vector<uint8_t> r = {1, 8, 0x10, 0x00, 1, 2, 0, 0};
    for (const std::string &s : {std::string("Apple Inc."), product}) {
        r.insert(r.end(), s.begin(), s.end());
        r.push_back(0);
    }
    // Each string ends in a zero, and this extra one closes the string set.
    r.push_back(0);
    return r;
}

fake_firmware_config vendor_config(const char16_t *vendor)
{
    fake_firmware_config cfg;
    cfg.vendor = vendor;
    return cfg;
}

// Firmware of the given vendor with boot_params in its memory and, each where the test asks for
// it, the device-properties protocol (a 100-byte blob), SMBIOS naming the model and the set-OS
// protocol. The set-OS calls are recorded afresh.
struct apple_machine {
    // Must stay declared before bp: members are initialised in declaration order, and bp points
    // into memory obtained from fw.
    fake_firmware fw;
    boot_params *bp;
    fake_properties props;
    fake_smbios smbios;
    fake_set_os set_os{0, set_os_version, set_os_vendor};

    explicit apple_machine(const char16_t *vendor = u"Apple")
        : fw(vendor_config(vendor)), bp(phys_as<boot_params>(fw.place(sizeof(boot_params), 4096)))
    {
        props.get_all = properties_get_all;
        props.blob = std::vector<uint8_t>(100, 0x5c);
        set_os_calls.clear();
    }
    void with_properties(std::vector<uint32_t> needs = {})
    {
        props.needs = std::move(needs);
        fw.install_protocol(nullptr, APPLE_PROPERTIES_PROTOCOL_GUID, interface_of(props));
    }
    void with_model(const char *model)
    {
        smbios.records[1] = system_record(model);
        fw.install_protocol(nullptr, EFI_SMBIOS_PROTOCOL_GUID, interface_of(smbios));
    }
    void with_set_os(uint64_t version)
    {
        set_os.version = version;
        fw.install_protocol(nullptr, APPLE_SET_OS_PROTOCOL_GUID, interface_of(set_os));
    }
};

// One row of inputs and expected results. SMBIOS and the set-OS protocol are installed for every
// row, while properties_present decides about the properties protocol.
struct apple_case {
    const char *name;
    const char16_t *vendor;
    bool properties_present;
    uint64_t properties_version;
    std::vector<uint32_t> needs;
    const char *model;
    uint64_t set_os_version_field;
    // Expected
    bool record;
    size_t allocations_left; // pool allocations that stay
    std::vector<std::string> set_os;
    const char *console;
};

TEST(AppleProperties, RecordAndOsIdentification)
{
    const std::vector<std::string> both = {"vendor Apple Inc.", "version Mac OS X 10.9"};
    // The set-OS version picks the calls: 0 gives none, 1 only the version, 2 the vendor and then
    // the version. An unlisted model gets none whatever the version. An unsupported properties
    // version costs the record but not the set-OS calls.
    const apple_case cases[] = {
        {"properties and a listed model", u"Apple", true, 0x10000, {}, "MacBookPro11,3", 2, true,
         1, both, ""},
        {"vendor Apple Inc. is not Apple", u"Apple Inc.", true, 0x10000, {}, "MacBookPro11,3", 2,
         false, 0, {}, ""},
        {"unsupported properties version", u"Apple", true, 0x10001, {}, "MacBookPro16,4", 2,
         false, 0, both, "EFI stub: ERROR: Unsupported properties proto version\r\n"},
        {"GetAll asks twice for more room", u"Apple", true, 0x10000, {200, 300},
         "MacBookPro11,4", 1, true, 1, {}, ""},
        {"set OS version 1", u"Apple", false, 0, {}, "MacBookPro15,1", 1, false, 0,
         {"version Mac OS X 10.9"}, ""},
        {"set OS version 0", u"Apple", false, 0, {}, "MacBookPro15,1", 0, false, 0, {}, ""},
        {"unlisted model", u"Apple", false, 0, {}, "MacBookPro11,4", 2, false, 0, {}, ""},
    };
    for (const auto &c : cases) {
        apple_machine m(c.vendor);
        fake_firmware &fw = m.fw;
        // A node already hangs in the chain, so the record has to be linked behind it and not put
        // in place of the head.
        uint64_t loader_node = fw.place(16);
        m.bp->boot_header.setup_data = loader_node;
        m.props.version = c.properties_version;
        if (c.properties_present)
            m.with_properties(c.needs);
        m.with_model(c.model);
        m.with_set_os(c.set_os_version_field);

        setup_apple_properties(m.bp);

        const setup_data *loader = phys_as<setup_data>(loader_node);
        if (c.record) {
            // Fatal on failure, because the next line turns the address into a pointer that is
            // then read.
            ASSERT_NE(loader->next, 0u) << c.name;
            const setup_data *node = phys_as<setup_data>(loader->next);
            EXPECT_EQ(node->type, setup_type::apple_properties_record) << c.name;
            EXPECT_EQ(node->len, 100u) << c.name;
            EXPECT_EQ(node->next, 0u) << c.name;
            // The data starts right behind the node's header; index 99 is the last of the 100
            // bytes, so a copy cut short would show.
            EXPECT_EQ(reinterpret_cast<const uint8_t *>(node + 1)[99], 0x5c) << c.name;
        } else {
            EXPECT_EQ(loader->next, 0u) << c.name;
        }
        // The one allocation that may stay is the record itself; buffers outgrown while GetAll
        // asked for more must have been freed.
        EXPECT_EQ(fw.live_allocations().size(), c.allocations_left) << c.name;
        EXPECT_EQ(set_os_calls, c.set_os) << c.name;
        EXPECT_EQ(console_ascii(fw), c.console) << c.name;
    }
}

TEST(AppleProperties, FailedSetOsCallsAreLogged)
{
    apple_machine m;
    m.with_model("MacBookPro16,1");
    m.with_set_os(3);
    // Both calls fail, yet both must be made: a failed vendor call does not hold back the version
    // call.
    set_os_status = EFI_DEVICE_ERROR;
    setup_apple_properties(m.bp);
    // Restored before the checks, since the status is shared with the other tests in this program.
    set_os_status = EFI_SUCCESS;
    EXPECT_EQ(set_os_calls.size(), 2u);
    EXPECT_EQ(console_ascii(m.fw), "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\r\n"
                                 "EFI stub: ERROR: Failed to set OS version via apple_set_os\r\n");
}

TEST(AppleProperties, BlobThatCannotBeReadIsDropped)
{
    apple_machine m;
    // The size query still succeeds in telling 100 bytes; the failure comes only with the buffer
    // in hand, so that buffer has to be released.
    m.props.fill_status = EFI_DEVICE_ERROR;
    m.with_properties();
    setup_apple_properties(m.bp);
    EXPECT_EQ(m.bp->boot_header.setup_data, 0u) << "no record with a blob the firmware never wrote";
    EXPECT_TRUE(m.fw.live_allocations().empty());
}

// The properties never reach the kernel here, yet the model check goes on: a pool that cannot be
// had (with its message), and a firmware whose GetAll asks for more room every time, which is
// given up after a bounded number of rounds with every allocation released.
TEST(AppleProperties, NoRecordButTheModelCheckGoesOn)
{
    std::vector<uint32_t> growing;
    // The sizes run 116, 132 and so on up to 900, so a buffer of the size last asked for is always
    // 16 bytes short. Fifty entries are far more than the eight rounds allowed, which keeps the
    // fake from running out of demands and filling the buffer.
    for (uint32_t n = 1; n <= 50; n++)
        growing.push_back(100 + 16 * n);
    struct no_record_case {
        const char *name;
        bool no_pool;
        std::vector<uint32_t> needs;
        size_t max_pool_allocations;
        const char *console;
    } cases[] = {
        {"no pool", true, {}, 0, "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n"},
        {"GetAll asks for more room every time", false, growing, 8, ""},
    };
    for (const auto &c : cases) {
        apple_machine m;
        m.with_properties(c.needs);
        m.with_model("MacBookPro14,3");
        m.with_set_os(1);
        // Armed after the machine is set up, so that the failure is waiting for the allocation
        // made by the call under test.
        if (c.no_pool)
            m.fw.fail_next("AllocatePool", EFI_OUT_OF_RESOURCES);

        setup_apple_properties(m.bp);

        EXPECT_EQ(m.bp->boot_header.setup_data, 0u) << c.name;
        EXPECT_TRUE(m.fw.live_allocations().empty()) << c.name;
        // The fake counts only calls that bring a buffer, which makes the count stand for
        // allocations; without a pool it must be 0.
        EXPECT_LE(m.props.calls, c.max_pool_allocations) << c.name;
        EXPECT_EQ(set_os_calls, std::vector<std::string>{"version Mac OS X 10.9"}) << c.name;
        EXPECT_EQ(console_ascii(m.fw), c.console) << c.name;
    }
}

} // namespace
