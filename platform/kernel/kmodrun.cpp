// Loads module files into the stand-in kernel with their parameters, sends packets through
// every network device they created, prints the devices' statistics and unloads the modules.
//
//   kmodrun [--packets N] <module.ko> [name=value ...] [-- <module.ko> [name=value ...]] ...

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/kernel/host/kernel_sim.h"
#include "platform/kernel/host/module_loader.h"

namespace {

// The parameters that follow one module path are joined with single blanks in command-line order,
// since the loader takes them as one string.
struct request {
    std::string path;
    std::string params;
};

void print_device(net_device* dev) {
    stats64 st{};
    kernel::dev_get_stats64(dev, &st);
    const unsigned char* a = dev->dev_addr;
    // The counters are widened to unsigned long long so that they match %llu whatever integer type
    // the statistics use.
    std::printf("%-8s addr %02x:%02x:%02x:%02x:%02x:%02x  tx_packets %llu  tx_bytes %llu  "
                "rx_packets %llu  carrier %s\n",
                dev->name, a[0], a[1], a[2], a[3], a[4], a[5],
                static_cast<unsigned long long>(st.tx_packets),
                static_cast<unsigned long long>(st.tx_bytes),
                static_cast<unsigned long long>(st.rx_packets), netif_carrier_ok(dev) ? "on" : "off");
}

}  // namespace

int main(int argc, char** argv) {
    int packets = 10;
    std::vector<request> requests;
    // A word containing '=' belongs to the latest path, and a word without one starts a new
    // request. So "a.ko x=1 y=2 -- b.ko" gives a.ko with "x=1 y=2" and b.ko with no parameters.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--packets" && i + 1 < argc) {
            packets = std::atoi(argv[++i]);
        } else if (arg == "--") {
            // The separator can simply be skipped, because the next path opens its own request
            // anyway.
            continue;
        } else if (arg.find('=') != std::string::npos && !requests.empty()) {
            requests.back().params += (requests.back().params.empty() ? "" : " ") + arg;
        } else {
            requests.push_back({arg, ""});
        }
    }
    if (requests.empty()) {
        std::fprintf(stderr, "usage: kmodrun [--packets N] <module.ko> [name=value ...] ...\n");
        return 2;
    }

    kernel::reset();
    kernel::set_log_echo(true);
    std::vector<kernel::loaded_module*> loaded;
    for (const auto& r : requests) {
        std::printf("load %s %s\n", r.path.c_str(), r.params.c_str());
        auto res = kernel::load_module_file(r.path, r.params);
        if (res.error) {
            std::printf("load failed: %d (%s)\n", res.error, res.message.c_str());
            // Modules loaded before the failing one are taken down again, and no device is
            // exercised.
            kernel::unload_all_modules();
            return 1;
        }
        loaded.push_back(res.module);
    }

    // Taken once after all loads, so the link created further down is not in this list. The
    // pointers are used only before the modules are unloaded.
    auto devices = kernel::netdevs();
    std::printf("%zu network device(s)\n", devices.size());
    for (auto* dev : devices) {
        kernel::dev_open(dev);
        for (int p = 0; p < packets; ++p) {
            // Spread the packets over the simulated processors; sizes 60, 124, 188, ...
            kernel::set_cpu(static_cast<unsigned>(p) % kernel::SIM_CPUS);
            // The length grows by 64 bytes a packet up to 1532 at packet 23, then starts again at
            // 60 with packet 24.
            std::vector<std::uint8_t> frame(60 + 64 * static_cast<std::size_t>(p % 24), 0x5a);
            kernel::dev_xmit(dev, kernel::skb_make(frame));
        }
        // Later work, including opening the next device, runs on processor 0 rather than on
        // whichever one the last packet used.
        kernel::set_cpu(0);
    }
    for (auto* dev : devices) print_device(dev);

    // A link created and deleted at run time, when a module registered the kind "dummy".
    if (kernel::link_kind_registered("dummy")) {
        // Starts as null because the tests below go by this pointer, not by the error code, to
        // decide whether there is a link to use.
        net_device* extra = nullptr;
        int err = kernel::link_create("dummy", nullptr, 0, &extra);
        std::printf("link create dummy: %d%s%s\n", err, extra ? " -> " : "", extra ? extra->name : "");
        if (extra) {
            kernel::dev_open(extra);
            kernel::dev_xmit(extra, kernel::skb_make(std::vector<std::uint8_t>(100, 1)));
            print_device(extra);
            // Copied before the delete, since the name is printed afterwards, when the device must
            // no longer be touched.
            std::string name = extra->name;
            int rc = kernel::link_delete(extra);
            std::printf("link delete %s: %d\n", name.c_str(), rc);
        }
    }

    // Reverse load order, so that a module relying on an earlier one is gone before the one it
    // relies on.
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) {
        std::string name = kernel::module_name(*it);
        int err = kernel::unload_module(*it);
        std::printf("unload %s: %d\n", name.c_str(), err);
    }
    std::printf("%zu network device(s) after unload\n", kernel::netdevs().size());
    // Asked after the unloading, so that it judges the state the modules leave behind. The exit
    // status follows this list alone: an unload error is printed but does not itself change it.
    const auto& faults = kernel::check_idle();
    for (const auto& f : faults) std::printf("kernel fault: %s\n", f.c_str());
    return faults.empty() ? 0 : 1;
}
