// The module loader: reads a module file, checks it as the kernel does, places and links it
// in memory below 2 GiB, fills its parameters, runs its init entry and publishes its exports.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kernel {

struct loaded_module;

struct load_result {
    int error = 0;            // 0 or a negative error number
    std::string message;      // why the module was refused (also printed to the kernel log)
    loaded_module* module = nullptr;
};

// `params`: blank-separated name=value words, as given at load.
load_result load_module_file(const std::string& path, const std::string& params = "");
load_result load_module_image(std::span<const std::uint8_t> image, const std::string& params = "");

// Runs the exit entry and removes the module. -16 while another module uses its exports.
int unload_module(loaded_module* module);
void unload_all_modules();

const std::string& module_name(const loaded_module* module);
// Address of a symbol defined in the module (local symbols included), or null.
void* module_symbol(const loaded_module* module, const std::string& name);
// The module's record (`__this_module`) as loaded.
void* module_record(const loaded_module* module);
loaded_module* find_module(const std::string& name);

struct export_info {
    void* address = nullptr;
    std::uint32_t crc = 0;
    std::string owner;  // "kernel" or the module's name
};
// A kernel export or an export of a loaded module.
bool find_export(const std::string& name, export_info& out);

// Reads a whole file; false when it cannot be read.
bool read_file(const std::string& path, std::vector<std::uint8_t>& out);

}  // namespace kernel
