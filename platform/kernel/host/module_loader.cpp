/*
 * Links a relocatable module object into the host process and runs it there. A load parses the
 * image, checks its identity and symbol versions, binds imports to addresses, copies the sections
 * into one low mapping, patches them, and only then calls the module's init. A module enters the
 * shared list, and so becomes visible to symbol lookup, after init has returned 0. Modules that
 * import from one another are tied by use counts, which block unloading a module that others still
 * need. Failures go through one helper that logs the message and returns a negative error number.
 */
#include "platform/kernel/host/module_loader.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include "orvex/module.h"
#include "platform/kernel/host/kernel_sim.h"
#include "platform/kernel/host/kernel_state.h"
#include "platform/kernel/kernel_exports.h"
#include "platform/kernel/kernel_release.h"
#include "platform/kernel/module_elf.h"

namespace kernel {

namespace {

// Positive values; the code negates them when it returns them. The trailing underscore keeps the
// names apart from the macros of <cerrno>, which kernel_state.h pulls in.
constexpr int ENOENT_ = 2;
constexpr int ENOEXEC_ = 8;
constexpr int ENOMEM_ = 12;
constexpr int EBUSY_ = 16;
constexpr int EEXIST_ = 17;
constexpr int EINVAL_ = 22;

constexpr std::uint64_t PAGE = 4096;

// The address points into the exporting module's mapping, so it is valid only until that module is
// unmapped.
struct module_export {
    std::string name;
    std::uint32_t crc;
    void* address;
};

}  // namespace

// The list holds these through unique_ptr, so raw pointers to one (in `uses`, in a load result)
// stay valid while the list grows and end when the module is unloaded. There is no destructor that
// releases the mapping: unmap() has to be called before the object is dropped.
struct loaded_module {
    std::string name;
    std::vector<std::uint8_t> file;
    modelf::object obj;
    std::uint8_t* base = nullptr;
    std::size_t map_size = 0;
    // Indexed like obj.sections. Between place_sections and protect_groups it carries four extra
    // entries at the end, the bounds of the code and read-only groups.
    std::vector<std::uint64_t> section_addr;  // 0 for sections not placed
    // Points into the mapping at `base`, so it is not freed separately.
    module* record = nullptr;
    std::vector<module_export> exports;
    // Each module appears here once however many of its symbols are imported, so that `users`
    // rises and falls by exactly one per dependent.
    std::vector<loaded_module*> uses;
    int users = 0;
};

namespace {

// Kept in load order, which unload_all_modules relies on.
std::vector<std::unique_ptr<loaded_module>>& modules() {
    static std::vector<std::unique_ptr<loaded_module>> list;
    return list;
}

const kernel_export* kernel_lookup(const std::string& name) {
    for (std::size_t i = 0; i < kernel_export_count; ++i)
        if (name == kernel_export_table[i].name) return &kernel_export_table[i];
    return nullptr;
}

// `found` and `address` are separate because an export can have a CRC but a null address. `owner`
// stays null for the kernel's own exports.
struct resolved {
    bool found = false;
    void* address = nullptr;
    std::uint32_t crc = 0;
    loaded_module* owner = nullptr;
};

// The kernel's table is searched first, then the loaded modules in load order. A module still
// being loaded is not in the list, so its own exports are not found here.
resolved resolve(const std::string& name) {
    resolved r;
    if (const kernel_export* k = kernel_lookup(name)) {
        r.found = true;
        r.address = k->address;
        r.crc = k->crc;
        return r;
    }
    for (auto& m : modules())
        for (auto& e : m->exports)
            if (e.name == name) {
                r.found = true;
                r.address = e.address;
                r.crc = e.crc;
                r.owner = m.get();
                return r;
            }
    return r;
}

std::string hex(std::uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Takes a positive error number and returns it negated, so 2 becomes -2. It releases nothing: a
// caller that has already mapped the module must unmap it first.
load_result refuse(int error, const std::string& message) {
    log_append(std::string(KERN_ERR) + message + "\n");
    load_result r;
    r.error = -error;
    r.message = message;
    return r;
}

// `.modinfo` as key/value pairs in file order; false when a string is not terminated.
bool read_modinfo(const modelf::object& obj, std::vector<std::pair<std::string, std::string>>& out) {
    int idx = obj.find(".modinfo");
    // A missing section is not an error here; the caller refuses the module later for want of a
    // version magic.
    if (idx < 0) return true;
    auto bytes = obj.contents(obj.sections[idx]);
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const void* nul = std::memchr(bytes.data() + pos, 0, bytes.size() - pos);
        if (!nul) return false;
        std::size_t end = static_cast<const std::uint8_t*>(nul) - bytes.data();
        std::string kv(reinterpret_cast<const char*>(bytes.data() + pos), end - pos);
        pos = end + 1;
        if (kv.empty()) continue;  // alignment padding between strings
        // Only the first '=' splits, so "parm=a=b" gives the key "parm" and the value "a=b". A
        // string without '=' becomes a key with an empty value.
        auto eq = kv.find('=');
        if (eq == std::string::npos) out.emplace_back(kv, "");
        else out.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
    return true;
}

// Empty sections are left out, so they keep address 0 and symbols defined in them count as not
// loaded.
bool is_placed(const modelf::section& s) { return (s.flags & modelf::SHF_ALLOC) && s.size > 0; }

// Places the allocated sections in three page-aligned groups (code, read-only data, writable
// data) of one mapping below 2 GiB, so that 32-bit relocations reach the host kernel too.
std::string place_sections(loaded_module& m) {
    const auto& secs = m.obj.sections;
    m.section_addr.assign(secs.size(), 0);
    // Offsets are worked out first and turned into addresses in a second pass, since the mapping
    // cannot be made until its total size is known.
    std::vector<std::uint64_t> offset(secs.size(), 0);
    std::uint64_t cursor = 0;
    // The execute flag is tested first, so a section that is both executable and writable lands in
    // the code group.
    auto group_of = [](const modelf::section& s) {
        if (s.flags & modelf::SHF_EXECINSTR) return 0;
        if (s.flags & modelf::SHF_WRITE) return 2;
        return 1;
    };
    std::uint64_t group_start[3], group_end[3];
    for (int g = 0; g < 3; ++g) {
        // Each group starts on a new page because mprotect works on whole pages; sharing one would
        // give two groups the same protection. A cursor of 5000 moves to 8192.
        cursor = (cursor + PAGE - 1) & ~(PAGE - 1);
        group_start[g] = cursor;
        for (std::size_t i = 0; i < secs.size(); ++i) {
            const auto& s = secs[i];
            if (!is_placed(s) || group_of(s) != g) continue;
            // An alignment of 0 means none. The masking below needs a power of two: cursor 10 with
            // alignment 16 becomes 16.
            std::uint64_t align = s.align ? s.align : 1;
            cursor = (cursor + align - 1) & ~(align - 1);
            offset[i] = cursor;
            // Compared by subtraction so that a huge size from the file cannot wrap the sum and
            // pass.
            if (s.size > (1ull << 30) - cursor) return "section " + s.name + " is too large";
            cursor += s.size;
        }
        group_end[g] = cursor;
    }
    std::size_t total = (cursor + PAGE - 1) & ~(PAGE - 1);
    // mmap refuses a length of 0, so a module with nothing to place still gets one page.
    if (total == 0) total = PAGE;
    // Everything is mapped writable at first because relocation still has to patch code and
    // read-only data. Anonymous pages start as zeros, so bytes that are not copied in below, such
    // as zero-filled sections, already read as 0.
    void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) return "no memory below 2 GiB for the module";
    m.base = static_cast<std::uint8_t*>(p);
    m.map_size = total;
    for (std::size_t i = 0; i < secs.size(); ++i) {
        if (!is_placed(secs[i])) continue;
        m.section_addr[i] = reinterpret_cast<std::uint64_t>(m.base) + offset[i];
        auto c = m.obj.contents(secs[i]);
        if (!c.empty()) std::memcpy(m.base + offset[i], c.data(), c.size());
    }
    // Remember the group bounds for protection after linking.
    m.section_addr.push_back(group_start[0]);
    m.section_addr.push_back(group_end[0]);
    m.section_addr.push_back(group_start[1]);
    m.section_addr.push_back(group_end[1]);
    return "";
}

// Must run after apply_relocations, which writes into both groups. The writable group keeps its
// read and write access from mmap.
void protect_groups(loaded_module& m) {
    std::size_t n = m.obj.sections.size();
    std::uint64_t text_start = m.section_addr[n], text_end = m.section_addr[n + 1];
    std::uint64_t ro_start = m.section_addr[n + 2], ro_end = m.section_addr[n + 3];
    auto round_up = [](std::uint64_t v) { return (v + PAGE - 1) & ~(PAGE - 1); };
    if (text_end > text_start)
        mprotect(m.base + text_start, round_up(text_end) - text_start, PROT_READ | PROT_EXEC);
    if (ro_end > ro_start) mprotect(m.base + ro_start, round_up(ro_end) - ro_start, PROT_READ);
    // Drops the four group bounds, leaving one entry per section again.
    m.section_addr.resize(n);
}

bool fits_s32(std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Patches the mapped image in place and returns an empty string on success. It stops at the first
// problem with earlier entries already written, so after an error the image is unusable and the
// caller unmaps it.
std::string apply_relocations(loaded_module& m, const std::vector<std::uint64_t>& sym_addr,
                              const std::vector<bool>& unloaded) {
    const auto& secs = m.obj.sections;
    for (const auto& rs : secs) {
        if (rs.type != modelf::SHT_RELA) continue;
        // For a relocation section, `info` is the index of the section that it patches.
        const auto& target = secs[rs.info];
        if (!(target.flags & modelf::SHF_ALLOC)) continue;  // debugging data is not loaded
        std::uint64_t base = m.section_addr[rs.info];
        for (const auto& r : m.obj.relocations(rs)) {
            // Has to come before the lookups in `unloaded` and the symbol table, which have the
            // same length as `sym_addr`.
            if (r.sym >= sym_addr.size()) return "relocation in " + rs.name + " names no symbol";
            if (unloaded[r.sym])
                return "relocation in " + rs.name + " refers to " + m.obj.symbols[r.sym].name +
                       ", which is not loaded";
            // Unsupported types also get width 4 here; the switch refuses them before anything is
            // written.
            unsigned width = r.type == modelf::R_X86_64_64 ? 8 : 4;
            // The first test keeps the subtraction from going below zero. In a 16-byte section a
            // 4-byte field may start at 12 but not at 13, where 3 bytes remain.
            if (r.offset > target.size || target.size - r.offset < width)
                return "relocation in " + rs.name + " lies outside its section";
            if (target.type == modelf::SHT_NOBITS) return "relocation against a zero-filled section";
            std::uint64_t S = sym_addr[r.sym];
            std::uint64_t P = base + r.offset;
            auto* where = reinterpret_cast<std::uint8_t*>(P);
            const std::string& sym_name = m.obj.symbols[r.sym].name;
            switch (r.type) {
                case modelf::R_X86_64_64: {
                    // A full 64-bit field holds any address, so unlike the 32-bit cases this needs
                    // no range check.
                    std::uint64_t v = S + static_cast<std::uint64_t>(r.addend);
                    std::memcpy(where, &v, 8);
                    break;
                }
                case modelf::R_X86_64_PC32:
                case modelf::R_X86_64_PLT32: {
                    // The distance from the field to the symbol. With S 0x41000000, addend -4 and
                    // P 0x40001000 the result is 0xffeffc. The usual -4 is there because the
                    // processor counts from the end of the 4-byte field. PLT32 is treated alike,
                    // since calls go straight to the target without a linkage table.
                    std::int64_t v = static_cast<std::int64_t>(S + r.addend - P);
                    if (!fits_s32(v))
                        return "relocation against " + sym_name + " in " + rs.name + " overflows 32 bits";
                    std::int32_t v32 = static_cast<std::int32_t>(v);
                    std::memcpy(where, &v32, 4);
                    break;
                }
                case modelf::R_X86_64_32S: {
                    // The processor sign-extends this absolute address to 64 bits, so it must fit
                    // a signed 32-bit value. Addresses in the module's own mapping do, because
                    // MAP_32BIT keeps it below 2 GiB.
                    std::int64_t v = static_cast<std::int64_t>(S + r.addend);
                    if (!fits_s32(v))
                        return "relocation against " + sym_name + " in " + rs.name + " overflows 32 bits";
                    std::int32_t v32 = static_cast<std::int32_t>(v);
                    std::memcpy(where, &v32, 4);
                    break;
                }
                default:
                    return "relocation type " + std::to_string(r.type) + " in " + rs.name +
                           " is not supported";
            }
        }
    }
    return "";
}

// The tests are ordered so that no subtraction goes below zero and no sum can wrap. With a map
// size of 0x3000, offset 0x2fff passes for length 1 and fails for length 4.
bool in_module(const loaded_module& m, std::uint64_t addr, std::size_t len) {
    auto base = reinterpret_cast<std::uint64_t>(m.base);
    return addr >= base && addr - base <= m.map_size && m.map_size - (addr - base) >= len;
}

// A NUL-terminated string inside the module's memory, or false.
bool module_string(const loaded_module& m, std::uint64_t addr, std::string& out) {
    if (!in_module(m, addr, 1)) return false;
    auto base = reinterpret_cast<std::uint64_t>(m.base);
    const char* p = reinterpret_cast<const char*>(addr);
    std::size_t limit = m.map_size - (addr - base);
    std::size_t len = strnlen(p, limit);
    // strnlen reaching the limit means that no terminator was found before the end of the mapping.
    if (len == limit) return false;
    out.assign(p, len);
    return true;
}

// Everything that points into the image (the record, export addresses, parameter records) is dead
// after this. Clearing `base` makes a second call do nothing.
void unmap(loaded_module& m) {
    if (m.base) {
        // Must precede munmap, because the allocator records themselves lie in the memory about to
        // go.
        idr_destroy_within(m.base, m.map_size);  // a module's allocators go with its memory
        munmap(m.base, m.map_size);
    }
    m.base = nullptr;
}

}  // namespace

bool read_file(const std::string& path, std::vector<std::uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

load_result load_module_file(const std::string& path, const std::string& params) {
    std::vector<std::uint8_t> bytes;
    if (!read_file(path, bytes)) return refuse(ENOENT_, "cannot read module file " + path);
    return load_module_image(bytes, params);
}

// Checks that need only the file come first, where a plain refusal is enough. Once place_sections
// has succeeded, every failure path must call unmap before refusing, or the mapping would outlive
// the dropped module object.
load_result load_module_image(std::span<const std::uint8_t> image, const std::string& params) {
    auto m = std::make_unique<loaded_module>();
    m->file.assign(image.begin(), image.end());
    if (auto e = modelf::parse(m->file, m->obj); !e.empty())
        return refuse(ENOEXEC_, "module file: " + e);
    const auto& obj = m->obj;

    std::vector<std::pair<std::string, std::string>> info;
    if (!read_modinfo(obj, info)) return refuse(ENOEXEC_, "module file: .modinfo string not terminated");
    std::string vermagic, info_name;
    bool has_vermagic = false;
    // When a key is repeated, its last value wins.
    for (auto& [k, v] : info) {
        if (k == "vermagic") {
            vermagic = v;
            has_vermagic = true;
        }
        if (k == "name") info_name = v;
    }

    // The module record: exactly one section of the kernel's record size.
    int record_idx = -1, record_count = 0;
    for (std::size_t i = 0; i < obj.sections.size(); ++i)
        if (obj.sections[i].name == ".gnu.linkonce.this_module") {
            record_idx = static_cast<int>(i);
            ++record_count;
        }
    if (record_count == 0) return refuse(ENOEXEC_, "module file: no module record (.gnu.linkonce.this_module)");
    if (record_count > 1) return refuse(ENOEXEC_, "module file: more than one module record section");
    const auto& rec = obj.sections[record_idx];
    // The size check comes before the name is read at its fixed offset, and the type check ensures
    // that the section has bytes in the file.
    if (rec.size != MODULE_RECORD_SIZE || rec.type != modelf::SHT_PROGBITS)
        return refuse(ENOEXEC_, "module file: module record has size " + std::to_string(rec.size) +
                                    ", the kernel's record has " + std::to_string(MODULE_RECORD_SIZE));
    auto rec_bytes = obj.contents(rec);
    const char* rec_name = reinterpret_cast<const char*>(rec_bytes.data() + MODULE_NAME_OFFSET);
    std::size_t name_len = strnlen(rec_name, MODULE_NAME_LEN);
    // A length equal to MODULE_NAME_LEN means that the field has no terminator.
    if (name_len == 0 || name_len == MODULE_NAME_LEN)
        return refuse(ENOEXEC_, "module file: module record carries no name");
    m->name.assign(rec_name, name_len);
    const std::string& name = m->name;
    if (!info_name.empty() && info_name != name)
        return refuse(ENOEXEC_, name + ": .modinfo names the module " + info_name);

    if (!has_vermagic) return refuse(ENOEXEC_, name + ": no version magic");
    if (vermagic != kernel_release::vermagic)
        return refuse(ENOEXEC_, name + ": version magic '" + vermagic + "' should be '" +
                                    kernel_release::vermagic + "'");
    if (find_module(name)) return refuse(EEXIST_, name + ": a module of this name is already loaded");

    // Version table: every entry's CRC must equal the export's.
    int ver_idx = obj.find("__versions");
    if (ver_idx < 0) return refuse(ENOEXEC_, name + ": no version table (__versions)");
    auto ver = obj.contents(obj.sections[ver_idx]);
    if (ver.size() % sizeof(symbol_version) != 0)
        return refuse(ENOEXEC_, name + ": version table has a partial entry");
    std::map<std::string, std::uint32_t> versions;
    for (std::size_t off = 0; off < ver.size(); off += sizeof(symbol_version)) {
        symbol_version e;
        std::memcpy(&e, ver.data() + off, sizeof e);
        std::size_t len = strnlen(e.name, sizeof e.name);
        if (len == sizeof e.name) return refuse(ENOEXEC_, name + ": version table name not terminated");
        std::string sym(e.name, len);
        resolved r = resolve(sym);
        if (!r.found) return refuse(ENOENT_, name + ": Unknown symbol " + sym + " (version table)");
        // The CRC stands for the interface the module was built against; a difference means that
        // the two sides may disagree on types or layouts.
        if (e.crc != r.crc)
            return refuse(EINVAL_, name + ": CRC " + hex(e.crc) + " of symbol " + sym +
                                       " differs from the kernel's " + hex(r.crc));
        versions[sym] = static_cast<std::uint32_t>(e.crc);
    }
    if (!versions.count("module_layout"))
        return refuse(ENOEXEC_, name + ": version table lacks module_layout");

    // Bind imports.
    std::vector<std::uint64_t> sym_addr(obj.symbols.size(), 0);
    // Entry 0 of an ELF symbol table is the reserved null symbol, so counting starts at 1.
    for (std::size_t i = 1; i < obj.symbols.size(); ++i) {
        const auto& s = obj.symbols[i];
        if (!s.undefined()) continue;
        if (!s.global()) return refuse(ENOEXEC_, name + ": undefined local symbol " + s.name);
        resolved r = resolve(s.name);
        if (!r.found) return refuse(ENOENT_, name + ": Unknown symbol " + s.name);
        // The version loop accepts an export without an address, but an import needs something to
        // link to.
        if (!r.address) return refuse(ENOENT_, name + ": Unknown symbol " + s.name + " (no host definition)");
        // Without this, an import left out of the version table would be bound with its CRC never
        // compared.
        if (!versions.count(s.name)) return refuse(EINVAL_, name + ": no symbol version for " + s.name);
        sym_addr[i] = reinterpret_cast<std::uint64_t>(r.address);
        // Only noted here; the use counts are raised after init succeeds, so a failed load leaves
        // other modules' counts unchanged.
        if (r.owner && std::find(m->uses.begin(), m->uses.end(), r.owner) == m->uses.end())
            m->uses.push_back(r.owner);
    }

    if (auto e = place_sections(*m); !e.empty()) return refuse(ENOMEM_, name + ": " + e);
    std::vector<bool> unloaded(obj.symbols.size(), false);
    for (std::size_t i = 1; i < obj.symbols.size(); ++i) {
        const auto& s = obj.symbols[i];
        // Imports already have their address from the binding loop above.
        if (s.undefined() || s.shndx == modelf::SHN_UNDEF) continue;
        if (s.shndx == modelf::SHN_ABS) {
            sym_addr[i] = s.value;
        } else if (s.shndx == modelf::SHN_COMMON) {
            unmap(*m);
            return refuse(ENOEXEC_, name + ": common symbol " + s.name + " (build with -fno-common)");
        } else if (s.shndx < obj.sections.size() && m->section_addr[s.shndx]) {
            // A symbol's value is its offset in its section: 0x20 in a section placed at
            // 0x40001000 gives 0x40001020.
            sym_addr[i] = m->section_addr[s.shndx] + s.value;
        } else {
            // Not an error in itself: debugging sections may have symbols too. Only a relocation
            // in a loaded section that refers to one is refused.
            unloaded[i] = true;
        }
    }
    if (auto e = apply_relocations(*m, sym_addr, unloaded); !e.empty()) {
        unmap(*m);
        return refuse(ENOEXEC_, name + ": " + e);
    }
    protect_groups(*m);
    m->record = reinterpret_cast<module*>(m->section_addr[record_idx]);
    // The entries are module code: a record pointing elsewhere would run foreign code.
    for (auto [entry, what] : {std::pair{reinterpret_cast<std::uint64_t>(m->record->init), "init"},
                               std::pair{reinterpret_cast<std::uint64_t>(m->record->exit), "exit"}}) {
        // A null entry is allowed and means that there is nothing to call.
        if (entry && !in_module(*m, entry, 1)) {
            unmap(*m);
            return refuse(ENOEXEC_, name + ": " + what + " entry lies outside the module");
        }
    }

    // Parameters: name=value words, parsed by each record's operations before init runs.
    if (int p = obj.find("__param"); p >= 0 || !params.empty()) {
        std::vector<kernel_param*> records;
        if (p >= 0) {
            const auto& ps = obj.sections[p];
            if (ps.size % sizeof(kernel_param) != 0) {
                unmap(*m);
                return refuse(ENOEXEC_, name + ": parameter table has a partial record");
            }
            for (std::size_t off = 0; off < ps.size; off += sizeof(kernel_param)) {
                // The record is used in place rather than copied, as its operations receive its
                // address. Its pointers are usable because relocation has already filled them in.
                auto* kp = reinterpret_cast<kernel_param*>(m->section_addr[p] + off);
                // The kernel offers int parameters only; the variable must be the module's own.
                std::string pname;
                if (!module_string(*m, reinterpret_cast<std::uint64_t>(kp->name), pname) ||
                    kp->ops != &param_ops_int ||
                    !in_module(*m, reinterpret_cast<std::uint64_t>(kp->arg), sizeof(int))) {
                    unmap(*m);
                    return refuse(ENOEXEC_, name + ": parameter record " + std::to_string(records.size()) +
                                                " has a bad name, operations or variable");
                }
                records.push_back(kp);
            }
        }
        std::istringstream words(params);
        std::string word;
        while (words >> word) {
            // "debug=3" gives key "debug" and value "3", "debug=" gives an empty value, and plain
            // "debug" gives a null value. `value` points into `word`, so it lasts only until the
            // next word is read.
            auto eq = word.find('=');
            std::string key = word.substr(0, eq);
            const char* value = eq == std::string::npos ? nullptr : word.c_str() + eq + 1;
            kernel_param* found = nullptr;
            for (auto* kp : records) {
                std::string pname;
                if (module_string(*m, reinterpret_cast<std::uint64_t>(kp->name), pname) && pname == key)
                    found = kp;
            }
            // An unknown name is logged and skipped; it does not stop the load, whereas a value
            // that the operations reject does.
            if (!found) {
                log_append(std::string(KERN_WARNING) + name + ": unknown parameter '" + key + "' ignored\n");
                continue;
            }
            int err = found->ops->set(value, found);
            if (err) {
                unmap(*m);
                return refuse(-err, name + ": '" + (value ? value : "") + "' invalid for parameter '" + key + "'");
            }
        }
    }

    // Exports of this module, published once init has succeeded.
    if (int ks = obj.find("__ksymtab"); ks >= 0) {
        const auto& sec = obj.sections[ks];
        int kc = obj.find("__kcrctab");
        // There is one 4-byte CRC per export entry, so three entries need a CRC table of 12 bytes.
        if (sec.size % sizeof(export_entry) != 0 || kc < 0 ||
            obj.sections[kc].size != sec.size / sizeof(export_entry) * 4) {
            unmap(*m);
            return refuse(ENOEXEC_, name + ": export table and its CRC table do not match");
        }
        for (std::size_t i = 0; i < sec.size / sizeof(export_entry); ++i) {
            std::uint64_t entry = m->section_addr[ks] + i * sizeof(export_entry);
            export_entry e;
            std::memcpy(&e, reinterpret_cast<void*>(entry), sizeof e);
            std::uint32_t crc;
            std::memcpy(&crc, reinterpret_cast<void*>(m->section_addr[kc] + i * 4), 4);
            std::string ename;
            // Offsets are relative to the field that holds them: the value's to the start of the
            // entry, the name's to 4 bytes further on. For an entry at 0x40002000, offsets of
            // 0x100 give a value at 0x40002100 and a name at 0x40002104.
            std::uint64_t value = entry + static_cast<std::int64_t>(e.value_offset);
            if (!module_string(*m, entry + 4 + static_cast<std::int64_t>(e.name_offset), ename) ||
                !in_module(*m, value, 1)) {
                unmap(*m);
                return refuse(ENOEXEC_, name + ": export entry " + std::to_string(i) + " points outside the module");
            }
            // Covers the kernel's exports and those of modules already loaded, so that a name
            // leads to one owner whatever the search order.
            if (resolve(ename).found) {
                unmap(*m);
                return refuse(ENOEXEC_, name + ": exports duplicate symbol " + ename);
            }
            m->exports.push_back({ename, crc, reinterpret_cast<void*>(value)});
        }
    }

    if (m->record->init) {
        // Runs before the module is in the list, so lookups made during init do not find it. If it
        // fails, exit is not called: init has to undo its own work.
        int rc = m->record->init();
        if (rc != 0) {
            unmap(*m);
            // An init result of -12 is returned as -12, while a positive result is reported as
            // -22, so callers see a negative error for each failed load.
            load_result r = refuse(rc < 0 ? -rc : EINVAL_, name + ": init failed with error " + std::to_string(rc));
            r.error = rc < 0 ? rc : -EINVAL_;
            return r;
        }
    }
    for (auto* dep : m->uses) dep->users++;
    trace_event("module loaded " + name);
    load_result r;
    // Taken before the move below, which leaves `m` empty.
    r.module = m.get();
    modules().push_back(std::move(m));
    return r;
}

int unload_module(loaded_module* module) {
    auto& list = modules();
    // Compares addresses only, so a pointer that is not in the list is turned down without being
    // read.
    auto it = std::find_if(list.begin(), list.end(), [&](auto& p) { return p.get() == module; });
    if (it == list.end()) return -ENOENT_;
    if (module->users > 0) {
        log_append(std::string(KERN_ERR) + module->name + ": module is in use\n");
        return -EBUSY_;
    }
    // Exit is module code, so it has to run while the image is still mapped. The list entry goes
    // last because erasing it destroys the object that `module` points to.
    if (module->record->exit) module->record->exit();
    for (auto* dep : module->uses) dep->users--;
    trace_event("module unloaded " + module->name);
    unmap(*module);
    list.erase(it);
    return 0;
}

void unload_all_modules() {
    // Users first: the most recently loaded module cannot be needed by an earlier one.
    while (!modules().empty()) {
        // Each pass removes the last entry one way or the other, so the loop ends even when an
        // unload is refused.
        if (unload_module(modules().back().get()) != 0) {
            modules().pop_back();
        }
    }
}

const std::string& module_name(const loaded_module* module) { return module->name; }

// Returns the first match in symbol table order, local symbols included. Names defined only in
// sections that were not placed give null.
void* module_symbol(const loaded_module* module, const std::string& name) {
    const auto& obj = module->obj;
    for (const auto& s : obj.symbols) {
        if (s.name != name || s.undefined() || s.shndx == modelf::SHN_UNDEF) continue;
        if (s.shndx >= obj.sections.size() || !module->section_addr[s.shndx]) continue;
        return reinterpret_cast<void*>(module->section_addr[s.shndx] + s.value);
    }
    return nullptr;
}

void* module_record(const loaded_module* module) { return module->record; }

loaded_module* find_module(const std::string& name) {
    for (auto& m : modules())
        if (m->name == name) return m.get();
    return nullptr;
}

// Leaves `out` untouched when the name is unknown. The address can be null on success, for a
// kernel export that has only a CRC.
bool find_export(const std::string& name, export_info& out) {
    resolved r = resolve(name);
    if (!r.found) return false;
    out.address = r.address;
    out.crc = r.crc;
    out.owner = r.owner ? r.owner->name : "kernel";
    return true;
}

}  // namespace kernel
