/*
 * Turns the text of the export table into rows, checking each line's fields and CRC and appending
 * to out as it goes, so rows from before a bad line remain there on failure.
 */
#include "platform/kernel/export_table.h"

#include <sstream>

namespace exports {

bool parse_table(const std::string& text, std::vector<row>& out, std::string& error) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream fields(line);
        std::string crc, name, owner, host, extra;
        if (!(fields >> crc)) continue;  // blank or comment line
        fields >> name >> owner >> host >> extra;
        if (owner.empty() || !extra.empty() || crc.size() != 10 || crc.compare(0, 2, "0x") != 0) {
            error = "line " + std::to_string(number) + ": expected <crc> <name> <owner> [<host symbol>]";
            return false;
        }
        std::size_t used = 0;
        unsigned long value = 0;
        try {
            value = std::stoul(crc, &used, 16);
        } catch (...) {
            used = 0;
        }
        // The whole field must be hexadecimal: for 0x1234zz99 the conversion stops after 6 of 10
        // characters. An exception leaves used at 0, which fails here too.
        if (used != crc.size()) {
            error = "line " + std::to_string(number) + ": bad CRC " + crc;
            return false;
        }
        // Rows already in out before the call count as well.
        for (const row& r : out) {
            if (r.name == name) {
                error = "line " + std::to_string(number) + ": " + name + " listed twice";
                return false;
            }
        }
        out.push_back({static_cast<std::uint32_t>(value), name, owner, host.empty() ? name : host});
    }
    return true;
}

}  // namespace exports
