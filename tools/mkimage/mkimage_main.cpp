// mkimage: writes the boot-image file from the real-mode setup's bytes and the linked
// protected-mode image.
//
//   mkimage --setup setup.bin --elf image.elf --out boot-image
//           [--release TEXT | --version-file FILE] [--kernel-total-size N] [--kernel-data-end N]
//
// The payload, its lengths and the entry points are read from the linked image's symbols; the
// in-place decompression margin is measured by decoding the payload's stream. The image's version
// text is "RELEASE (account@host) #1 SMP PREEMPT_DYNAMIC date", or the whole of FILE (one line,
// its newline dropped) where the text is the user's.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "tools/mkimage/elf_reader.h"
#include "tools/mkimage/image_format.h"
#include "tools/mkimage/write_lead.h"

using namespace mkimage;

namespace {

// Being noreturn, it lets the helpers below go on after a failed test as if the value were good.
[[noreturn]] void die(const std::string& msg) {
    std::cerr << "mkimage: " << msg << "\n";
    std::exit(1);
}

// A file that cannot be opened ends the program, while an empty one gives an empty vector for
// later checks to judge.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A missing symbol is fatal here, so an optional one has to be looked up in img.symbols first, as
// main does for kernel_data_end.
uint64_t symbol(const elf_image& img, const char* name) {
    auto it = img.symbols.find(name);
    if (it == img.symbols.end()) die(std::string("the image has no symbol ") + name);
    return it->second;
}

// An address serves as an offset only because main insists that _head is at 0. The range test
// comes before the narrowing cast, which would drop the high bits silently.
uint32_t offset_of(const elf_image& img, const char* name) {
    uint64_t v = symbol(img, name);
    if (v > 0xffffffffu) die(std::string(name) + " lies above 4 GiB");
    return uint32_t(v);
}

// A build constant stored in the image: the symbol names its storage.
uint64_t stored_value(const elf_image& img, const char* name, unsigned width) {
    // The symbol's value is an address, and the constant is read from the image bytes there.
    // Storage in the zero-initialised part has no bytes in flat and is refused. A width other than
    // 4 reads eight bytes.
    uint64_t at = symbol(img, name);
    if (at + width > img.flat.size()) die(std::string(name) + " lies outside the image's bytes");
    return width == 4 ? get32(img.flat, at) : get64(img.flat, at);
}

// The version text given whole: one line of printable characters.
std::string version_text_from(const std::string& path) {
    const std::vector<uint8_t> bytes = read_file(path);
    std::string text(bytes.begin(), bytes.end());
    // Drops one newline only; a second one, or a carriage return before it, is then refused as a
    // control character.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) die(path + ": the version text is empty");
    // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and fail
    // the test, so UTF-8 text would be rejected.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) die(path + ": the version text holds a control character");
    // build_image applies the same limit, but here the message can name the file.
    if (text.size() > VERSION_TEXT_MAX)
        die(path + ": the version text is " + std::to_string(text.size()) +
            " bytes; the image holds at most " + std::to_string(VERSION_TEXT_MAX));
    return text;
}

std::string build_date() {
    // Reproducible builds pin the date.
    time_t t = time(nullptr);
    // The value is decimal seconds since 1970. Formatting goes through gmtime, so the build
    // machine's time zone does not alter the text.
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) t = time_t(std::strtoll(epoch, nullptr, 10));
    char buf[64];
    std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S UTC %Y", std::gmtime(&t));
    return buf;
}

std::string build_account() {
    // A user id without a passwd entry, common in containers, gives a fixed name instead of
    // failing the build.
    if (const passwd* pw = getpwuid(getuid())) return pw->pw_name;
    return "builder";
}

std::string build_host() {
    char buf[256] = {};
    // The last byte is withheld from the call and stays zero, so a truncated name is still
    // terminated.
    if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

}  // namespace

// Gathers the inputs, cross-checks them and writes the file. Each step relies on the one before:
// the ELF result is tested before its symbols are read, the payload's bounds before its stream is
// decoded, and the measured lead is stored before build_image computes init_size from it.
int main(int argc, char** argv) {
    std::string setup_path, elf_path, out_path, release = "0.0.0", version_file;
    // Minus one marks an option not given, so that 0 can be passed as a real value.
    int64_t kernel_total_size = -1, kernel_data_end = -1;
    // Takes options in name and value pairs; a repeated option keeps its last value. The two sizes
    // are parsed with base 0 and so accept 0x-prefixed hexadecimal as well as decimal.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--setup") setup_path = v;
        else if (k == "--elf") elf_path = v;
        else if (k == "--out") out_path = v;
        else if (k == "--release") release = v;
        else if (k == "--version-file") version_file = v;
        else if (k == "--kernel-total-size") kernel_total_size = std::strtoll(v.c_str(), nullptr, 0);
        else if (k == "--kernel-data-end") kernel_data_end = std::strtoll(v.c_str(), nullptr, 0);
        else die("unknown option " + k);
    }
    if (setup_path.empty() || elf_path.empty() || out_path.empty())
        die("usage: mkimage --setup FILE --elf FILE --out FILE "
            "[--release TEXT | --version-file FILE] [--kernel-total-size N] "
            "[--kernel-data-end N]");

    const elf_image img = read_elf_image(read_file(elf_path));
    if (!img.error.empty()) die(elf_path + ": " + img.error);
    // The image is laid out at its link addresses and no relocations are applied, so one that
    // needs them would carry wrong pointers.
    if (!img.dynamic_sections.empty())
        die(elf_path + ": the image needs run-time relocation (" + img.dynamic_sections[0] + ")");
    // Everything below uses symbol values directly as offsets into flat and pm.
    if (symbol(img, "_head") != 0) die("_head is not at address 0");

    image_inputs in;
    in.setup = read_file(setup_path);
    in.pm = img.flat;
    in.sym.entry64 = offset_of(img, "image_entry64");
    in.sym.input_data = offset_of(img, "input_data");
    in.sym.data_start = offset_of(img, "_data");
    in.sym.data_file_end = offset_of(img, "_edata");
    in.sym.image_end = offset_of(img, "image_end");
    in.sym.efi_pe_start = offset_of(img, "efi_pe_start");
    in.sym.efi_pe32_start = offset_of(img, "efi_pe32_start");
    in.sym.efi_handover32 = offset_of(img, "efi_handover_entry");
    in.sym.kernel_info = offset_of(img, "kernel_info");
    in.sym.image_init_size = offset_of(img, "image_init_size");
    in.sym.page_table_area = offset_of(img, "page_table_area");
    // The flat bytes end at the last initialised byte; the file part of .data is padded.
    in.pm.resize(in.sym.data_file_end, 0);

    in.payload.input_len = uint32_t(stored_value(img, "input_len", 4));
    in.payload.output_len = uint32_t(stored_value(img, "output_len", 4));
    // The command line takes precedence; the constant stored in the image is looked up only when
    // the option is absent.
    in.payload.kernel_total_size = kernel_total_size >= 0 ? uint64_t(kernel_total_size)
                                                          : stored_value(img, "kernel_total_size", 8);
    // With neither source the value stays 0, and compute_init_size then goes by output_len alone.
    if (kernel_data_end >= 0)
        in.payload.kernel_data_end = uint64_t(kernel_data_end);
    else if (img.symbols.count("kernel_data_end"))
        in.payload.kernel_data_end = stored_value(img, "kernel_data_end", 8);
    // Has to come before the measurement, which is handed a raw pointer into pm and a length with
    // four subtracted.
    if (uint64_t(in.sym.input_data) + in.payload.input_len > in.pm.size() || in.payload.input_len < 4)
        die("the payload lies outside the image");

    // The four trailer bytes are not part of the compressed stream and are left out.
    const lead_result lead =
        measure_write_lead(in.pm.data() + in.sym.input_data, in.payload.input_len - 4);
    if (!lead.error.empty()) die(lead.error);
    // Compares the real decoded size with the linked constant. build_image compares that constant
    // with the trailer, so all three must agree before a file is written.
    if (lead.output_len != in.payload.output_len)
        die("the payload decodes to " + std::to_string(lead.output_len) +
            " bytes, not output_len " + std::to_string(in.payload.output_len));
    in.payload.write_lead = lead.write_lead;
    in.version_text = version_file.empty()
                          ? make_version_text(release, build_account(), build_host(), build_date())
                          : version_text_from(version_file);

    const image_result r = build_image(in);
    if (!r.error.empty()) die(r.error);
    // Opened only after build_image has succeeded, so a rejected input leaves an earlier output
    // file untouched.
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(r.file.data()), std::streamsize(r.file.size()));
    // A failed open is caught here too: it puts the stream in a failed state and the write then
    // does nothing.
    if (!out) die("cannot write " + out_path);
    // The figure printed as setup is pm_offset, which includes the first sector and the .compat
    // page.
    std::printf("mkimage: %s: %zu bytes, setup 0x%x, init_size 0x%x (write lead 0x%llx)\n",
                out_path.c_str(), r.file.size(), r.pm_offset, r.init_size,
                static_cast<unsigned long long>(lead.write_lead));
    return 0;
}
