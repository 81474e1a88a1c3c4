// The text form of the export table (exports.tab): one export per line,
// "<crc> <name> <owner> [<host symbol>]", '#' starts a comment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace exports {

struct row {
    std::uint32_t crc;
    std::string name;
    std::string owner;        // "kernel" or the exporting module's name
    std::string host_symbol;  // the host kernel's definition; defaults to name
};

// Parses the text; on a malformed line returns false with a message naming the line.
bool parse_table(const std::string& text, std::vector<row>& out, std::string& error);

}  // namespace exports
