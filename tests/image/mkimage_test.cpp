// The image assembler: header values, PE layout, init_size and the measured in-place margin.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "tools/mkimage/elf_reader.h"
#include "tools/mkimage/image_format.h"
#include "tools/mkimage/write_lead.h"
#include "tests/image/image_fields.h"

using namespace mkimage;

namespace {

// A setup of 0x3e00 bytes and a protected-mode image with the proportions of a full build:
// the assembled file then has its .compat page at 0x4000 and the protected-mode image at 0x5000.
image_inputs full_size_inputs() {
    image_inputs in;
    in.setup.assign(0x3e00, 0x90);
    std::fill(in.setup.begin() + 2, in.setup.begin() + 0x6c, 0);  // header space
    in.setup[0] = 0xeb;
    in.setup[1] = 0x6a;
    in.sym.entry64 = 0x200;
    in.sym.input_data = 0x2c4;
    in.sym.data_start = 0x873000;
    in.sym.data_file_end = 0x873400;
    in.sym.image_end = 0x8bc000;
    in.sym.efi_pe_start = 0x86c9b9;
    in.sym.efi_pe32_start = 0x8713a0;
    in.sym.efi_handover32 = 0x871200;
    in.sym.kernel_info = 0x871b20;
    in.sym.image_init_size = 0x2c0;
    in.sym.page_table_area = 0x89b000;
    in.payload.input_len = 0x864575;
    in.payload.output_len = 0x211b7bc;
    in.payload.kernel_total_size = 0x2030000;
    // The copy at output + 0x18f9000 puts the payload's first byte at 0x18f92c4.
    in.payload.write_lead = 0x18f92c4;
    in.pm.assign(in.sym.data_file_end, 0xcc);
    put32(in.pm, in.sym.input_data + in.payload.input_len - 4, in.payload.output_len);
    in.version_text = "6.18.64-1qz7 (builder@host) #1 SMP PREEMPT_DYNAMIC Thu Dec 17 20:00:00 UTC 2026";
    return in;
}

}  // namespace

TEST(ImageFile, FullSizeBuildHasTheHeaderValuesLoadersAndFirmwareRead) {
    const image_result r = build_image(full_size_inputs());
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.file.size(), 0x878400u);
    EXPECT_EQ(r.init_size, 0x21b5000u);
    const image_field fields[] = {
        {"SizeOfCode", 0x5c, 4, 0x873000},
        {"SizeOfInitializedData", 0x60, 4, 0x49000},
        {"entry point", 0x68, 4, 0x8719b9},
        {"BaseOfCode", 0x6c, 4, 0x5000},
        {"SizeOfImage", 0x90, 4, 0x8c1000},
        {".setup vsize", 0x100, 4, 0x3000},
        {".setup raw size", 0x108, 4, 0x3000},
        {".setup raw offset", 0x10c, 4, 0x1000},
        {".compat vsize", 0x128, 4, 0x1000},
        {".compat va", 0x12c, 4, 0x4000},
        {".text vsize", 0x150, 4, 0x873000},
        {".text va", 0x154, 4, 0x5000},
        {".text raw size", 0x158, 4, 0x873000},
        {".text raw offset", 0x15c, 4, 0x5000},
        {".data vsize", 0x178, 4, 0x49000},
        {".data va", 0x17c, 4, 0x878000},
        {".data raw size", 0x180, 4, 0x400},
        {".data raw offset", 0x184, 4, 0x878000},
        {"setup_sects", 0x1f1, 1, 0x27},
        {"syssize", 0x1f4, 4, 0x87340},
        {"jump", 0x200, 2, 0x6aeb},
        {"kernel_version", 0x20e, 2, 0x4300},
        {"payload_offset", 0x248, 4, 0x2c4},
        {"payload_length", 0x24c, 4, 0x864575},
        {"init_size", 0x260, 4, 0x21b5000},
        {"handover_offset", 0x264, 4, 0x871200},
        {"kernel_info_offset", 0x268, 4, 0x871b20},
        {"compat entry", 0x4004, 4, 0x8763a0},
        {"compat end", 0x4008, 1, 0},
        {"image's own init_size", 0x5000 + 0x2c0, 4, 0x21b5000},
    };
    for (const image_field& f : FIXED_IMAGE_FIELDS)
        EXPECT_EQ(image_field_value(r.file, f), f.value) << f.what << " at 0x" << std::hex << f.offset;
    for (const image_field& f : fields)
        EXPECT_EQ(image_field_value(r.file, f), f.value) << f.what << " at 0x" << std::hex << f.offset;
}

TEST(ImageFile, FillerVersionTextAndLoaderArithmeticAgree) {
    const image_inputs in = full_size_inputs();
    const image_result r = build_image(in);
    ASSERT_EQ(r.error, "");
    // The first sector's gap is 0xff, the sentinel byte among it.
    for (uint32_t off = 0x198; off <= 0x1f0; off++) EXPECT_EQ(r.file[off], 0xff) << off;
    // Everything else in the DOS header is zero.
    for (uint32_t off = 2; off < 0x38; off++) EXPECT_EQ(r.file[off], 0) << off;
    // The version text through kernel_version + 0x200, NUL-terminated.
    const uint32_t version = get16(r.file, 0x20e) + 0x200u;
    EXPECT_EQ(version, 0x4500u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&r.file[version]), in.version_text.c_str());
    // A loader that reads setup_sects + 1 sectors and then syssize paragraphs reads the file.
    const uint32_t pm = (r.file[0x1f1] + 1u) * 512;
    EXPECT_EQ(pm + get32(r.file, 0x1f4) * 16, r.file.size());
    // The payload read through the header ends where the stream and its trailer end.
    EXPECT_EQ(pm + get32(r.file, 0x248) + get32(r.file, 0x24c), 0x869839u);
    EXPECT_EQ(get32(r.file, 0x869839 - 4), in.payload.output_len);
    // The setup's own bytes come through untouched after the header.
    EXPECT_EQ(r.file[0x26c], 0x90);
    EXPECT_EQ(r.file[0x3fff], 0x90);
}

// 2815 characters and the NUL fill the .compat page from 0x4500 to its last byte; the protected-
// mode image after the page is untouched.
TEST(ImageFile, VersionTextOfTheLimitFillsTheCompatPage) {
    image_inputs in = full_size_inputs();
    in.version_text.assign(2815, 'x');
    const image_result r = build_image(in);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.file[0x4500])), in.version_text);
    EXPECT_EQ(r.file[0x4fff], 0);
    EXPECT_EQ(r.file[0x5000], 0xcc);
}

TEST(ImageFile, SmallSetupStillGetsItsOwnPageAndCompatFollowsTheSetup) {
    struct c {
        size_t setup_len;
        uint32_t compat, pm;
        bool blank_last_page;
    } cases[] = {{0x100, 0x2000, 0x3000, false},  {0xe00, 0x2000, 0x3000, false},
                 {0x1e01, 0x3000, 0x4000, false}, {0x3e00, 0x4000, 0x5000, false},
                 {0x4e00, 0x5000, 0x6000, false},
                 // A setup that leaves its last page blank gets the .compat list there.
                 {0x4e00, 0x4000, 0x5000, true},  {0x2e00, 0x2000, 0x3000, true},
                 // Too small for that: the .setup section would be empty.
                 {0x1e00, 0x2000, 0x3000, true}};
    for (const c& k : cases) {
        image_inputs in = full_size_inputs();
        in.setup.resize(k.setup_len, 0x90);
        if (k.blank_last_page) std::fill(in.setup.end() - 0x1000, in.setup.end(), 0);
        const image_result r = build_image(in);
        ASSERT_EQ(r.error, "") << k.setup_len;
        EXPECT_EQ(r.compat_offset, k.compat) << k.setup_len;
        EXPECT_EQ(r.pm_offset, k.pm) << k.setup_len;
        EXPECT_EQ(r.file[0x1f1], k.pm / 512 - 1) << k.setup_len;
        EXPECT_EQ(get32(r.file, 0x104 + 40), k.compat) << "compat va";
        EXPECT_EQ(get32(r.file, 0x100), k.compat - 0x1000) << ".setup size";
        EXPECT_EQ(get32(r.file, 0x68), k.pm + in.sym.efi_pe_start) << "entry";
    }
}

TEST(ImageFile, InconsistentPiecesAreRefused) {
    struct c {
        const char* what;
        void (*spoil)(image_inputs&);
        const char* error;
    } cases[] = {
        {"64-bit entry moved", [](image_inputs& in) { in.sym.entry64 = 0x1f0; },
         "image_entry64 is not 0x200 after _head"},
        {"setup writes a header field", [](image_inputs& in) { in.setup[0x60] = 1; },
         "setup carries bytes in the boot header area"},
        {"trailer disagrees", [](image_inputs& in) { in.payload.output_len += 1; },
         "payload size trailer differs from output_len"},
        {"data not page aligned", [](image_inputs& in) { in.sym.data_start += 8; },
         "the writable section does not start on a page boundary"},
        {"image_end inside data", [](image_inputs& in) { in.sym.image_end = 0x873000; },
         "image_end is not a page boundary behind the initialised data"},
        {"payload runs into data", [](image_inputs& in) { in.sym.input_data = 0x872000; },
         "payload lies outside the code section"},
        {"hand-over entry at the end of code",
         [](image_inputs& in) { in.sym.efi_handover32 = 0x872f00; },
         "64-bit hand-over entry lies outside the code section"},
        {"page tables inside the initialised data",
         [](image_inputs& in) { in.sym.page_table_area = 0x873000; },
         "page_table_area lies outside the zero-initialised storage"},
        {"init_size beyond 4 GiB",
         [](image_inputs& in) { in.payload.kernel_total_size = uint64_t(1) << 32; },
         "init_size does not fit 32 bits"},
        {"version text too long",
         [](image_inputs& in) { in.version_text.assign(0xb00, 'x'); },
         "version text does not fit the .compat page: 2816 bytes, at most 2815"},
    };
    for (const c& k : cases) {
        image_inputs in = full_size_inputs();
        k.spoil(in);
        EXPECT_EQ(build_image(in).error, k.error) << k.what;
    }
}

TEST(InitSize, EachRequirementCanDecideIt) {
    pm_symbols sym;
    sym.input_data = 0x2c4;
    sym.image_end = 0x8bc000;
    sym.page_table_area = 0x89b000;
    struct c {
        const char* what;
        uint32_t input_len, output_len;
        uint64_t kernel_total_size, kernel_data_end, write_lead;
        uint32_t init_size;
    } cases[] = {
        {"write lead", 0x864575, 0x211b7bc, 0x2030000, 0, 0x18f92c4, 0x21b5000},
        {"write lead, rounded up to a page", 0x864575, 0x211b7bc, 0x2030000, 0, 0x18f92c5,
         0x21b6000},
        // The kernel clears its zero-initialised data on the image's tables: those lie beyond.
        {"kernel footprint", 0x1000, 0x2000, 0x4000000, 0, 0x3000,
         0x4000000 - 0x89b000 + 0x8bc000},
        // Output larger than the payload's end in the copy: the code behind it must survive.
        {"output end", 0x100000, 0x800000, 0, 0, 0, 0},
        {"placed data end", 0x100000, 0x200000, 0, 0x900000, 0, 0},
        {"lead smaller than the payload offset", 0x1000, 0x1000, 0, 0, 0x100, 0x8bc000},
    };
    // The two end cases: C = end - (input_data + input_len), init = align(C + image_size).
    cases[3].init_size = uint32_t((0x800000 - (0x2c4 + 0x100000) + 0x8bc000 + 0xfff) & ~0xfffu);
    cases[4].init_size = uint32_t((0x900000 - (0x2c4 + 0x100000) + 0x8bc000 + 0xfff) & ~0xfffu);
    for (const c& k : cases) {
        payload_facts p;
        p.input_len = k.input_len;
        p.output_len = k.output_len;
        p.kernel_total_size = k.kernel_total_size;
        p.kernel_data_end = k.kernel_data_end;
        p.write_lead = k.write_lead;
        EXPECT_EQ(compute_init_size(sym, p), k.init_size) << k.what;
    }
}

namespace {

std::vector<uint8_t> lzma_alone(const std::vector<uint8_t>& data) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_encoder(&s, &opt), LZMA_OK);
    std::vector<uint8_t> out(data.size() + data.size() / 2 + 4096);
    s.next_in = data.data();
    s.avail_in = data.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(s.total_out);
    lzma_end(&s);
    return out;
}

// Replays a decoder over the same stream byte by byte and returns the largest lead it shows:
// what the measurement must never undercut.
uint64_t byte_by_byte_lead(const std::vector<uint8_t>& stream) {
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_decoder(&s, UINT64_MAX), LZMA_OK);
    std::vector<uint8_t> out(1 << 20);
    uint64_t lead = 0;
    for (size_t i = 0; i <= stream.size(); i++) {
        s.next_in = stream.data() + i;
        s.avail_in = i < stream.size() ? 1 : 0;
        lzma_ret ret;
        do {
            s.next_out = out.data();
            s.avail_out = out.size();
            ret = lzma_code(&s, LZMA_RUN);
        } while (ret == LZMA_OK && s.avail_out == 0);
        if (s.total_out > i) lead = std::max<uint64_t>(lead, s.total_out - i);
        if (ret != LZMA_OK) break;
    }
    lzma_end(&s);
    return lead;
}

}  // namespace

TEST(WriteLead, CoversTheDecoderOnCompressibleAndIncompressibleData) {
    std::mt19937 rng(7);
    auto random_bytes = [&](size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = uint8_t(rng());
        return v;
    };
    struct c {
        const char* what;
        std::vector<uint8_t> data;
    } cases[] = {
        {"zeros", std::vector<uint8_t>(3 << 20, 0)},
        {"random", random_bytes(1 << 20)},
        {"random then zeros", [&] {
             auto v = random_bytes(1 << 20);
             v.resize(4 << 20, 0);
             return v;
         }()},
        {"zeros then random", [&] {
             std::vector<uint8_t> v(2 << 20, 0);
             auto r = random_bytes(1 << 20);
             v.insert(v.end(), r.begin(), r.end());
             return v;
         }()},
    };
    for (const c& k : cases) {
        const auto stream = lzma_alone(k.data);
        const lead_result r = measure_write_lead(stream.data(), stream.size());
        ASSERT_EQ(r.error, "") << k.what;
        EXPECT_EQ(r.output_len, k.data.size()) << k.what;
        const uint64_t exact = byte_by_byte_lead(stream);
        EXPECT_GE(r.write_lead, exact) << k.what;
        // The bound stays close: within two steps of the byte-exact figure.
        EXPECT_LE(r.write_lead, exact + 256) << k.what;
    }
}

TEST(WriteLead, IncompressibleTailMakesTheLeadTheOutputMinusTheStream) {
    // Zeros then random bytes: the lead peaks just before the random part and the stream is
    // about as long as the random part, so the room needed is roughly the zero run.
    std::mt19937 rng(3);
    std::vector<uint8_t> data(4 << 20, 0);
    for (size_t i = 0; i < (1 << 20); i++) data.push_back(uint8_t(rng()));
    const auto stream = lzma_alone(data);
    const lead_result r = measure_write_lead(stream.data(), stream.size());
    ASSERT_EQ(r.error, "");
    EXPECT_GT(r.write_lead, uint64_t(4 << 20) - 0x10000);
    EXPECT_LT(r.write_lead, uint64_t(4 << 20) + 0x10000);
}

TEST(WriteLead, DamagedStreamsAreReported) {
    const auto good = lzma_alone(std::vector<uint8_t>(100000, 'a'));
    std::vector<uint8_t> truncated(good.begin(), good.end() - 20);
    std::vector<uint8_t> bad_props = good;
    bad_props[0] = 0xff;
    for (const auto* s : {&truncated, &bad_props}) {
        const lead_result r = measure_write_lead(s->data(), s->size());
        EXPECT_EQ(r.error, "payload is not a complete LZMA-alone stream");
    }
}

TEST(ElfReader, HostExecutableShowsItsDynamicSectionsAndSymbols) {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::vector<uint8_t> f{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const elf_image img = read_elf_image(f);
    ASSERT_EQ(img.error, "");
    EXPECT_FALSE(img.dynamic_sections.empty());  // a hosted executable is dynamically linked
    EXPECT_TRUE(img.symbols.count("main"));
    EXPECT_FALSE(img.flat.empty());
}

TEST(ElfReader, NonElfInputIsRefused) {
    for (std::vector<uint8_t> f : {std::vector<uint8_t>{}, std::vector<uint8_t>(64, 0),
                                   std::vector<uint8_t>{0x7f, 'E', 'L', 'F', 1}}) {
        EXPECT_EQ(read_elf_image(f).error, "not an x86-64 ELF64 file");
    }
}

TEST(VersionText, HasReleaseAccountHostBuildAndDate) {
    EXPECT_EQ(make_version_text("6.18.64-1qz7", "ann", "box", "Thu Dec 17 20:00:00 UTC 2026"),
              "6.18.64-1qz7 (ann@box) #1 SMP PREEMPT_DYNAMIC Thu Dec 17 20:00:00 UTC 2026");
}
