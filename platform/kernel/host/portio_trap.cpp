#include "portio_trap.h"

#include <signal.h>
#include <ucontext.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace kernel {
namespace {

struct port_range {
    std::uint16_t base, count;
    port_in_fn in;
    port_out_fn out;
};

std::vector<port_range>& ranges() {
    static std::vector<port_range> r;
    return r;
}
std::function<void()>& after_access() {
    static std::function<void()> hook;
    return hook;
}
unsigned unclaimed;
bool installed;
struct sigaction previous;

const port_range* find(std::uint16_t port) {
    for (const auto& r : ranges())
        if (port >= r.base && port - r.base < r.count) return &r;
    return nullptr;
}

// A decoded port instruction: opsize prefix, then one of E4-E7 (port in the immediate byte)
// or EC-EF (port in DX); even opcodes move a byte, odd ones a word (66 prefix) or a dword.
struct port_insn {
    bool is_in;
    unsigned width;
    bool imm_port;
    std::uint8_t imm;
    unsigned length;
};

bool decode(const std::uint8_t* ip, port_insn& d) {
    unsigned i = 0;
    bool opsize = false;
    if (ip[i] == 0x66) {
        opsize = true;
        ++i;
    }
    std::uint8_t op = ip[i++];
    if ((op & 0xf4) != 0xe4) return false;  // E4-E7, EC-EF
    d.imm_port = (op & 0x08) == 0;
    d.is_in = (op & 0x02) == 0;
    d.width = (op & 1) ? (opsize ? 2 : 4) : 1;
    if (d.imm_port) d.imm = ip[i++];
    d.length = i;
    return true;
}

void on_fault(int sig, siginfo_t* info, void* ctx_void) {
    auto* uc = static_cast<ucontext_t*>(ctx_void);
    greg_t* g = uc->uc_mcontext.gregs;
    port_insn d{};
    if (!decode(reinterpret_cast<const std::uint8_t*>(g[REG_RIP]), d)) {
        // Not a port access: let the fault take its ordinary course.
        sigaction(SIGSEGV, &previous, nullptr);
        installed = false;
        (void)sig;
        (void)info;
        return;
    }
    std::uint16_t port = d.imm_port ? d.imm : static_cast<std::uint16_t>(g[REG_RDX]);
    const port_range* r = find(port);
    std::uint32_t mask = d.width == 1 ? 0xffu : d.width == 2 ? 0xffffu : 0xffffffffu;
    if (d.is_in) {
        std::uint32_t v = mask;
        if (r)
            v = r->in(static_cast<std::uint16_t>(port - r->base), d.width) & mask;
        else
            ++unclaimed;
        std::uint64_t rax = static_cast<std::uint64_t>(g[REG_RAX]);
        if (d.width == 4)
            rax = v;  // a 32-bit destination clears the upper half
        else
            rax = (rax & ~static_cast<std::uint64_t>(mask)) | v;
        g[REG_RAX] = static_cast<greg_t>(rax);
    } else {
        std::uint32_t v = static_cast<std::uint32_t>(g[REG_RAX]) & mask;
        if (r)
            r->out(static_cast<std::uint16_t>(port - r->base), v, d.width);
        else
            ++unclaimed;
    }
    g[REG_RIP] += d.length;
    if (after_access()) after_access()();
}

void install() {
    if (installed) return;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_fault;
    // NODEFER: an interrupt handler delivered from here makes port accesses of its own.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &previous);
    installed = true;
}

}  // namespace

void portio_map(std::uint16_t base, std::uint16_t count, port_in_fn in, port_out_fn out) {
    install();
    portio_unmap(base);
    ranges().push_back({base, count, std::move(in), std::move(out)});
}

void portio_unmap(std::uint16_t base) {
    auto& r = ranges();
    for (auto it = r.begin(); it != r.end(); ++it)
        if (it->base == base) {
            r.erase(it);
            return;
        }
}

void portio_set_after_access(std::function<void()> hook) { after_access() = std::move(hook); }

unsigned portio_unclaimed_accesses() { return unclaimed; }

}  // namespace kernel
