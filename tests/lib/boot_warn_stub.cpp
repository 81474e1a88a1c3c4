// These tests link only the library's own objects; boot_warn (the decompressor's console
// warning) is replaced by a recorder so that memcpy's overlap warning can be checked.
#include "tests/lib/lib_test_support.h"

std::vector<std::string> warnings_seen;

void boot_warn(const char *message)
{
    warnings_seen.emplace_back(message);
}
