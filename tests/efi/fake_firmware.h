// A UEFI firmware on the host, for running the EFI stub in a test.
//
// The fake builds a system table with boot and runtime services and a text console in simulated
// physical memory (tests/fakes/sim_memory.h) and points the stub's firmware_system_table at it.
// It comes in both widths: the 64-bit tables hold function pointers with the Microsoft x64
// convention that the stub calls directly; the 32-bit tables hold 32-bit "addresses" that the
// host's call_firmware32 dispatches to the same services, which then see only 32-bit words
// (pointers of the stub's own stack are mapped to words by efi32_word, see below).
//
// What it models:
// - memory: a map of conventional ranges; AllocatePages/AllocatePool carve allocations out of
//   it at simulated physical addresses, FreePages/FreePool return them, GetMemoryMap reports
//   the map with a key that changes on every allocation or release; ExitBootServices accepts
//   only the current key, and afterwards every boot service call fails the test;
// - protocols: a registry of (handle, GUID, interface) that LocateProtocol, HandleProtocol and
//   LocateHandleBuffer search;
// - variables for GetVariable/SetVariable, configuration tables for InstallConfigurationTable;
// - ConOut.OutputString: every call's UTF-16 text is captured;
// - Exit: throws firmware_exited unless the test makes it return a status;
// - failures on demand: fail_next("AllocatePool", EFI_OUT_OF_RESOURCES).
//
// Later services (events, LocateDevicePath, DisconnectController, ...) are added the same way:
// a member function holding the logic, a 64-bit adapter and a 32-bit adapter (fake_firmware.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "arch/x86/boot/phys_mem.h"
#include "efistub/efi_types.h"

// Thrown by the fake's Exit service: the image has given control back to the firmware.
struct firmware_exited : std::exception {
    efi_status status;
    explicit firmware_exited(efi_status s) : status(s) {}
    const char *what() const noexcept override { return "image called Exit"; }
};

// One 32-bit firmware function: receives the eight argument words, returns a 32-bit status.
using fake_fn32 = std::function<uint32_t(const uint32_t *w)>;

struct fake_firmware_config {
    bool is_64bit = true;
    // Conventional memory the fake hands out (base, size), page-aligned.
    std::vector<std::pair<uint64_t, uint64_t>> conventional = {
        {0x1000, 0x9f000}, {0x100000, 0x7ef00000}};
    // Descriptor stride reported by GetMemoryMap (firmware commonly uses more than 40 bytes).
    uint64_t descriptor_size = 48;
    std::u16string vendor = u"Fake Firmware";
};

// The default firmware, 64-bit or 32-bit as asked.
inline fake_firmware_config firmware_of_width(bool is_64bit)
{
    fake_firmware_config c;
    c.is_64bit = is_64bit;
    return c;
}

class fake_firmware {
public:
    explicit fake_firmware(fake_firmware_config config = {});
    ~fake_firmware();
    fake_firmware(const fake_firmware &) = delete;
    fake_firmware &operator=(const fake_firmware &) = delete;

    // The pointer efi_stub_entry receives (the 64-bit or 32-bit table).
    void *system_table() const;
    uint64_t system_table_address() const { return st_addr; }
    bool is_64bit() const { return cfg.is_64bit; }

    // ---- Test controls ----
    // The next call of the named service ("AllocatePool", "GetMemoryMap", ...) returns status
    // without doing anything; queued per service.
    void fail_next(const std::string &service, efi_status status);
    // Names of the services called, in order.
    std::vector<std::string> calls;
    // When set, Exit returns this status instead of throwing firmware_exited.
    std::optional<efi_status> exit_returns;
    std::vector<efi_status> exit_statuses;

    // ---- Console ----
    // The text of every OutputString call, one entry per call.
    std::vector<std::u16string> console_writes;
    // Everything written, concatenated.
    std::u16string console_text() const;

    // ---- Memory ----
    struct region {
        uint64_t base;
        uint64_t pages;
        uint32_t type;
        bool pool = false;  // carved for AllocatePool
        uint64_t requested = 0; // bytes AllocatePool was asked for
    };
    const std::vector<region> &memory_map() const { return regions; }
    uint64_t map_key() const { return key; }
    bool exited_boot_services() const { return boot_services_exited; }
    // Allocations still held (pages or pool), excluding the firmware's own.
    std::vector<region> live_allocations() const;
    // Space in the firmware's own region (for tables and protocol structures of the test):
    // returns the physical address; the bytes are zero.
    uint64_t place(uint64_t size, uint64_t align = 16);
    template <typename T> T *place_object(uint64_t *addr = nullptr);

    // ---- Protocols ----
    // Installs interface under guid on handle (a new handle when handle is null); returns the
    // handle. interface is the pointer (64-bit) or 32-bit address the firmware hands out.
    efi_handle install_protocol(efi_handle handle, const efi_guid &guid, uint64_t interface);
    efi_handle new_handle();

    // ---- Variables ----
    void set_variable(const std::u16string &name, const efi_guid &vendor, uint32_t attributes,
                      const std::vector<uint8_t> &data);
    const std::vector<uint8_t> *variable(const std::u16string &name, const efi_guid &vendor) const;

    // ---- Configuration tables ----
    void add_config_table(const efi_guid &guid, uint64_t table);
    // The table installed under guid, if any.
    std::optional<uint64_t> config_table(const efi_guid &guid) const;

    // ---- 32-bit functions ----
    // Registers a 32-bit firmware function; returns the address to put in a 32-bit table.
    uint32_t add_fn32(fake_fn32 fn);

    // ---- Services (shared by both widths; pointers are host pointers) ----
    efi_status allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages, uint64_t *addr);
    efi_status free_pages(uint64_t addr, uint64_t pages);
    // Writes descriptors of descriptor_size bytes; *map_size in and out.
    efi_status get_memory_map(uint64_t *map_size, void *map, uint64_t *map_key,
                              uint64_t *desc_size, uint32_t *desc_version);
    efi_status allocate_pool(uint32_t memory_type, uint64_t size, uint64_t *addr);
    efi_status free_pool(uint64_t addr);
    efi_status handle_protocol(uint64_t handle, const efi_guid *guid, uint64_t *interface);
    efi_status locate_protocol(const efi_guid *guid, uint64_t *interface);
    // *buffer gets the pool address of the handle array (8 or 4 bytes per handle).
    efi_status locate_handle_buffer(uint32_t search_type, const efi_guid *guid, uint64_t *count,
                                    uint64_t *buffer);
    efi_status install_configuration_table(const efi_guid *guid, uint64_t table);
    efi_status exit(uint64_t image, efi_status status);
    efi_status exit_boot_services(uint64_t image, uint64_t map_key);
    efi_status get_variable(const char16_t *name, const efi_guid *vendor, uint32_t *attributes,
                            uint64_t *data_size, void *data);
    efi_status set_variable_service(const char16_t *name, const efi_guid *vendor,
                                    uint32_t attributes, uint64_t data_size, const void *data);
    efi_status output_string(const char16_t *text);

    // The fake in charge (one at a time).
    static fake_firmware *active();

    // Records a boot-service call; fails the test after ExitBootServices. Returns a queued
    // failure status for the service, or nullopt.
    std::optional<efi_status> enter(const char *service, bool boot_service = true);

private:
    struct protocol_entry {
        uint64_t handle;
        efi_guid guid;
        uint64_t interface;
    };
    struct variable_entry {
        std::u16string name;
        efi_guid vendor;
        uint32_t attributes;
        std::vector<uint8_t> data;
    };

    void build_tables64();
    void build_tables32();
    // Fills the system table's header and puts the vendor name in firmware memory; returns the
    // name's address.
    template <typename Table> uint64_t start_system_table(Table *st);
    void write_config_tables();
    efi_status pool_carve(uint32_t memory_type, uint64_t size, uint64_t *addr);
    bool carve(uint64_t base, uint64_t pages, uint32_t type, bool pool);
    void bump_key() { key += 0x11; }

    fake_firmware_config cfg;
    uint64_t st_addr = 0;
    uint64_t fw_next = 0, fw_end = 0;
    std::vector<region> regions;
    uint64_t key = 0x1000;
    bool boot_services_exited = false;
    std::map<std::string, std::deque<efi_status>> failures;
    std::vector<protocol_entry> protocols;
    uint64_t next_handle = 0xa0000;
    std::vector<variable_entry> variables;
    std::vector<std::pair<efi_guid, uint64_t>> config_tables;
};

template <typename T> T *fake_firmware::place_object(uint64_t *addr)
{
    uint64_t a = place(sizeof(T), alignof(T) < 16 ? 16 : alignof(T));
    if (addr)
        *addr = a;
    return static_cast<T *>(phys_to_ptr(a));
}

// A UTF-16 string from UTF-8 text (ASCII in practice), for building expectations.
std::u16string u16(const std::string &text);
// UTF-16 text as printable UTF-8 with non-ASCII units as \uXXXX, for failure messages.
std::string printable(const std::u16string &text);
