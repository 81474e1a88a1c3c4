// Module finisher: reads a module's combined object and writes, as assembly, what the module
// file form adds to the module's own code: the build's `.modinfo` keys, the import version
// table `__versions`, the module record `__this_module`, the export sections and the release
// notes. The build assembles the output and links it behind the object with `ld -r`.
//
//   modfinish module --name N --table exports.tab [--table more.tab] --object combined.o
//                    --out meta.S [--source file]...
//   modfinish table --table exports.tab --out kernel_exports_table.cpp
//
// The finisher refuses a module that imports a symbol that no listed export provides.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kernel/export_table.h"
#include "platform/kernel/kernel_release.h"
#include "platform/kernel/module_elf.h"

namespace {

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

int fail(const std::string& message) {
    std::fprintf(stderr, "modfinish: %s\n", message.c_str());
    return 1;
}

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// 23 upper-case hex digits (92 bits) from two 64-bit FNV-1a hashes of the sources.
std::string source_version(const std::vector<std::string>& texts, const std::string& name) {
    std::uint64_t h1 = 0xcbf29ce484222325ull, h2 = 0x84222325cbf29ce4ull;
    auto mix = [&](unsigned char c) {
        h1 = (h1 ^ c) * 0x100000001b3ull;
        h2 = (h2 ^ static_cast<unsigned char>(c + 0x5a)) * 0x100000001b3ull;
    };
    for (char c : name) mix(static_cast<unsigned char>(c));
    for (const auto& t : texts)
        for (char c : t) mix(static_cast<unsigned char>(c));
    char buf[40];
    std::snprintf(buf, sizeof buf, "%016llX%016llX", static_cast<unsigned long long>(h1),
                  static_cast<unsigned long long>(h2));
    return std::string(buf).substr(0, 23);
}

std::string asm_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

int finish_module(const std::map<std::string, std::vector<std::string>>& args) {
    auto one = [&](const char* key) -> std::string {
        auto it = args.find(key);
        return it == args.end() || it->second.empty() ? std::string() : it->second.front();
    };
    const std::string name = one("--name"), table_path = one("--table"),
                      object_path = one("--object"), out_path = one("--out");
    if (name.empty() || table_path.empty() || object_path.empty() || out_path.empty())
        return fail("module: --name, --table, --object and --out are required");
    if (name.size() >= 56) return fail("module name too long for the module record");

    // Further tables (test modules' own exports) follow the kernel's.
    std::string object_bytes, error;
    std::vector<exports::row> table;
    for (const auto& path : args.at("--table")) {
        std::string text;
        if (!read_file(path, text)) return fail("cannot read " + path);
        if (!exports::parse_table(text, table, error)) return fail(path + ": " + error);
    }
    if (!read_file(object_path, object_bytes)) return fail("cannot read " + object_path);
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(object_bytes.data()),
                                        object_bytes.size());
    modelf::object obj;
    if (auto e = modelf::parse(bytes, obj); !e.empty()) return fail(object_path + ": " + e);

    std::map<std::string, const exports::row*> by_name;
    for (const auto& r : table) by_name[r.name] = &r;

    // Imports, in the order of the symbol table; the record is ours to define.
    std::vector<const exports::row*> imports;
    std::vector<std::string> depends;
    std::map<std::string, const modelf::symbol*> defined;
    for (const auto& s : obj.symbols) {
        if (s.global() && !s.undefined() && !s.name.empty()) defined[s.name] = &s;
    }
    for (const auto& s : obj.symbols) {
        if (!s.undefined() || !s.global() || s.name == "__this_module") continue;
        auto it = by_name.find(s.name);
        if (it == by_name.end() || it->second->owner == name)
            return fail(name + " imports " + s.name + ", which the kernel does not export");
        imports.push_back(it->second);
        const std::string& owner = it->second->owner;
        if (owner != "kernel" && std::find(depends.begin(), depends.end(), owner) == depends.end())
            depends.push_back(owner);
    }
    auto layout = by_name.find("module_layout");
    if (layout == by_name.end()) return fail("the export table has no module_layout");
    if (!defined.count("init_module") || !defined.count("cleanup_module"))
        return fail(name + " defines no init_module or no cleanup_module");

    // Exports: the module's own rows, in declaration order.
    std::vector<const exports::row*> exported;
    for (const auto& r : table) {
        if (r.owner != name) continue;
        if (!defined.count(r.name)) return fail(name + " does not define its export " + r.name);
        exported.push_back(&r);
    }

    std::vector<std::string> sources;
    if (auto it = args.find("--source"); it != args.end()) {
        for (const auto& path : it->second) {
            std::string text;
            if (!read_file(path, text)) return fail("cannot read " + path);
            sources.push_back(text);
        }
    }

    std::ostringstream o;
    o << "# Written by modfinish for module " << name << "; do not edit.\n";
    o << "\t.section .modinfo,\"a\"\n";
    std::string dep_list;
    for (const auto& d : depends) dep_list += (dep_list.empty() ? "" : ",") + d;
    for (const std::string& kv :
         {"srcversion=" + source_version(sources, name), "depends=" + dep_list,
          std::string("intree=Y"), "name=" + name, std::string("retpoline=Y"),
          std::string("vermagic=") + kernel_release::vermagic})
        o << "\t.asciz " << asm_string(kv) << "\n";

    o << "\n\t.section __versions,\"a\"\n\t.balign 32\n";
    auto version = [&](const exports::row* r) {
        if (r->name.size() >= 56) return false;
        o << "\t.quad " << hex32(r->crc) << "\n\t.asciz " << asm_string(r->name) << "\n\t.zero "
          << 56 - r->name.size() - 1 << "\n";
        return true;
    };
    for (const auto* r : imports)
        if (!version(r)) return fail("import name too long: " + r->name);
    version(layout->second);

    o << "\n\t.section .gnu.linkonce.this_module,\"aw\"\n\t.balign 64\n"
      << "\t.globl __this_module\n\t.type __this_module, @object\n\t.size __this_module, 1216\n"
      << "__this_module:\n\t.zero 0x18\n\t.asciz " << asm_string(name) << "\n\t.zero "
      << 0x138 - 0x18 - name.size() - 1 << "\n\t.quad init_module\n\t.zero "
      << 0x480 - 0x138 - 8 << "\n\t.quad cleanup_module\n\t.zero " << 1216 - 0x480 - 8 << "\n";

    if (!exported.empty()) {
        o << "\n\t.section __ksymtab_strings,\"aMS\",@progbits,1\n";
        for (const auto* r : exported)
            o << "__kstrtab_" << r->name << ":\n\t.asciz " << asm_string(r->name) << "\n__kstrtabns_"
              << r->name << ":\n\t.asciz \"\"\n";
        std::vector<const exports::row*> sorted = exported;
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto* a, const auto* b) { return a->name < b->name; });
        o << "\n\t.section __ksymtab,\"a\"\n\t.balign 8\n";
        for (const auto* r : sorted)
            o << "__ksymtab_" << r->name << ":\n\t.long " << r->name << " - .\n\t.long __kstrtab_"
              << r->name << " - .\n\t.long __kstrtabns_" << r->name << " - .\n";
        o << "\n\t.section __kcrctab,\"a\"\n\t.balign 4\n";
        for (const auto* r : sorted) o << "__crc_" << r->name << ":\n\t.long " << hex32(r->crc) << "\n";
    }

    // Release notes: owner "Orvex" (6 bytes with its NUL, padded to 8), then the descriptor.
    o << "\n\t.section .note.Orvex,\"a\",@note\n\t.balign 4\n"
      << "\t.long 6\n\t.long 4\n\t.long 0x101\n\t.asciz \"Orvex\"\n\t.balign 4\n\t.long 0\n"
      << "release_note:\n\t.long 6\n\t.long " << kernel_release::release_len + 1
      << "\n\t.long 0x100\n\t.asciz \"Orvex\"\n\t.balign 4\n\t.asciz "
      << asm_string(kernel_release::release) << "\n\t.balign 4\n";
    o << "\n\t.section .note.GNU-stack,\"\",@progbits\n";

    if (!write_file(out_path, o.str())) return fail("cannot write " + out_path);
    return 0;
}

int write_table(const std::map<std::string, std::vector<std::string>>& args) {
    auto t = args.find("--table"), out = args.find("--out");
    if (t == args.end() || out == args.end() || t->second.empty() || out->second.empty())
        return fail("table: --table and --out are required");
    std::string text, error;
    if (!read_file(t->second.front(), text)) return fail("cannot read " + t->second.front());
    std::vector<exports::row> table;
    if (!exports::parse_table(text, table, error)) return fail(t->second.front() + ": " + error);
    std::ostringstream o;
    o << "// Written by modfinish from exports.tab; do not edit.\n"
      << "#include \"platform/kernel/kernel_exports.h\"\n\n"
      << "// Weak: an export whose host definition is missing reads as absent at load.\n"
      << "extern \"C\" {\n";
    for (const auto& r : table)
        if (r.owner == "kernel") o << "extern char " << r.host_symbol << "[] __attribute__((weak));\n";
    o << "}\n\nnamespace kernel {\n\nconst kernel_export kernel_export_table[] = {\n";
    std::size_t count = 0;
    for (const auto& r : table) {
        if (r.owner != "kernel") continue;
        o << "    {\"" << r.name << "\", " << hex32(r.crc) << "u, " << r.host_symbol << "},\n";
        ++count;
    }
    o << "};\nconst std::size_t kernel_export_count = " << count << ";\n\n}  // namespace kernel\n";
    if (!write_file(out->second.front(), o.str())) return fail("cannot write " + out->second.front());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return fail("usage: modfinish module|table --option value ...");
    std::map<std::string, std::vector<std::string>> args;
    for (int i = 2; i + 1 < argc; i += 2) args[argv[i]].push_back(argv[i + 1]);
    if ((argc - 2) % 2 != 0) return fail("every option takes one value");
    std::string mode = argv[1];
    if (mode == "module") return finish_module(args);
    if (mode == "table") return write_table(args);
    return fail("unknown mode " + mode);
}
