// The module file form of the three modules, read from the built files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "orvex/module.h"
#include "platform/kernel/export_table.h"
#include "platform/kernel/kernel_release.h"
#include "tests/modules/module_file_view.h"

namespace {

// The tests open each built module through module_file_view and compare its section bytes, symbols
// and relocations with the expectations in cases(). Most run once per module, and what differs
// between modules comes from the case fields or from a check on the module's name. Symbol
// checksums are read from exports.tab by export_table, so the module files and that table are held
// to each other. Several layouts are checked to the byte, including padding, which means a change
// to a record's size or field order shows up here first.
const char* const VERMAGIC = "6.18.64-1qz7 SMP preempt mod_unload modversions ";

struct module_case {
    // Opens the module file, and is also the expected value of the "name" key and the text stored
    // in the module record.
    const char* name;
    // The module's own keys, then the keys the build adds; "*" stands for any non-empty value
    // and srcversion is checked for its form.
    std::vector<std::pair<std::string, std::string>> keys;
    const char* param;  // nullptr: no parameter
    // Must be in byte order, because row i of __ksymtab is compared with entry i. Upper case sorts
    // before the underscore and the underscore before lower case, so NS8390_init comes first, then
    // __alloc_ei_netdev, then the ei_ names.
    std::vector<std::string> exports_sorted;
};

// The order counts, since the modinfo test compares keys by position. The value given for
// srcversion is not compared. VERMAGIC is compared whole, including its trailing space.
std::vector<std::pair<std::string, std::string>> build_keys(const char* name) {
    return {{"srcversion", ""}, {"depends", ""}, {"intree", "Y"}, {"name", name},
            {"retpoline", "Y"}, {"vermagic", VERMAGIC}};
}

std::vector<module_case> cases() {
    std::vector<module_case> out;
    module_case dummy{"dummy",
                      {{"alias", "rtnl-link-dummy"},
                       {"description", "Dummy netdevice driver which discards all packets sent to it"},
                       {"license", "GPL"},
                       {"parm", "numdummies:Number of dummy pseudo devices"},
                       {"parmtype", "numdummies:int"}},
                      "numdummies",
                      {}};
    module_case ns8390{"8390",
                       {{"license", "GPL"},
                        {"description", "National Semiconductor 8390 core driver"},
                        {"parm", "msg_enable:Debug message level (see orvex/netdevice.h for bitmap)"},
                        {"parmtype", "msg_enable:int"}},
                       "msg_enable",
                       {"NS8390_init", "__alloc_ei_netdev", "ei_close", "ei_get_stats", "ei_interrupt",
                        "ei_netdev_ops", "ei_open", "ei_poll", "ei_set_multicast_list", "ei_start_xmit",
                        "ei_tx_timeout"}};
    module_case core{"core",
                     {{"license", "GPL"},
                      {"description", "Silicon Labs C2 port support v. 0.51.0"},
                      {"author", "*"}},
                     nullptr,
                     {"c2port_device_register", "c2port_device_unregister"}};
    // The loop goes through pointers so that the build keys are appended to the cases themselves
    // before each is copied into out. They go after the module's own keys: dummy ends with 5 + 6 =
    // 11 entries, 8390 with 10 and core with 9.
    for (module_case* c : {&dummy, &ns8390, &core}) {
        auto extra = build_keys(c->name);
        c->keys.insert(c->keys.end(), extra.begin(), extra.end());
        out.push_back(*c);
    }
    return out;
}

std::vector<exports::row> export_table() {
    std::ifstream in(std::string(SOURCE_DIR) + "/platform/kernel/exports.tab");
    std::stringstream text;
    text << in.rdbuf();
    std::vector<exports::row> rows;
    std::string error;
    // A parse error is recorded as a failure but does not stop the test; the caller still gets
    // whatever rows were filled in.
    EXPECT_TRUE(exports::parse_table(text.str(), rows, error)) << error;
    return rows;
}

std::uint32_t table_crc(const std::vector<exports::row>& rows, const std::string& name) {
    for (const auto& r : rows)
        if (r.name == name) return r.crc;
    // The failure is already recorded at this point, so the 0 returned afterwards only lets the
    // caller carry on to its other comparisons.
    ADD_FAILURE() << name << " not in the export table";
    return 0;
}

class ModuleFile : public ::testing::TestWithParam<module_case> {};

// Works in two passes: the parsed entries are compared one by one, then joined again and compared
// with the raw section. The second pass catches padding or stray bytes that the parsed list would
// not show.
TEST_P(ModuleFile, ModinfoHoldsTheKeysInOrderWithNothingBetween) {
    const module_case& c = GetParam();
    module_file_view f(c.name);
    auto info = f.modinfo();
    // Has to stop the test on a mismatch, because the loop indexes c.keys by positions in info.
    ASSERT_EQ(info.size(), c.keys.size());
    std::string expected_bytes;
    for (std::size_t i = 0; i < info.size(); ++i) {
        EXPECT_EQ(info[i].first, c.keys[i].first) << "key " << i;
        if (info[i].first == "srcversion") {
            EXPECT_EQ(info[i].second.size(), 23u);
            EXPECT_TRUE(std::all_of(info[i].second.begin(), info[i].second.end(),
                                    [](char ch) { return std::isdigit(ch) || (ch >= 'A' && ch <= 'F'); }))
                << info[i].second;
        } else if (c.keys[i].second == "*") {
            EXPECT_FALSE(info[i].second.empty());
        } else {
            EXPECT_EQ(info[i].second, c.keys[i].second) << info[i].first;
        }
        // Adding '\0' as a character appends a real NUL, where a "\0" literal would append
        // nothing. An entry such as license=GPL therefore counts 7 + 1 + 3 + 1 = 12 bytes.
        expected_bytes += info[i].first + "=" + info[i].second + '\0';
    }
    auto bytes = f.contents(".modinfo");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected_bytes);
}

TEST(ModuleFileSet, SourceVersionsDiffer) {
    // A set drops duplicates, so two modules with the same srcversion would leave fewer than three
    // tags.
    std::set<std::string> tags;
    for (const auto& c : cases()) {
        module_file_view f(c.name);
        for (auto& [k, v] : f.modinfo())
            if (k == "srcversion") tags.insert(v);
    }
    EXPECT_EQ(tags.size(), 3u);
}

// The expected list is taken from the module's own symbol table, in symbol order, so __versions
// must hold one entry per import in that same order. A new import needs a row in the export table,
// or table_crc fails.
TEST_P(ModuleFile, VersionTableListsEveryImportThenModuleLayout) {
    const module_case& c = GetParam();
    module_file_view f(c.name);
    auto rows = export_table();
    std::vector<std::string> imports;
    // Undefined alone is not enough: ELF reserves symbol 0 as an undefined local entry with no
    // name, and the global test keeps it out.
    for (const auto& s : f.obj.symbols)
        if (s.undefined() && s.global()) imports.push_back(s.name);
    imports.push_back("module_layout");

    auto table = f.contents("__versions");
    // The remainder is checked before the division, which would otherwise hide a partial entry at
    // the end.
    ASSERT_EQ(table.size() % sizeof(symbol_version), 0u);
    ASSERT_EQ(table.size() / sizeof(symbol_version), imports.size());
    for (std::size_t i = 0; i < imports.size(); ++i) {
        symbol_version e;
        // Copied out instead of cast, because a position in a byte buffer need not be aligned for
        // symbol_version.
        std::memcpy(&e, table.data() + i * sizeof e, sizeof e);
        EXPECT_EQ(std::string(e.name), imports[i]) << "entry " << i;
        EXPECT_EQ(e.crc, table_crc(rows, imports[i])) << imports[i];
        // NUL-padded after the name.
        for (std::size_t k = std::strlen(e.name); k < sizeof e.name; ++k) EXPECT_EQ(e.name[k], 0);
    }
    EXPECT_EQ(f.section("__versions")->align, 32u);
}

TEST_P(ModuleFile, ImportsIncludeTheBuildSupportSymbols) {
    const module_case& c = GetParam();
    module_file_view f(c.name);
    for (const char* name : {"__fentry__", "__x86_return_thunk", "__stack_chk_fail", "__ref_stack_chk_guard"}) {
        // The symbol must be present and undefined. A definition inside the module would satisfy
        // its references without importing anything.
        const auto* s = f.symbol(name);
        ASSERT_NE(s, nullptr) << name;
        EXPECT_TRUE(s->undefined()) << name;
    }
    // Imports that only some modules have: the indirect-call thunk where code calls through
    // pointers, the processor number where it touches per-processor data or ends a preload,
    // and in core the preemption counter and the interrupt-entry call sites' placeholder.
    const std::map<std::string, std::vector<const char*>> own = {
        {"dummy", {"debug_smp_processor_id"}},
        {"8390", {"__x86_indirect_thunk_rax"}},
        {"core",
         {"__x86_indirect_thunk_rax", "BUG_func", "__preempt_count", "preempt_count_sub",
          "__SCT__preempt_schedule", "debug_smp_processor_id"}},
    };
    // at() throws for a name that is not in the map, so a module added to cases() needs a row in
    // own as well.
    for (const char* name : own.at(c.name)) {
        const auto* s = f.symbol(name);
        ASSERT_NE(s, nullptr) << c.name << " lacks " << name;
        EXPECT_TRUE(s->undefined()) << name;
    }
}

// The other tests compare module files with the table, so a checksum changed in both places would
// pass there. These literals hold the table itself to fixed values.
TEST(ModuleFileCrcs, GivenKernelCrcs) {
    auto rows = export_table();
    EXPECT_EQ(table_crc(rows, "alloc_netdev_mqs"), 0x744cee9fu);
    EXPECT_EQ(table_crc(rows, "_printk"), 0x92997ed8u);
    EXPECT_EQ(table_crc(rows, "module_layout"), 0xa5f44886u);
    // The port registry's two exports: __kcrctab takes these (ExportSections), and a pin driver's
    // __versions must carry the same values to load.
    EXPECT_EQ(table_crc(rows, "c2port_device_register"), 0xdbe33aacu);
    EXPECT_EQ(table_crc(rows, "c2port_device_unregister"), 0xd1771935u);
}

// The record must be zero in the file except for the name; the two function pointers exist only as
// relocations. Any further field that gets a value breaks either the byte loop or the relocation
// count.
TEST_P(ModuleFile, RecordCarriesNameInitAndExitOnly) {
    const module_case& c = GetParam();
    module_file_view f(c.name);
    const auto* rec = f.section(".gnu.linkonce.this_module");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->size, 1216u);
    EXPECT_EQ(rec->align, 64u);
    EXPECT_EQ(rec->flags, modelf::SHF_ALLOC | modelf::SHF_WRITE);
    auto bytes = f.contents(".gnu.linkonce.this_module");
    std::string name = c.name;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::uint8_t want = 0;
        // The name starts at 0x18. For dummy, bytes 0x18 to 0x1c hold the five letters and byte
        // 0x1d must be zero again, which ends the string.
        if (i >= 0x18 && i < 0x18 + name.size()) want = static_cast<std::uint8_t>(name[i - 0x18]);
        ASSERT_EQ(bytes[i], want) << "byte " << i;
    }
    auto relocs = f.relocations_of(".gnu.linkonce.this_module");
    ASSERT_EQ(relocs.size(), 2u);
    // The order of entries in a relocation section is not what is being tested, so they are sorted
    // by offset to line up with want.
    std::sort(relocs.begin(), relocs.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
    // Both slots are 8-byte aligned and inside the 1216-byte record: 0x480 is 1152, so the last
    // one ends at 1160. These relocations carry their own addend, which is why the bytes at these
    // offsets are still zero in the file.
    const std::pair<std::uint64_t, const char*> want[] = {{0x138, "init_module"}, {0x480, "cleanup_module"}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(relocs[i].offset, want[i].first);
        EXPECT_EQ(relocs[i].type, modelf::R_X86_64_64);
        EXPECT_EQ(relocs[i].addend, 0);
        EXPECT_EQ(f.obj.symbols[relocs[i].sym].name, want[i].second);
    }
    const auto* sym = f.symbol("__this_module");
    ASSERT_NE(sym, nullptr);
    EXPECT_EQ(sym->bind, modelf::STB_GLOBAL);
    EXPECT_EQ(sym->size, 1216u);
    // Both entries are global functions of the entry sections.
    for (auto [entry, sec] : {std::pair{"init_module", ".init.text"}, std::pair{"cleanup_module", ".exit.text"}}) {
        const auto* e = f.symbol(entry);
        ASSERT_NE(e, nullptr) << entry;
        EXPECT_EQ(e->bind, modelf::STB_GLOBAL);
        // For a defined symbol shndx is the index of its section, so this ties each entry function
        // to the section holding its code.
        EXPECT_EQ(f.obj.sections[e->shndx].name, sec);
    }
}

TEST_P(ModuleFile, EntryPointerSectionsHoldOnePointerEach) {
    const module_case& c = GetParam();
    module_file_view f(c.name);
    for (auto [sec, entry] : {std::pair{".init.data", "init_module"}, std::pair{".exit.data", "cleanup_module"}}) {
        const auto* s = f.section(sec);
        ASSERT_NE(s, nullptr) << sec;
        // Eight bytes leave room for one pointer, and the single 64-bit relocation below says
        // which function it points to.
        EXPECT_EQ(s->size, 8u);
        EXPECT_EQ(s->align, 8u);
        auto relocs = f.relocations_of(sec);
        ASSERT_EQ(relocs.size(), 1u);
        EXPECT_EQ(relocs[0].type, modelf::R_X86_64_64);
        EXPECT_EQ(f.obj.symbols[relocs[0].sym].name, entry);
    }
}

TEST_P(ModuleFile, ReleaseNotesAreSixtyBytes) {
    const module_case& c = GetParam();
    module_file_view f(c.name);
    const auto* s = f.section(".note.Orvex");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->type, 7u);  // note
    EXPECT_EQ(s->align, 4u);
    // Two ELF notes, each made of three 4-byte words, a name and a descriptor, the last two padded
    // to 4 bytes. The first takes 12 + 8 + 4 = 24 bytes and the second 12 + 8 + 16 = 36. The
    // second descriptor's length of 13 counts the 12 release characters and their NUL, without the
    // padding. The release also appears in VERMAGIC, so the two must change together.
    const std::uint8_t want[60] = {
        6, 0, 0, 0, 4, 0, 0, 0, 0x01, 0x01, 0, 0, 'O', 'r', 'v', 'e', 'x', 0, 0, 0, 0, 0, 0, 0,
        6, 0, 0, 0, 13, 0, 0, 0, 0x00, 0x01, 0, 0, 'O', 'r', 'v', 'e', 'x', 0, 0, 0,
        '6', '.', '1', '8', '.', '6', '4', '-', '1', 'q', 'z', '7', 0, 0, 0, 0};
    auto bytes = f.contents(".note.Orvex");
    // Must stop on a mismatch, since std::equal reads as many bytes from want as there are in
    // bytes.
    ASSERT_EQ(bytes.size(), 60u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), want));
}

// Walks every relocation section found in the file instead of a list of names, so a section added
// later is covered too.
TEST_P(ModuleFile, OnlyTheFourRelocationTypes) {
    const module_case& c = GetParam();
    module_file_view f(c.name);
    const std::set<std::uint32_t> allowed = {modelf::R_X86_64_64, modelf::R_X86_64_PC32,
                                             modelf::R_X86_64_PLT32, modelf::R_X86_64_32S};
    for (const auto& s : f.obj.sections) {
        if (s.type != modelf::SHT_RELA) continue;
        // In a relocation section, info is the index of the section being patched. Relocations for
        // .text must therefore sit in .rela.text, and those for __param in .rela__param.
        EXPECT_EQ(s.name, ".rela" + f.obj.sections[s.info].name);
        for (const auto& r : f.obj.relocations(s)) EXPECT_TRUE(allowed.count(r.type)) << s.name << " type " << r.type;
    }
    EXPECT_EQ(f.section(".eh_frame"), nullptr);
}

TEST_P(ModuleFile, ParameterRecord) {
    const module_case& c = GetParam();
    module_file_view f(c.name);
    if (!c.param) {
        // Without a parameter the section has to be absent, not merely empty.
        EXPECT_EQ(f.section("__param"), nullptr);
        return;
    }
    const auto* s = f.section("__param");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->size, 40u);
    EXPECT_EQ(s->align, 8u);
    EXPECT_EQ(s->flags, modelf::SHF_ALLOC);
    auto bytes = f.contents("__param");
    kernel_param kp;
    // The pointer fields are not filled in until relocation, so only the plain fields of kp are
    // compared; the pointers are checked through their relocations.
    std::memcpy(&kp, bytes.data(), sizeof kp);
    bool is_dummy = std::string(c.name) == "dummy";
    EXPECT_EQ(kp.perm, is_dummy ? 0 : 0444);
    EXPECT_EQ(kp.level, -1);
    EXPECT_EQ(kp.flags, 0);
    EXPECT_EQ(kp.reserved, 0u);

    // name, owner, ops and arg are 64-bit absolute relocations.
    auto relocs = f.relocations_of("__param");
    ASSERT_EQ(relocs.size(), 4u);
    std::map<std::uint64_t, std::pair<std::string, std::int64_t>> by_offset;
    for (const auto& r : relocs) {
        EXPECT_EQ(r.type, modelf::R_X86_64_64);
        const auto& sym = f.obj.symbols[r.sym];
        // Type 3 is a section symbol, which normally has no name of its own, so the name of the
        // section it stands for is recorded instead. This lets a relocation refer to its target
        // through either kind of symbol.
        by_offset[r.offset] = {sym.type == 3 ? f.obj.sections[sym.shndx].name : sym.name, r.addend};
    }
    EXPECT_EQ(by_offset[8].first, "__this_module");
    EXPECT_EQ(by_offset[16].first, "param_ops_int");
    // The name string lives in .rodata and reads as the parameter's name.
    const auto* name_sym = f.symbol(std::string("__param_str_") + c.param);
    ASSERT_NE(name_sym, nullptr);
    EXPECT_EQ(f.obj.sections[name_sym->shndx].name, ".rodata");
    auto rodata = f.contents(".rodata");
    // In a relocatable file a symbol's value is its offset within its section, so it can index the
    // section contents directly. The same holds for the variable in .data below.
    EXPECT_STREQ(reinterpret_cast<const char*>(rodata.data() + name_sym->value), c.param);
    // The variable: numdummies in .data with 1, msg_enable in .bss.
    const auto* var = f.symbol(c.param);
    ASSERT_NE(var, nullptr);
    const std::string var_section = f.obj.sections[var->shndx].name;
    if (is_dummy) {
        EXPECT_EQ(var_section, ".data");
        auto data = f.contents(".data");
        int initial;
        std::memcpy(&initial, data.data() + var->value, 4);
        EXPECT_EQ(initial, 1);
    } else {
        // .bss stores no bytes in the file and starts as zero, so being placed there already fixes
        // the initial value.
        EXPECT_EQ(var_section, ".bss");
    }
}

// Two orders meet here. Strings follow the order of declaration, while __ksymtab and __kcrctab
// follow the sorted names, so in 8390 the first string is ei_open but the first table row is
// NS8390_init. Row i of both tables must describe the same symbol.
TEST_P(ModuleFile, ExportSections) {
    const module_case& c = GetParam();
    module_file_view f(c.name);
    if (c.exports_sorted.empty()) {
        for (const char* s : {"__ksymtab", "__kcrctab", "__ksymtab_strings"}) EXPECT_EQ(f.section(s), nullptr) << s;
        return;
    }
    auto rows = export_table();
    std::vector<std::string> declared;
    for (const auto& r : rows)
        if (r.owner == c.name) declared.push_back(r.name);
    // The order of declaration in the sources, which the table must keep.
    const std::map<std::string, std::vector<std::string>> declaration_order = {
        {"8390",
         {"ei_open", "ei_close", "ei_start_xmit", "ei_get_stats", "ei_set_multicast_list",
          "ei_tx_timeout", "ei_interrupt", "ei_poll", "ei_netdev_ops", "__alloc_ei_netdev",
          "NS8390_init"}},
        {"core", {"c2port_device_register", "c2port_device_unregister"}},
    };
    // at() throws for an exporting module with no entry in the map, so one added to cases() needs
    // its declaration order listed above.
    EXPECT_EQ(declared, declaration_order.at(c.name));

    // Strings: declaration order, each name followed by an empty namespace string.
    std::string want_strings;
    // c2port_device_register has 22 characters and takes 24 bytes with its two NULs, so the next
    // name starts at offset 24.
    for (const auto& n : declared) want_strings += n + '\0' + '\0';
    auto strings = f.contents("__ksymtab_strings");
    EXPECT_EQ(std::string(strings.begin(), strings.end()), want_strings);
    EXPECT_EQ(f.section("__ksymtab")->align, 8u);
    EXPECT_EQ(f.section("__kcrctab")->align, 4u);

    // Table: byte-sorted names; three PC-relative fields with addend 0.
    auto ksymtab = f.contents("__ksymtab");
    // Each row is three 4-byte fields. The 11 exports of 8390 give 132 bytes here, 33 relocations
    // and 44 bytes of checksums.
    ASSERT_EQ(ksymtab.size(), c.exports_sorted.size() * 12);
    auto relocs = f.relocations_of("__ksymtab");
    ASSERT_EQ(relocs.size(), c.exports_sorted.size() * 3);
    // Sorting by offset makes entry i * 3 + k the relocation for field k of row i; row 2, for
    // example, uses entries 6, 7 and 8. The fields are the exported symbol, its name string and
    // its namespace string.
    std::sort(relocs.begin(), relocs.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
    auto kcrc = f.contents("__kcrctab");
    ASSERT_EQ(kcrc.size(), c.exports_sorted.size() * 4);
    for (std::size_t i = 0; i < c.exports_sorted.size(); ++i) {
        const std::string& name = c.exports_sorted[i];
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(relocs[i * 3 + k].type, modelf::R_X86_64_PC32);
            EXPECT_EQ(relocs[i * 3 + k].addend, 0);
        }
        EXPECT_EQ(f.obj.symbols[relocs[i * 3].sym].name, name);
        const auto& name_sym = f.obj.symbols[relocs[i * 3 + 1].sym];
        // The addend is zero, so the symbol's value alone gives the position of the string in
        // __ksymtab_strings.
        EXPECT_STREQ(reinterpret_cast<const char*>(strings.data() + name_sym.value), name.c_str());
        const auto& ns_sym = f.obj.symbols[relocs[i * 3 + 2].sym];
        EXPECT_EQ(strings[ns_sym.value], 0);
        std::uint32_t crc;
        std::memcpy(&crc, kcrc.data() + i * 4, 4);
        EXPECT_EQ(crc, table_crc(rows, name)) << name;
    }
}

TEST_P(ModuleFile, SectionFlagsAndAlignments) {
    const module_case& c = GetParam();
    module_file_view f(c.name);
    constexpr auto A = modelf::SHF_ALLOC, W = modelf::SHF_WRITE, X = modelf::SHF_EXECINSTR;
    struct row {
        const char* name;
        std::uint64_t flags;
        std::uint64_t align;  // 0: any
    };
    const row rows[] = {{".text", A | X, 32},      {".init.text", A | X, 32}, {".exit.text", A | X, 32},
                        {".init.data", A | W, 8},  {".exit.data", A | W, 8},  {".rodata", A, 32},
                        {".modinfo", A, 1},        {".data", A | W, 0},       {".bss", A | W, 0}};
    for (const auto& r : rows) {
        const auto* s = f.section(r.name);
        if (std::string(r.name) == ".bss" && !s) continue;  // a module may have no zero-filled data
        ASSERT_NE(s, nullptr) << r.name;
        // Only these three bits are compared; any other flag on the section is ignored.
        EXPECT_EQ(s->flags & (A | W | X), r.flags) << r.name;
        if (r.align) {
            EXPECT_EQ(s->align, r.align) << r.name;
        }
    }
    const auto* str = f.section(".rodata.str1.1");
    ASSERT_NE(str, nullptr);
    // The two bits are SHF_MERGE (0x10) and SHF_STRINGS (0x20), and both must be set.
    EXPECT_EQ(str->flags & 0x30, 0x30u);  // mergeable strings
    // The two network-and-port cores print messages: their cold paths and 8-aligned strings
    // get sections of their own, which the message-free dummy has no use for.
    const bool prints = std::string(c.name) != "dummy";
    // These rows reuse the same struct, but their alignment is compared without the exception for
    // 0, so each needs its exact value.
    const row printing_rows[] = {{".text.unlikely", A | X, 1}, {".rodata.str1.8", A, 8}};
    for (const auto& r : printing_rows) {
        const auto* s = f.section(r.name);
        if (!prints) {
            EXPECT_EQ(s, nullptr) << r.name;
            continue;
        }
        ASSERT_NE(s, nullptr) << r.name;
        EXPECT_EQ(s->flags & (A | W | X), r.flags) << r.name;
        EXPECT_EQ(s->align, r.align) << r.name;
    }
    if (std::string(c.name) == "dummy") {
        const auto* rm = f.section(".data..read_mostly");
        ASSERT_NE(rm, nullptr);
        EXPECT_EQ(rm->align, 32u);
        const auto* ops = f.symbol("dummy_link_ops");
        ASSERT_NE(ops, nullptr);
        EXPECT_EQ(f.obj.sections[ops->shndx].name, ".data..read_mostly");
    }
    // ELF header: relocatable, x86-64, no program headers, entry 0.
    std::uint64_t entry;
    // The entry address of a 64-bit ELF header is at offset 24, after 16 identification bytes, two
    // 2-byte fields and a 4-byte version.
    std::memcpy(&entry, f.bytes.data() + 24, 8);
    EXPECT_EQ(entry, 0u);
}

// The prefix gives names such as mdummy and m8390, so that no test name begins with a digit.
INSTANTIATE_TEST_SUITE_P(AllModules, ModuleFile, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string("m") + info.param.name; });

}  // namespace
