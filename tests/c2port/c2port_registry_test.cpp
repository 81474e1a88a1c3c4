// The port registry: module load and unload, numbering, removal, and registration failures
// that must leave nothing behind.
#include "tests/c2port/c2port_harness.h"

#include "platform/kernel/host/kernel_sim.h"
#include "platform/kernel/host/module_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

namespace c2test {
namespace {

using names = std::vector<std::string>;

// Finds the number table by symbol in the module that is loaded now, so a test can see numbers
// that are still taken even if no device shows them. Null when core is not loaded.
const idr* port_ids() {
    kernel::loaded_module* m = kernel::find_module("core");
    return m ? static_cast<const idr*>(kernel::module_symbol(m, "c2port_idr")) : nullptr;
}

TEST(c2port_module, load_prints_the_banner_and_creates_the_class_unload_destroys_it) {
    bench b;
    ASSERT_TRUE(b.loaded()) << b.load_message();
    ASSERT_FALSE(kernel::log().empty());
    // The octal escape ends after three digits, so this is byte 1 followed by the character 6, the
    // kernel's prefix for an info-level line.
    EXPECT_EQ(kernel::log().substr(0, 2), "\0016");
    // rfind with start position 0 can only match at the beginning, so this is a prefix test and
    // the rest of the banner may vary.
    EXPECT_EQ(log_lines().front().rfind("Silicon Labs C2 port support v. 0.51.0", 0), 0u);
    EXPECT_TRUE(kernel::class_exists("c2port"));

    ASSERT_EQ(kernel::unload_module(kernel::find_module("core")), 0);
    EXPECT_FALSE(kernel::class_exists("c2port"));
}

TEST(c2port_module, a_class_that_cannot_be_created_fails_the_load) {
    bench b;  // loads once; unload and try again with the class refused
    ASSERT_EQ(kernel::unload_module(kernel::find_module("core")), 0);
    kernel::clear_log();
    // Armed only now, because the bench's own load above needs its class to be created.
    kernel::fail_class_create(1, -ENOMEM);
    kernel::load_result r = kernel::load_module_file(module_path("core"));
    EXPECT_EQ(r.error, -ENOMEM);
    // Byte 1 and the character 3 mark an error-level line. The message is searched for, not
    // compared whole, so other lines may surround it.
    EXPECT_NE(kernel::log().find("\0013c2port: failed to allocate class\n"), std::string::npos);
    EXPECT_FALSE(kernel::class_exists("c2port"));
}

TEST(c2port_registry, ports_are_numbered_from_zero_and_freed_numbers_are_reused) {
    bench b;
    ASSERT_TRUE(b.loaded()) << b.load_message();
    kernel::clear_log();
    port* alpha = b.add_port("alpha");
    port* beta = b.add_port("beta", 128, 16);
    ASSERT_TRUE(alpha && beta);
    EXPECT_EQ(alpha->dev->id, 0);
    EXPECT_EQ(beta->dev->id, 1);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments; the one-element lists below do not need them.
    EXPECT_EQ(kernel::class_devices("c2port"), (names{"c2port0", "c2port1"}));
    // An exact match of the whole log works because the load banner was cleared above. The totals
    // are blocks times block size: 32 x 512 = 16384 and 16 x 128 = 2048.
    EXPECT_EQ(log_lines(), (names{
                               "c2port c2port0: C2 port alpha added",
                               "c2port c2port0: alpha flash has 32 blocks x 512 bytes (16384 "
                               "bytes total)",
                               "c2port c2port1: C2 port beta added",
                               "c2port c2port1: beta flash has 16 blocks x 128 bytes (2048 bytes "
                               "total)",
                           }));
    // Registration hands the lines back to the pin driver before anything else.
    EXPECT_EQ(alpha->wire(), "A0");

    kernel::clear_log();
    // The bench owns the port and forgets it here, so alpha must not be used after this call.
    b.remove_port(alpha);
    EXPECT_EQ(log_lines(), names{"c2port c2port0: C2 port alpha removed"});
    EXPECT_EQ(kernel::class_devices("c2port"), names{"c2port1"});
    // The files of the removed device must be gone while the other port keeps its full set of 11.
    EXPECT_EQ(kernel::device_files("c2port", "c2port0").size(), 0u);
    EXPECT_EQ(kernel::device_files("c2port", "c2port1").size(), 11u);

    // The remaining port still works.
    std::string out;
    // An attribute write returns the number of bytes taken, here the single character. The reads
    // below return the text length with its newline, so "beta\n" gives 5.
    ASSERT_EQ(write_attr("c2port1", "access", "1"), 1);
    EXPECT_EQ(read_attr("c2port1", "name", out), 5);
    EXPECT_EQ(out, "beta\n");
    EXPECT_EQ(read_attr("c2port1", "dev_id", out), 3);
    EXPECT_EQ(out, "15\n");

    port* gamma = b.add_port("gamma");
    ASSERT_NE(gamma, nullptr);
    // Number 0 became free when alpha went, and the lowest free number is handed out before 2.
    EXPECT_EQ(gamma->dev->id, 0);
    // The list is in order of creation, not of number: c2port1 has existed since before gamma took
    // over number 0.
    EXPECT_EQ(kernel::class_devices("c2port"), (names{"c2port1", "c2port0"}));
    EXPECT_EQ(read_attr("c2port0", "name", out), 6);
    EXPECT_EQ(out, "gamma\n");
}

TEST(c2port_registry, removing_a_port_removes_only_its_own_device) {
    bench b;
    ASSERT_TRUE(b.loaded()) << b.load_message();
    port* ports[3];
    // The built name lives only until the end of this statement, while the name attribute is read
    // back further down.
    for (int i = 0; i < 3; ++i) ASSERT_NE(ports[i] = b.add_port(("p" + std::to_string(i)).c_str()), nullptr);
    // Removing in an order other than creation: every device has number 0, so anything but
    // removal by the port's own device would take the wrong one.
    b.remove_port(ports[1]);
    EXPECT_EQ(kernel::class_devices("c2port"), (names{"c2port0", "c2port2"}));
    std::string out;
    EXPECT_EQ(read_attr("c2port2", "name", out), 3);
    EXPECT_EQ(out, "p2\n");
    b.remove_port(ports[2]);
    EXPECT_EQ(kernel::class_devices("c2port"), names{"c2port0"});
    EXPECT_EQ(read_attr("c2port0", "name", out), 3);
    EXPECT_EQ(out, "p0\n");
    // Numbers 1 and 2 must have been given back along with their devices, leaving only the 0 of
    // p0.
    EXPECT_EQ(kernel::idr_ids(port_ids()), std::vector<int>{0});
}

TEST(c2port_registry, failed_registrations_leave_nothing_behind) {
    struct fail_case {
        const char* name;
        void (*prepare)(c2port_pin_ops& ops);
        int error;
        bool null_ops;
    };
    // Each case either spoils the operations record, passes none at all, or makes one kernel call
    // fail. prepare runs just before the registration, so an armed failure hits that attempt and
    // not the set-up.
    const fail_case cases[] = {
        {"no operations", [](c2port_pin_ops&) {}, -EINVAL, true},
        {"no set_access", [](c2port_pin_ops& o) { o.set_access = nullptr; }, -EINVAL, false},
        {"no set_data_dir", [](c2port_pin_ops& o) { o.set_data_dir = nullptr; }, -EINVAL, false},
        {"no get_data", [](c2port_pin_ops& o) { o.get_data = nullptr; }, -EINVAL, false},
        {"no set_data", [](c2port_pin_ops& o) { o.set_data = nullptr; }, -EINVAL, false},
        {"no set_clock", [](c2port_pin_ops& o) { o.set_clock = nullptr; }, -EINVAL, false},
        {"record allocation", [](c2port_pin_ops&) { kernel::fail_kmalloc(1); }, -ENOMEM, false},
        {"number allocation", [](c2port_pin_ops&) { kernel::fail_idr_alloc(1, -ENOSPC); },
         -ENOSPC, false},
        {"class device", [](c2port_pin_ops&) { kernel::fail_device_create(1, -EEXIST); },
         -EEXIST, false},
    };
    bench b;
    ASSERT_TRUE(b.loaded()) << b.load_message();
    port* keep = b.add_port("keep");  // an existing port must stay untouched
    ASSERT_NE(keep, nullptr);
    // Registering already recorded an A0 on this port. Clearing it lets the check after the loop
    // show that the failed attempts did not touch its lines.
    keep->clear_wire();
    // The baseline is taken after keep is registered, so its allocations are included and any
    // growth in the loop is a leak.
    const size_t live = kernel::kmalloc_live();
    for (const fail_case& c : cases) {
        kernel::clear_log();
        // Built directly instead of through add_port, because the operations must be changed
        // before registration and the raw result is needed.
        port spare(c2model::config{}, 512, 32);
        c.prepare(spare.ops);
        c2port_device* dev = b.api.reg("spare", c.null_ops ? nullptr : &spare.ops);
        // Failure is reported as an error code packed into the pointer, not as null, so a null
        // test would miss it. The assertion ends the test because PTR_ERR means nothing for a real
        // device.
        ASSERT_TRUE(IS_ERR(dev)) << c.name;
        EXPECT_EQ(PTR_ERR(dev), c.error) << c.name;
        EXPECT_EQ(kernel::kmalloc_live(), live) << c.name;
        // Only the number of keep may be taken, whichever step failed; a number drawn for the
        // spare port has to be returned.
        EXPECT_EQ(kernel::idr_ids(port_ids()), std::vector<int>{0}) << c.name;
        EXPECT_EQ(kernel::class_devices("c2port"), names{"c2port0"}) << c.name;
        EXPECT_EQ(spare.wire(), "") << c.name;  // the pin driver was never called
        EXPECT_EQ(kernel::log(), "") << c.name;
    }
    EXPECT_EQ(keep->wire(), "");
    // Registration must work again after all the failures. Getting number 1 shows that none of the
    // attempts used up a number.
    port* next = b.add_port("next");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->dev->id, 1);
}

TEST(c2port_registry, long_names_are_cut_and_null_is_ignored_on_removal) {
    bench b;
    ASSERT_TRUE(b.loaded()) << b.load_message();
    // 26 letters, 10 digits and 4 capitals make 40 characters, more than a port name can hold.
    const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    ASSERT_NE(b.add_port(forty.c_str()), nullptr);
    std::string out;
    // 31 characters of the name are kept, ending in the digit 4, and the newline makes 32.
    EXPECT_EQ(read_attr("c2port0", "name", out), 32);
    EXPECT_EQ(out, forty.substr(0, 31) + "\n");
    kernel::clear_log();
    // Removing null must neither log a removal nor disturb the registered port.
    b.api.unreg(nullptr);
    EXPECT_EQ(kernel::log(), "");
    EXPECT_EQ(kernel::class_devices("c2port"), names{"c2port0"});
}

}  // namespace
}  // namespace c2test
