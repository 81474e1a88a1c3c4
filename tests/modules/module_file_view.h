// Reads a built module file for the tests: sections, symbols, relocations and `.modinfo`.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernel/host/module_loader.h"
#include "platform/kernel/module_elf.h"

// Keeps a built module file in two forms: the raw bytes, and the object parsed from them on
// construction. Look-ups by name go through the parsed object, while tests edit the raw bytes at
// the offsets it gives. Edits are not parsed again, so offsets and sizes stay those of the file as
// it was read.
struct module_file_view {
    std::vector<std::uint8_t> bytes;
    modelf::object obj;

    explicit module_file_view(const std::string& name) { load(std::string(KMOD_DIR) + "/" + name + ".ko"); }

    // Separate from the constructor because gtest's ASSERT macros return from the function they
    // stand in, which a constructor does not allow. After a failure the view still exists, but the
    // test is marked failed.
    void load(const std::string& path) {
        ASSERT_TRUE(kernel::read_file(path, bytes)) << path;
        ASSERT_EQ(modelf::parse(bytes, obj), "") << path;
    }

    const modelf::section* section(const std::string& name) const {
        int i = obj.find(name);
        return i < 0 ? nullptr : &obj.sections[i];
    }
    std::vector<std::uint8_t> contents(const std::string& name) const {
        const auto* s = section(name);
        if (!s) return {};
        auto c = obj.contents(*s);
        return {c.begin(), c.end()};
    }
    // The section must exist; section() is the look-up for a name that may be absent.
    std::uint64_t file_offset(const std::string& name) const { return section(name)->offset; }

    std::vector<std::pair<std::string, std::string>> modinfo() const {
        std::vector<std::pair<std::string, std::string>> out;
        auto c = contents(".modinfo");
        std::string s(c.begin(), c.end());
        std::size_t pos = 0;
        while (pos < s.size()) {
            std::size_t end = s.find('\0', pos);
            if (end == std::string::npos) end = s.size();
            std::string kv = s.substr(pos, end - pos);
            // Only the first '=' splits the entry, so a value may contain more of them.
            auto eq = kv.find('=');
            out.emplace_back(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
            pos = end + 1;
        }
        return out;
    }

    // Relocations applied to a section, by the section's name.
    std::vector<modelf::rela> relocations_of(const std::string& name) const {
        int target = obj.find(name);
        for (const auto& s : obj.sections)
            if (s.type == modelf::SHT_RELA && static_cast<int>(s.info) == target) return obj.relocations(s);
        return {};
    }

    const modelf::symbol* symbol(const std::string& name) const {
        for (const auto& s : obj.symbols)
            if (s.name == name) return &s;
        return nullptr;
    }
};
