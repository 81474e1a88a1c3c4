// The loader: what it refuses, how it places and links a module, parameters, entries, exports.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <sys/wait.h>

#include "orvex/module.h"
#include "platform/kernel/host/kernel_sim.h"
#include "platform/kernel/host/module_loader.h"
#include "tests/modules/module_file_view.h"

namespace {

// Runs built module files through the simulated kernel's loader and checks both outcomes: a
// refusal with its error and message, or a module whose record, symbols, parameters and exports
// are as expected. The fixture resets the kernel before a test; afterwards it unloads what is
// left, checks that the kernel is idle and resets again. The refusal cases damage dummy's bytes in
// memory with the helpers below and hand the image to the loader. The last test stands outside the
// fixture and runs the finisher as a separate process.
class Loader : public ::testing::Test {
protected:
    void SetUp() override { kernel::reset(); }
    void TearDown() override {
        // Modules must go before the idle check, since a loaded one still holds its devices. The
        // text after << is evaluated only when the check fails, so front() is not called on the
        // passing path.
        kernel::unload_all_modules();
        EXPECT_TRUE(kernel::check_idle().empty()) << kernel::faults().front();
        kernel::reset();
    }
};

// Replaces the first occurrence of `from` at or after `start` with `to` (same length).
void patch_text(std::vector<std::uint8_t>& b, std::uint64_t start, std::uint64_t size,
                const std::string& from, const std::string& to) {
    // Equal lengths keep every later byte in place, so the offsets stored in the ELF headers still
    // hold after the edit.
    ASSERT_EQ(from.size(), to.size());
    // The search is confined to the given range, so the same text in another section is neither
    // found nor changed.
    std::string hay(b.begin() + start, b.begin() + start + size);
    auto pos = hay.find(from);
    ASSERT_NE(pos, std::string::npos) << from;
    std::memcpy(b.data() + start + pos, to.data(), to.size());
}

// Returns the file offset of a symbol's record in `__versions`. Records are 64 bytes long, with
// the CRC in the first 8 and the NUL-terminated name after it, so callers change the CRC at +0 and
// the name at +8. ADD_FAILURE is used because ASSERT cannot stand in a function that returns a
// value.
std::uint64_t version_entry(const module_file_view& f, const std::string& sym) {
    const auto* s = f.section("__versions");
    for (std::uint64_t off = 0; off < s->size; off += 64)
        if (sym == reinterpret_cast<const char*>(f.bytes.data() + s->offset + off + 8)) return s->offset + off;
    ADD_FAILURE() << sym << " not in __versions";
    return 0;
}

// File offset of the first relocation record of `rela_name` with the given type.
std::uint64_t first_rela(const module_file_view& f, const std::string& rela_name, std::uint32_t type) {
    const auto* s = f.section(rela_name);
    // An Elf64_Rela record takes 24 bytes: the place at 0, the info word at 8 and the addend at
    // 16. The type is the low half of the info word, which comes first in a little-endian file, so
    // four bytes at +8 are enough.
    for (std::uint64_t off = 0; off < s->size; off += 24) {
        std::uint32_t t;
        std::memcpy(&t, f.bytes.data() + s->offset + off + 8, 4);
        if (t == type) return s->offset + off;
    }
    ADD_FAILURE() << "no relocation of type " << type << " in " << rela_name;
    return 0;
}

// Gives the file offset of a section's own header, not of its contents. The ELF header stores the
// start of the header table at byte 40, and each entry is 64 bytes, so section 3 has its header at
// that start plus 192. The section must exist.
std::uint64_t section_header(const module_file_view& f, const std::string& name) {
    std::uint64_t shoff;
    std::memcpy(&shoff, f.bytes.data() + 40, 8);
    return shoff + static_cast<std::uint64_t>(f.obj.find(name)) * 64;
}

// Points the relocation at `offset` of section `target` to the symbol `sym` (and sets its addend).
void retarget(module_file_view& f, const std::string& target, std::uint64_t offset, const std::string& sym,
              std::int64_t addend) {
    // Symbol 0 of an ELF symbol table is the reserved null entry, so index 0 can serve as "not
    // found". Where several symbols share the name, the last one is taken.
    std::uint32_t index = 0;
    for (std::uint32_t i = 0; i < f.obj.symbols.size(); ++i)
        if (f.obj.symbols[i].name == sym) index = i;
    ASSERT_NE(index, 0u) << sym;
    const auto* rs = f.section(".rela" + target);
    ASSERT_NE(rs, nullptr);
    for (std::uint64_t off = 0; off < rs->size; off += 24) {
        std::uint64_t r_offset;
        std::memcpy(&r_offset, f.bytes.data() + rs->offset + off, 8);
        if (r_offset != offset) continue;
        // The symbol index goes in the upper 32 bits and the type in the lower 32; index 5 with
        // the 64-bit absolute type gives 0x500000001.
        std::uint64_t info = (std::uint64_t{index} << 32) | modelf::R_X86_64_64;
        std::memcpy(f.bytes.data() + rs->offset + off + 8, &info, 8);
        std::memcpy(f.bytes.data() + rs->offset + off + 16, &addend, 8);
        return;
    }
    ADD_FAILURE() << "no relocation at " << offset << " in " << target;
}

struct refusal {
    const char* what;
    // Edits the raw bytes only. The parsed object keeps the original layout, which is how a
    // mutation can still look up offsets after an earlier edit.
    std::function<void(module_file_view&)> mutate;
    int error;
    const char* message;  // a part of the refusal's message
};

// Each row damages a fresh copy of dummy in one way. The expected errors are negative errno
// values: -8 (ENOEXEC) for a file that does not fit or is malformed, -22 (EINVAL) for a CRC that
// differs, and -2 (ENOENT) for a symbol nobody exports.
const refusal refusals[] = {
    {"vermagic without its trailing blank",
     [](module_file_view& f) {
         // The lengths are given because a string built from a plain literal would end at the
         // first NUL. Both texts have 13 bytes: 11 letters, then a blank and a NUL, or two NULs,
         // so the string gets one character shorter without moving its neighbours.
         patch_text(f.bytes, f.file_offset(".modinfo"), f.section(".modinfo")->size, std::string("modversions \0", 13),
                    std::string("modversions\0\0", 13));
     },
     -8, "version magic '6.18.64-1qz7 SMP preempt mod_unload modversions' should be"},
    {"vermagic of another release",
     [](module_file_view& f) {
         patch_text(f.bytes, f.file_offset(".modinfo"), f.section(".modinfo")->size, "vermagic=6.18.64", "vermagic=6.18.65");
     },
     -8, "version magic '6.18.65-1qz7"},
    {"one import CRC changed",
     [](module_file_view& f) { f.bytes[version_entry(f, "consume_skb")] ^= 0x01; },
     -22, "of symbol consume_skb differs from the kernel's"},
    {"module_layout CRC changed",
     [](module_file_view& f) { f.bytes[version_entry(f, "module_layout") + 3] ^= 0x80; },
     -22, "of symbol module_layout differs"},
    {"import unknown to the kernel",
     [](module_file_view& f) {
         // The symbol table's link field holds the index of its string table. Changing the name
         // there renames the import itself and leaves `__versions` as it was; the next row does
         // the reverse.
         const auto* strtab = &f.obj.sections[f.obj.sections[f.obj.symtab_index].link];
         // The NUL is part of the search text, so a longer name that merely begins with
         // consume_skb does not match.
         patch_text(f.bytes, strtab->offset, strtab->size, std::string("consume_skb\0", 12), std::string("consume_skq\0", 12));
     },
     -2, "Unknown symbol consume_skq"},
    {"version entry for an unknown symbol",
     [](module_file_view& f) { f.bytes[version_entry(f, "consume_skb") + 8 + 10] = 'q'; },
     -2, "Unknown symbol consume_skq"},
    {"relocation type outside the four",
     [](module_file_view& f) { f.bytes[first_rela(f, ".rela.text", 4) + 8] = 10; },
     -8, "relocation type 10"},
    {"32-bit relocation that overflows",
     [](module_file_view& f) {
         // Type 2 stores the distance from the patched place in a signed 32-bit field. Modules lie
         // below 2 GiB, so 4 GiB added to the target leaves a distance above 0x7fffffff wherever
         // the place is.
         std::int64_t addend = 0x100000000ll;
         std::memcpy(f.bytes.data() + first_rela(f, ".rela.text", 2) + 16, &addend, 8);
     },
     -8, "overflows 32 bits"},
    {"32-bit absolute relocation that overflows",
     [](module_file_view& f) {
         // Type 11 stores a sign-extended absolute address, whose largest positive value is
         // 0x7fffffff. An addend of 0x80000000 is already one too many, even for a symbol at
         // address 0.
         std::int64_t addend = 0x80000000ll;
         std::memcpy(f.bytes.data() + first_rela(f, ".rela.init.text", 11) + 16, &addend, 8);
     },
     -8, "overflows 32 bits"},
    {"missing module record",
     [](module_file_view& f) {
         const auto* names = &f.obj.sections[0];
         std::uint16_t shstrndx;
         // Byte 62 of the ELF header holds the index of the section that stores the section names.
         // Renaming the record there hides it from a look-up by name while its contents stay
         // intact.
         std::memcpy(&shstrndx, f.bytes.data() + 62, 2);
         names = &f.obj.sections[shstrndx];
         patch_text(f.bytes, names->offset, names->size, ".gnu.linkonce.this_module", ".gnu.linkonce.this_modulx");
     },
     -8, "no module record"},
    {"module record of the wrong size",
     [](module_file_view& f) {
         std::uint64_t size = 1208;
         // The size field is at +32 in a 64-byte section header. Only the header changes; the
         // record's bytes stay as they were.
         std::memcpy(f.bytes.data() + section_header(f, ".gnu.linkonce.this_module") + 32, &size, 8);
     },
     -8, "module record has size 1208"},
    {"init entry outside the module",
     [](module_file_view& f) { retarget(f, ".gnu.linkonce.this_module", 0x138, "consume_skb", 0); },
     -8, "init entry lies outside the module"},
    {"parameter with operations the kernel does not offer",
     [](module_file_view& f) { retarget(f, "__param", 16, "consume_skb", 0); },
     -8, "parameter record 0 has a bad name, operations or variable"},
    {"parameter variable outside the module",
     [](module_file_view& f) { retarget(f, "__param", 32, "numdummies", 0x10000000); },
     -8, "parameter record 0 has a bad name, operations or variable"},
    {"metadata section of null type with a size beyond the file",
     [](module_file_view& f) {
         // The section is given type 0 (SHT_NULL) at +4 and a size of 1 TiB at +32. The expected
         // message is the one for absent version magic, so the loader has to pass over the null
         // section and not act on its size.
         std::uint64_t h = section_header(f, ".modinfo");
         std::uint32_t type = 0;
         std::uint64_t size = 1ull << 40;
         std::memcpy(f.bytes.data() + h + 4, &type, 4);
         std::memcpy(f.bytes.data() + h + 32, &size, 8);
     },
     -8, "no version magic"},
    {"truncated file",
     [](module_file_view& f) { f.bytes.resize(f.bytes.size() / 2); },
     -8, "module file:"},
    {"not an ELF file",
     [](module_file_view& f) { f.bytes[1] = 'X'; },
     -8, "not an ELF file"},
};

// Joins the fixture's reset and idle check with gtest's parameter access, so a refusal that leaves
// something behind also fails in TearDown.
class LoaderRefuses : public Loader, public ::testing::WithParamInterface<refusal> {};

TEST_P(LoaderRefuses, WithItsMessageAndLeavesNothingBehind) {
    const refusal& r = GetParam();
    // The file is read anew for each case, so damage does not add up, and the copy on disk is not
    // touched.
    module_file_view f("dummy");
    r.mutate(f);
    auto res = kernel::load_module_image(f.bytes);
    EXPECT_EQ(res.error, r.error);
    EXPECT_EQ(res.module, nullptr);
    EXPECT_NE(res.message.find(r.message), std::string::npos) << res.message;
    // The refusal has to reach the kernel log as well as the caller, with the same text.
    EXPECT_NE(kernel::log().find(res.message), std::string::npos);
    EXPECT_EQ(kernel::find_module("dummy"), nullptr);
    EXPECT_TRUE(kernel::netdevs().empty());
    EXPECT_FALSE(kernel::link_kind_registered("dummy"));
}

INSTANTIATE_TEST_SUITE_P(Mutations, LoaderRefuses, ::testing::ValuesIn(refusals), [](const auto& info) {
    std::string n;
    // gtest accepts only letters, digits and underscores in a test name, so "32-bit relocation
    // that overflows" becomes 32_bit_relocation_that_overflows. Two rows must not map to the same
    // name. The cast is needed because isalnum is undefined for negative char values.
    for (const char* p = info.param.what; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

// The control for the table above: the same file on the same path, without damage, must load.
// Otherwise a refusal could come from something other than the mutation.
TEST_F(Loader, UnmodifiedFileLoadsAfterTheMutationsWereRefused) {
    module_file_view f("dummy");
    auto res = kernel::load_module_image(f.bytes);
    ASSERT_EQ(res.error, 0) << res.message;
    EXPECT_EQ(kernel::module_name(res.module), "dummy");
}

TEST_F(Loader, PlacesSectionsBelowTwoGigabytesAndRunsInitThroughTheRecord) {
    auto res = kernel::load_module_file(KMOD_DIR "/dummy.ko");
    ASSERT_EQ(res.error, 0) << res.message;
    auto* rec = static_cast<module*>(kernel::module_record(res.module));
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->name, "dummy");
    EXPECT_EQ(reinterpret_cast<void*>(rec->init), kernel::module_symbol(res.module, "dummy_init_module"));
    EXPECT_EQ(reinterpret_cast<void*>(rec->exit), kernel::module_symbol(res.module, "dummy_cleanup_module"));
    // init_module and dummy_init_module must name the same address, and the record must point
    // there too.
    EXPECT_EQ(reinterpret_cast<void*>(rec->init), kernel::module_symbol(res.module, "init_module"));
    for (const char* sym : {"dummy_xmit", "dummy_netdev_ops", "dummy_link_ops", "numdummies", "__this_module"}) {
        auto addr = reinterpret_cast<std::uintptr_t>(kernel::module_symbol(res.module, sym));
        EXPECT_NE(addr, 0u) << sym;
        // Below 2 GiB an address fits the sign-extended 32-bit field that type 11 relocations fill
        // in.
        EXPECT_LT(addr, 0x80000000u) << sym;
    }
    // init ran: the default parameter value gives one device.
    EXPECT_EQ(kernel::netdevs().size(), 1u);
    EXPECT_EQ(*static_cast<int*>(kernel::module_symbol(res.module, "numdummies")), 1);
}

TEST_F(Loader, ReadOnlySectionsAreReadOnly) {
    auto res = kernel::load_module_file(KMOD_DIR "/dummy.ko");
    ASSERT_EQ(res.error, 0) << res.message;
    for (const char* sym : {"dummy_netdev_ops", "dummy_xmit", "__param_numdummies"}) {
        // The pointer is volatile so that the compiler keeps the store although the process exits
        // right after it. EXPECT_EXIT runs the block in a child process; if the store succeeds,
        // the child reaches _Exit(0) and the check for SIGSEGV fails.
        auto* p = static_cast<volatile std::uint8_t*>(kernel::module_symbol(res.module, sym));
        ASSERT_NE(p, nullptr);
        // The store must end the process with SIGSEGV itself: a handler the address sanitizer
        // installs would report it and exit instead, so the child puts the default back first.
        EXPECT_EXIT(
            {
                std::signal(SIGSEGV, SIG_DFL);
                p[0] = static_cast<std::uint8_t>(p[0] + 1);
                std::_Exit(0);
            },
            ::testing::KilledBySignal(SIGSEGV), "")
            << sym;
    }
    // Writable data stays writable: the kernel completes the link record.
    auto* ops = static_cast<rtnl_link_ops*>(kernel::module_symbol(res.module, "dummy_link_ops"));
    EXPECT_NE(ops->delete_link, nullptr);
}

// Covers decimal and hexadecimal values, unknown names, which are logged but do not stop the load,
// and bad values, which do. 4294967297 is 2^32 + 1 and would become 1 if cut to an int; the
// expected error is -34 (ERANGE), not one device.
TEST_F(Loader, Parameters) {
    struct param_case {
        const char* params;
        int error;
        int devices;
        const char* log;
    } cases[] = {
        {"numdummies=3", 0, 3, ""},
        {"numdummies=0x2", 0, 2, ""},
        {"numdummies=0", 0, 0, ""},
        {"other=5 numdummies=2", 0, 2, "dummy: unknown parameter 'other' ignored"},
        {"numdummies=abc", -22, 0, "'abc' invalid for parameter 'numdummies'"},
        {"numdummies=", -22, 0, "invalid for parameter 'numdummies'"},
        {"numdummies", -22, 0, "invalid for parameter 'numdummies'"},
        {"numdummies=2x", -22, 0, "'2x' invalid"},
        {"numdummies=4294967297", -34, 0, "invalid for parameter 'numdummies'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        kernel::reset();
        auto res = kernel::load_module_file(KMOD_DIR "/dummy.ko", c.params);
        EXPECT_EQ(res.error, c.error) << res.message;
        EXPECT_EQ(kernel::netdevs().size(), static_cast<std::size_t>(c.devices));
        EXPECT_NE(kernel::log().find(c.log), std::string::npos) << kernel::log();
        if (res.module) {
            // The next case loads the same file, and a copy that is still loaded would make that
            // load fail with -17, as the next test shows.
            EXPECT_EQ(kernel::unload_module(res.module), 0);
        }
    }
}

TEST_F(Loader, SecondLoadOfTheSameModuleIsRefused) {
    auto first = kernel::load_module_file(KMOD_DIR "/dummy.ko");
    ASSERT_EQ(first.error, 0);
    auto second = kernel::load_module_file(KMOD_DIR "/dummy.ko");
    EXPECT_EQ(second.error, -17);
    // The refused load must leave the first module running: its one device is still there and no
    // second one was added.
    EXPECT_EQ(kernel::netdevs().size(), 1u);
}

// Follows two modules through their whole life: the importer fails alone, loads once the exporter
// is there, and then keeps the exporter from being unloaded until it is gone itself.
TEST_F(Loader, ExportsReachModulesLoadedLaterAndPinTheirOwner) {
    kernel::export_info info;
    EXPECT_FALSE(kernel::find_export("modtest_add", info));
    // Without the exporter the importer cannot bind.
    auto early = kernel::load_module_file(KMOD_DIR "/modtest_user.ko");
    EXPECT_EQ(early.error, -2);
    // The text stops at the common prefix because the importer needs two symbols, modtest_add and
    // modtest_counter, and either may be reported first.
    EXPECT_NE(early.message.find("Unknown symbol modtest_"), std::string::npos) << early.message;

    auto lib = kernel::load_module_file(KMOD_DIR "/modtest_lib.ko");
    ASSERT_EQ(lib.error, 0) << lib.message;
    ASSERT_TRUE(kernel::find_export("modtest_add", info));
    EXPECT_EQ(info.owner, "modtest_lib");
    EXPECT_EQ(info.crc, 0x0badc0deu);
    EXPECT_EQ(info.address, kernel::module_symbol(lib.module, "modtest_add"));
    ASSERT_TRUE(kernel::find_export("modtest_counter", info));
    EXPECT_EQ(info.crc, 0x00c0ffeeu);

    auto user = kernel::load_module_file(KMOD_DIR "/modtest_user.ko", "base=40");
    ASSERT_EQ(user.error, 0) << user.message;
    // The importer's init adds scratch[2], which is 2, to base: 40 + 2 = 42. That call raises the
    // counter from 0 to 1 before init copies it into seen_counter.
    EXPECT_EQ(*static_cast<int*>(kernel::module_symbol(user.module, "sum")), 42);
    EXPECT_EQ(*static_cast<int*>(kernel::module_symbol(user.module, "seen_counter")), 1);

    EXPECT_EQ(kernel::unload_module(lib.module), -16);
    EXPECT_EQ(kernel::unload_module(user.module), 0);
    int* counter = static_cast<int*>(kernel::module_symbol(lib.module, "modtest_counter"));
    // The exporter's exit function sets the counter to -1, so a value of 1 shows that the unload
    // refused with -16 (EBUSY) did not run it. The read must come before the final unload, while
    // the variable still exists.
    EXPECT_EQ(*counter, 1);
    EXPECT_EQ(kernel::unload_module(lib.module), 0);
    EXPECT_FALSE(kernel::find_export("modtest_add", info));
}

// The module's init returns its init_result parameter, so the -5 given here has to come back
// unchanged as the load error.
TEST_F(Loader, FailedInitFailsTheLoadWithItsErrorAndPublishesNothing) {
    auto lib = kernel::load_module_file(KMOD_DIR "/modtest_lib.ko", "init_result=-5");
    EXPECT_EQ(lib.error, -5);
    EXPECT_EQ(lib.module, nullptr);
    kernel::export_info info;
    EXPECT_FALSE(kernel::find_export("modtest_add", info));
    EXPECT_EQ(kernel::find_module("modtest_lib"), nullptr);
}

TEST_F(Loader, CrcOfAModuleExportIsChecked) {
    // The exporter must be loaded first; without it the importer would fail with -2 for an unknown
    // symbol before any CRC could be compared.
    auto lib = kernel::load_module_file(KMOD_DIR "/modtest_lib.ko");
    ASSERT_EQ(lib.error, 0);
    module_file_view f("modtest_user");
    f.bytes[version_entry(f, "modtest_add")] ^= 0x10;
    auto res = kernel::load_module_image(f.bytes);
    EXPECT_EQ(res.error, -22);
    EXPECT_NE(res.message.find("of symbol modtest_add differs"), std::string::npos) << res.message;
}

}  // namespace

namespace {

// The build refuses a module whose import the kernel does not export: the finisher, run on
// dummy's object with a table that lacks one of its imports, fails and names the symbol.
TEST(ModuleFinisher, RefusesAnImportTheKernelDoesNotExport) {
    std::string table_path = std::string(SOURCE_DIR) + "/platform/kernel/exports.tab";
    std::vector<std::uint8_t> table;
    ASSERT_TRUE(kernel::read_file(table_path, table));
    std::string text(table.begin(), table.end());
    std::string tmp = ::testing::TempDir();
    struct {
        const char* dropped;  // a row removed from the table, or nullptr
        // The full table comes first as the control: the command must succeed with it before a
        // failure can be put down to the dropped row.
        int status;
    } cases[] = {{nullptr, 0}, {" consume_skb kernel", 1}, {" module_layout kernel", 1}};
    for (const auto& c : cases) {
        std::string t = text;
        if (c.dropped) {
            auto pos = t.find(c.dropped);
            ASSERT_NE(pos, std::string::npos);
            // Turns the row into a comment. The match begins inside the row, so the search goes
            // back to the preceding newline; on the first row rfind gives npos, and npos + 1 wraps
            // to 0, the start of the text.
            t.insert(t.rfind('\n', pos) + 1, "# ");
        }
        std::string path = tmp + "/finisher_table.tab";
        {
            // The inner scope closes the stream, which writes out the buffered text before the
            // finisher opens the file.
            std::ofstream out(path);
            out << t;
        }
        // std::system returns only the exit status, so stderr goes to a file from which the
        // message is read back.
        std::string cmd = std::string(MODFINISH) + " module --name dummy --table " + path + " --object " +
                          KMOD_DIR "/dummy.ko --out " + tmp + "/finisher_out.S 2>" + tmp + "/finisher_err.txt";
        int rc = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(rc));
        EXPECT_EQ(WEXITSTATUS(rc), c.status) << (c.dropped ? c.dropped : "full table");
        std::vector<std::uint8_t> err;
        kernel::read_file(tmp + "/finisher_err.txt", err);
        std::string message(err.begin(), err.end());
        if (c.dropped && std::string(c.dropped) == " consume_skb kernel") {
            EXPECT_NE(message.find("dummy imports consume_skb, which the kernel does not export"), std::string::npos)
                << message;
        }
    }
}

}  // namespace
