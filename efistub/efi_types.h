// The firmware's data layouts as the stub reads and calls them: every table in its 64-bit form
// (8-byte pointers and UINTN) and its 32-bit form (4-byte ones), with the offsets checked.
//
// In a 32-bit table a pointer or UINTN is a plain uint32_t (an address below 4 GiB that the stub
// reaches through efi32_ptr, efi_call.h); UINT64 members keep 8 bytes and, as IA32 firmware
// builds lay them out, 8-byte alignment. Slots that the stub never calls are kept as opaque
// pointers so that every later member stays at its place.
#pragma once

#include <cstddef>
#include <cstdint>

// Describes the binary contract with UEFI firmware: status codes, the memory map, the service
// tables and the protocol interfaces. Everything starts at the system table, whose members lead to
// the boot services, the runtime services, the console and the configuration table; the boot
// services then hand out handles and protocol interfaces. Functions called in a 64-bit table have
// pointer types marked with this macro, because the firmware takes its arguments in rcx, rdx, r8
// and r9 and not in the System V registers. Their 32-bit twins are plain addresses for
// call_firmware32. Member order and size are therefore fixed, and the asserts stop the build when
// a checked offset moves.
#define EFIAPI __attribute__((ms_abi))

using efi_status = uint64_t;
using efi_status32 = uint32_t;
using efi_handle = void *;
using efi_event = void *;
using efi_physical_addr = uint64_t;
using efi_char16 = char16_t;
using efi_slot = void *;     // a member of a 64-bit table that the stub does not use
using efi32_addr = uint32_t; // a pointer, handle or UINTN in a 32-bit table

// Status values: bit 63 marks an error, the low bits carry the error number.
inline constexpr efi_status EFI_ERROR_BIT = uint64_t(1) << 63;
// Comparing with EFI_SUCCESS is stricter than efi_error: a UEFI warning is a small non-zero value
// without bit 63, so it is neither an error nor a success.
inline constexpr efi_status EFI_SUCCESS = 0;
// These 64-bit values also hold for 32-bit firmware, since efi_status_widen turns its 0x80000001
// into 0x8000000000000001 before the stub compares.
inline constexpr efi_status EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
inline constexpr efi_status EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
inline constexpr efi_status EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
inline constexpr efi_status EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
// Services with an in-out size return this after storing the size they need, so the caller can
// allocate that much and call again. append_properties runs such a loop.
inline constexpr efi_status EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
inline constexpr efi_status EFI_NOT_READY = EFI_ERROR_BIT | 6;
inline constexpr efi_status EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
// Besides coming from the firmware, this is what efi_allocate_pool itself returns on 32-bit
// firmware for a size that does not fit in 32 bits.
inline constexpr efi_status EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
inline constexpr efi_status EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
inline constexpr efi_status EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
inline constexpr efi_status EFI_TIMEOUT = EFI_ERROR_BIT | 18;
inline constexpr efi_status EFI_ABORTED = EFI_ERROR_BIT | 21;
inline constexpr efi_status EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;

// The first three members are little-endian integers and the last eight are plain bytes, so a
// data1 of 0x5b1b31a1 lies in memory as a1 31 1b 5b. The alignment is 4, not 8, which is what lets
// efi_config_table32 be 20 bytes long.
struct efi_guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(efi_guid) == 16);

// Compares member by member, so neither GUID needs more than its normal 4-byte alignment. Any
// difference ends the comparison early.
inline bool efi_guid_equal(const efi_guid &a, const efi_guid &b)
{
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3)
        return false;
    for (int i = 0; i < 8; i++)
        if (a.data4[i] != b.data4[i])
            return false;
    return true;
}

// ---- Common table header -------------------------------------------------------------------

struct efi_table_header {
    // Identifies the kind of table, so a pointer can be checked against a constant such as
    // EFI_SYSTEM_TABLE_SIGNATURE before its members are used.
    uint64_t signature;
    uint32_t revision;
    // Size in bytes of the whole table including this header, and the length that the checksum
    // covers.
    uint32_t header_size;
    // Computed with this field itself taken as zero, so a table whose members are changed needs a
    // new checksum.
    uint32_t crc32;
    uint32_t reserved;
};
// The header holds no pointers, so it has the same 24 bytes in both forms, and the first member
// after it lies at 0x18 in both.
static_assert(sizeof(efi_table_header) == 24);
static_assert(offsetof(efi_table_header, signature) == 0x00);
static_assert(offsetof(efi_table_header, revision) == 0x08);

// "IBI SYST" read as a little-endian u64.
inline constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL;
// "DXE_SERV"
inline constexpr uint64_t DXE_SERVICES_TABLE_SIGNATURE = 0x565245535f455844ULL;

// ---- Memory ----------------------------------------------------------------------------------

enum efi_allocate_type : uint32_t {
    // The address passed in is ignored; the firmware picks any free range.
    EFI_ALLOCATE_ANY_PAGES = 0,
    // The address passed in is an upper limit: the whole block must end at or below it.
    EFI_ALLOCATE_MAX_ADDRESS = 1,
    // The address passed in is the exact start; the call fails if any page of the range is taken.
    EFI_ALLOCATE_ADDRESS = 2,
};

// The same numbers serve as the type argument of an allocation and as the type field of a memory
// descriptor, so an allocation shows up in the memory map under the type it was made with.
enum efi_memory_type : uint32_t {
    EFI_RESERVED_TYPE = 0,
    EFI_LOADER_CODE = 1,
    EFI_LOADER_DATA = 2,
    // Boot services code and data belong to the firmware until ExitBootServices succeeds; after
    // that the memory is free for the operating system.
    EFI_BOOT_SERVICES_CODE = 3,
    EFI_BOOT_SERVICES_DATA = 4,
    // Runtime services code and data stay in use after the boot services end and must not be
    // reused by the operating system.
    EFI_RUNTIME_SERVICES_CODE = 5,
    EFI_RUNTIME_SERVICES_DATA = 6,
    // Free memory, the type from which allocations are served.
    EFI_CONVENTIONAL_MEMORY = 7,
    EFI_UNUSABLE_MEMORY = 8,
    // Holds ACPI tables; it may be reused once the operating system has finished reading them.
    EFI_ACPI_RECLAIM_MEMORY = 9,
    // In contrast to the reclaimable type, this memory must be preserved for as long as the system
    // runs.
    EFI_ACPI_MEMORY_NVS = 10,
    EFI_MEMORY_MAPPED_IO = 11,
    EFI_MEMORY_MAPPED_IO_PORT_SPACE = 12,
    EFI_PAL_CODE = 13,
    EFI_PERSISTENT_MEMORY = 14,
    // Memory that a confidential guest must accept before its first access; touching it earlier
    // faults.
    EFI_UNACCEPTED_MEMORY = 15,
};

// The unit of all UEFI page counts, whatever page size the CPU's own tables use. A 2 MiB block is
// 512 of these pages.
inline constexpr uint64_t EFI_PAGE_SIZE = 4096;

// Memory attribute bits of a descriptor and of the memory-attribute protocol.
inline constexpr uint64_t EFI_MEMORY_UC = 0x1;
// In a memory map, the cache bits UC, WC, WT, WB and WP state which modes the range supports, not
// which one is active, so several can be set together.
inline constexpr uint64_t EFI_MEMORY_WC = 0x2;
inline constexpr uint64_t EFI_MEMORY_WT = 0x4;
inline constexpr uint64_t EFI_MEMORY_WB = 0x8;
// Names a cache mode. The bit that makes pages read-only is EFI_MEMORY_RO.
inline constexpr uint64_t EFI_MEMORY_WP = 0x1000;
// RP, XP and RO are access protections: no reads, no execution and no writes. They are the bits
// that the memory-attribute protocol sets and clears.
inline constexpr uint64_t EFI_MEMORY_RP = 0x2000;
inline constexpr uint64_t EFI_MEMORY_XP = 0x4000;
inline constexpr uint64_t EFI_MEMORY_RO = 0x20000;
// Marks memory set aside for a specific purpose, which general allocation should leave alone.
inline constexpr uint64_t EFI_MEMORY_SP = 0x40000;
// The range needs a virtual mapping if runtime services are to be called after the boot services
// end.
inline constexpr uint64_t EFI_MEMORY_RUNTIME = 0x8000000000000000ULL;

// The same layout on both kinds of firmware: every member is 64 bits after the type word.
// The firmware reports its own descriptor size, which may be larger; walk by that.
struct efi_memory_descriptor {
    uint32_t type;
    // Spells out the gap that 8-byte alignment puts after the type, so physical_start lies at 0x08
    // on both kinds of firmware.
    uint32_t pad;
    uint64_t physical_start;
    uint64_t virtual_start;
    // Counted in EFI_PAGE_SIZE units. A range that starts at 0x100000 with 0x200 pages ends just
    // before 0x300000.
    uint64_t number_of_pages;
    uint64_t attribute;
};
// This is the size of the members known here, not the distance between entries. If the firmware
// reports 48 bytes, entry 2 starts at byte 96, while indexing an array of this type would look at
// byte 80.
static_assert(sizeof(efi_memory_descriptor) == 40);
static_assert(offsetof(efi_memory_descriptor, physical_start) == 0x08);
static_assert(offsetof(efi_memory_descriptor, virtual_start) == 0x10);
static_assert(offsetof(efi_memory_descriptor, number_of_pages) == 0x18);
static_assert(offsetof(efi_memory_descriptor, attribute) == 0x20);

// The version that describes this layout; GetMemoryMap returns the firmware's own in desc_version.
inline constexpr uint32_t EFI_MEMORY_DESCRIPTOR_VERSION = 1;

// ---- Configuration table ----------------------------------------------------------------------

struct efi_config_table64 {
    efi_guid vendor_guid;
    // A plain number and not a pointer, so both table forms can return it through
    // efi_config_table_address. What lies there depends on the GUID.
    uint64_t vendor_table;
};
static_assert(sizeof(efi_config_table64) == 24);
static_assert(offsetof(efi_config_table64, vendor_table) == 0x10);

struct efi_config_table32 {
    efi_guid vendor_guid;
    efi32_addr vendor_table;
};
// 16 bytes of GUID plus a 4-byte address, with no tail padding because every member is aligned to
// 4 or less. Padding to 24 would misplace all entries after the first.
static_assert(sizeof(efi_config_table32) == 20);
static_assert(offsetof(efi_config_table32, vendor_table) == 0x10);

// ---- Text console -----------------------------------------------------------------------------

struct efi_input_key {
    // Set for keys without a character, such as arrows and function keys. For a printable key it
    // is 0 and unicode_char holds the character.
    uint16_t scan_code;
    efi_char16 unicode_char;
};
static_assert(sizeof(efi_input_key) == 4);

struct efi_simple_text_input64 {
    efi_slot reset;
    // Does not wait: with no key pending it returns EFI_NOT_READY. To block, wait on wait_for_key
    // first.
    efi_status(EFIAPI *read_key_stroke)(efi_simple_text_input64 *self, efi_input_key *key);
    // An event stored in the table, not a function. It can go straight into the array given to
    // efi_wait_for_event, for example beside a timer event that limits the wait.
    efi_event wait_for_key;
};
static_assert(offsetof(efi_simple_text_input64, read_key_stroke) == 0x08);
static_assert(offsetof(efi_simple_text_input64, wait_for_key) == 0x10);

struct efi_simple_text_input32 {
    efi32_addr reset;
    efi32_addr read_key_stroke;
    // The event itself, held in 4 bytes; it must be widened to an efi_event before
    // efi_wait_for_event can take it.
    efi32_addr wait_for_key;
};
static_assert(offsetof(efi_simple_text_input32, read_key_stroke) == 0x04);
static_assert(offsetof(efi_simple_text_input32, wait_for_key) == 0x08);

struct efi_simple_text_output64 {
    efi_slot reset;
    // Takes NUL-terminated UTF-16. A new line needs both a carriage return and a line feed, since
    // the line feed alone just moves the cursor down.
    efi_status(EFIAPI *output_string)(efi_simple_text_output64 *self, const efi_char16 *text);
    efi_slot test_string;
    efi_slot query_mode;
    efi_slot set_mode;
    efi_slot set_attribute;
    efi_slot clear_screen;
    efi_slot set_cursor_position;
    efi_slot enable_cursor;
    efi_slot mode;
};
static_assert(offsetof(efi_simple_text_output64, output_string) == 0x08);
// Ten 8-byte members. The 32-bit form below has the same ten at 4 bytes each, 0x28 in total.
static_assert(sizeof(efi_simple_text_output64) == 0x50);

struct efi_simple_text_output32 {
    efi32_addr reset;
    efi32_addr output_string;
    efi32_addr test_string;
    efi32_addr query_mode;
    efi32_addr set_mode;
    efi32_addr set_attribute;
    efi32_addr clear_screen;
    efi32_addr set_cursor_position;
    efi32_addr enable_cursor;
    efi32_addr mode;
};
static_assert(offsetof(efi_simple_text_output32, output_string) == 0x04);
static_assert(sizeof(efi_simple_text_output32) == 0x28);

// ---- Device paths -----------------------------------------------------------------------------

struct efi_device_path {
    // A device path is a run of variable-length nodes, each beginning with this header. The next
    // node starts length bytes after the current one, and the run goes on until an end node.
    uint8_t type;
    uint8_t sub_type;
    // Kept as two bytes so that the struct has an alignment of 1, as nodes may start at odd
    // addresses. The bytes 0x2c, 0x01 mean 0x012c, or 300.
    uint8_t length[2]; // little-endian, includes this header
};
static_assert(sizeof(efi_device_path) == 4);

// The type alone does not finish a walk: an end node with another subtype closes one instance of a
// multi-instance path, and more nodes follow.
inline constexpr uint8_t EFI_DEVICE_PATH_END_TYPE = 0x7f;
inline constexpr uint8_t EFI_DEVICE_PATH_END_ENTIRE = 0xff;
inline constexpr uint8_t EFI_DEVICE_PATH_MEDIA_TYPE = 0x04;
// Subtypes count within their type. This one is a media node whose header is followed by a vendor
// GUID and optional data.
inline constexpr uint8_t EFI_DEVICE_PATH_MEDIA_VENDOR = 0x03;
// Has the same value as EFI_DEVICE_PATH_MEDIA_TYPE but belongs in sub_type. The node's header is
// followed by a UTF-16 path name.
inline constexpr uint8_t EFI_DEVICE_PATH_MEDIA_FILE_PATH = 0x04;

// ---- Boot services ----------------------------------------------------------------------------

enum efi_locate_search_type : uint32_t {
    // Ignores both the protocol and the search key and returns every handle.
    EFI_ALL_HANDLES = 0,
    EFI_BY_REGISTER_NOTIFY = 1,
    // Returns the handles that carry the given protocol; the search key is not used.
    EFI_BY_PROTOCOL = 2,
};

enum efi_timer_delay : uint32_t {
    // Stops a pending timer; the trigger time is then ignored.
    EFI_TIMER_CANCEL = 0,
    // Fires again after every interval, until it is cancelled or set anew.
    EFI_TIMER_PERIODIC = 1,
    // Fires once, trigger_time after the call.
    EFI_TIMER_RELATIVE = 2,
};

// An event must have been created with this bit for efi_set_timer to accept it.
inline constexpr uint32_t EFI_EVT_TIMER = 0x80000000;

// All members after the header are 8 bytes wide and have a 4-byte twin in efi_boot_services32 at
// the same position, so the 32-bit offset is 0x18 plus half the distance from 0x18. For
// locate_protocol at 0x140, the distance is 0x128, half of it is 0x94, and the twin lies at 0xac.
struct efi_boot_services64 {
    efi_table_header hdr;
    efi_slot raise_tpl;
    efi_slot restore_tpl;
    // memory is a UINT64 on both kinds of firmware, which is why efi_allocate_pages passes its
    // address without clearing or widening it.
    efi_status(EFIAPI *allocate_pages)(uint32_t type, uint32_t memory_type, uint64_t pages,
                                       efi_physical_addr *memory);
    efi_status(EFIAPI *free_pages)(efi_physical_addr memory, uint64_t pages);
    // map_size goes in as the room and comes out as the size used or needed. The key names this
    // state of the map and is what exit_boot_services asks for.
    efi_status(EFIAPI *get_memory_map)(uint64_t *map_size, efi_memory_descriptor *map,
                                       uint64_t *map_key, uint64_t *desc_size,
                                       uint32_t *desc_version);
    efi_status(EFIAPI *allocate_pool)(uint32_t memory_type, uint64_t size, void **buffer);
    efi_status(EFIAPI *free_pool)(void *buffer);
    efi_status(EFIAPI *create_event)(uint32_t type, uint64_t notify_tpl, void *notify_function,
                                     void *notify_context, efi_event *event);
    efi_status(EFIAPI *set_timer)(efi_event event, uint32_t type, uint64_t trigger_time);
    // Blocks until one of the events is signalled and stores that event's number, counted from 0,
    // in *index.
    efi_status(EFIAPI *wait_for_event)(uint64_t count, efi_event *events, uint64_t *index);
    efi_slot signal_event;
    efi_status(EFIAPI *close_event)(efi_event event);
    efi_slot check_event;
    efi_slot install_protocol_interface;
    efi_slot reinstall_protocol_interface;
    efi_slot uninstall_protocol_interface;
    // Looks up one protocol on one known handle, whereas locate_protocol below returns the first
    // instance found on any handle.
    efi_status(EFIAPI *handle_protocol)(efi_handle handle, const efi_guid *protocol,
                                        void **interface);
    // Must stay although nothing uses it: without it each later service would be read from its
    // neighbour's slot.
    efi_slot reserved;
    efi_slot register_protocol_notify;
    efi_slot locate_handle;
    // Finds the handle whose device path matches the longest leading part of *path, and moves
    // *path on to what remains.
    efi_status(EFIAPI *locate_device_path)(const efi_guid *protocol, efi_device_path **path,
                                           efi_handle *device);
    efi_status(EFIAPI *install_configuration_table)(const efi_guid *guid, void *table);
    efi_slot load_image;
    efi_slot start_image;
    // exit_data is optional text for the caller of the image. efi_exit passes none, with a size of
    // 0.
    efi_status(EFIAPI *exit)(efi_handle image, efi_status status, uint64_t data_size,
                             efi_char16 *exit_data);
    efi_slot unload_image;
    // After success the boot services are gone, including allocation and console output, so
    // nothing may call them any more. After a stale key the caller must fetch a new map and try
    // again.
    efi_status(EFIAPI *exit_boot_services)(efi_handle image, uint64_t map_key);
    efi_slot get_next_monotonic_count;
    efi_status(EFIAPI *stall)(uint64_t microseconds);
    efi_slot set_watchdog_timer;
    efi_slot connect_controller;
    efi_status(EFIAPI *disconnect_controller)(efi_handle controller, efi_handle driver,
                                              efi_handle child);
    efi_slot open_protocol;
    efi_slot close_protocol;
    efi_slot open_protocol_information;
    efi_slot protocols_per_handle;
    // The firmware allocates the handle array from pool, and the caller releases it.
    efi_status(EFIAPI *locate_handle_buffer)(uint32_t search_type, const efi_guid *protocol,
                                             void *search_key, uint64_t *count,
                                             efi_handle **buffer);
    efi_status(EFIAPI *locate_protocol)(const efi_guid *protocol, void *registration,
                                        void **interface);
    efi_slot install_multiple_protocol_interfaces;
    efi_slot uninstall_multiple_protocol_interfaces;
    efi_slot calculate_crc32;
    efi_slot copy_mem;
    efi_slot set_mem;
    efi_slot create_event_ex;
};
static_assert(offsetof(efi_boot_services64, allocate_pages) == 0x28);
static_assert(offsetof(efi_boot_services64, free_pages) == 0x30);
static_assert(offsetof(efi_boot_services64, get_memory_map) == 0x38);
static_assert(offsetof(efi_boot_services64, allocate_pool) == 0x40);
static_assert(offsetof(efi_boot_services64, free_pool) == 0x48);
static_assert(offsetof(efi_boot_services64, create_event) == 0x50);
static_assert(offsetof(efi_boot_services64, set_timer) == 0x58);
static_assert(offsetof(efi_boot_services64, wait_for_event) == 0x60);
static_assert(offsetof(efi_boot_services64, close_event) == 0x70);
static_assert(offsetof(efi_boot_services64, handle_protocol) == 0x98);
static_assert(offsetof(efi_boot_services64, locate_device_path) == 0xb8);
static_assert(offsetof(efi_boot_services64, install_configuration_table) == 0xc0);
static_assert(offsetof(efi_boot_services64, exit) == 0xd8);
static_assert(offsetof(efi_boot_services64, exit_boot_services) == 0xe8);
static_assert(offsetof(efi_boot_services64, stall) == 0xf8);
static_assert(offsetof(efi_boot_services64, disconnect_controller) == 0x110);
static_assert(offsetof(efi_boot_services64, locate_handle_buffer) == 0x138);
static_assert(offsetof(efi_boot_services64, locate_protocol) == 0x140);
// 0x18 bytes of header plus 44 members of 8 bytes make 0x178. The size check also catches a slot
// lost behind locate_protocol, the last offset that is checked.
static_assert(sizeof(efi_boot_services64) == 0x178);

// Members are 32-bit addresses and cannot be called from 64-bit code; each is passed as the fn
// argument of efi_call32.
struct efi_boot_services32 {
    efi_table_header hdr;
    efi32_addr raise_tpl;
    efi32_addr restore_tpl;
    efi32_addr allocate_pages;
    efi32_addr free_pages;
    efi32_addr get_memory_map;
    efi32_addr allocate_pool;
    efi32_addr free_pool;
    efi32_addr create_event;
    efi32_addr set_timer;
    efi32_addr wait_for_event;
    efi32_addr signal_event;
    efi32_addr close_event;
    efi32_addr check_event;
    efi32_addr install_protocol_interface;
    efi32_addr reinstall_protocol_interface;
    efi32_addr uninstall_protocol_interface;
    efi32_addr handle_protocol;
    efi32_addr reserved;
    efi32_addr register_protocol_notify;
    efi32_addr locate_handle;
    efi32_addr locate_device_path;
    efi32_addr install_configuration_table;
    efi32_addr load_image;
    efi32_addr start_image;
    efi32_addr exit;
    efi32_addr unload_image;
    efi32_addr exit_boot_services;
    efi32_addr get_next_monotonic_count;
    efi32_addr stall;
    efi32_addr set_watchdog_timer;
    efi32_addr connect_controller;
    efi32_addr disconnect_controller;
    efi32_addr open_protocol;
    efi32_addr close_protocol;
    efi32_addr open_protocol_information;
    efi32_addr protocols_per_handle;
    efi32_addr locate_handle_buffer;
    efi32_addr locate_protocol;
    efi32_addr install_multiple_protocol_interfaces;
    efi32_addr uninstall_multiple_protocol_interfaces;
    efi32_addr calculate_crc32;
    efi32_addr copy_mem;
    efi32_addr set_mem;
    efi32_addr create_event_ex;
};
static_assert(offsetof(efi_boot_services32, allocate_pages) == 0x20);
static_assert(offsetof(efi_boot_services32, free_pages) == 0x24);
static_assert(offsetof(efi_boot_services32, get_memory_map) == 0x28);
static_assert(offsetof(efi_boot_services32, allocate_pool) == 0x2c);
static_assert(offsetof(efi_boot_services32, free_pool) == 0x30);
static_assert(offsetof(efi_boot_services32, create_event) == 0x34);
static_assert(offsetof(efi_boot_services32, set_timer) == 0x38);
static_assert(offsetof(efi_boot_services32, wait_for_event) == 0x3c);
static_assert(offsetof(efi_boot_services32, close_event) == 0x44);
static_assert(offsetof(efi_boot_services32, handle_protocol) == 0x58);
static_assert(offsetof(efi_boot_services32, locate_device_path) == 0x68);
static_assert(offsetof(efi_boot_services32, install_configuration_table) == 0x6c);
static_assert(offsetof(efi_boot_services32, exit) == 0x78);
static_assert(offsetof(efi_boot_services32, exit_boot_services) == 0x80);
static_assert(offsetof(efi_boot_services32, stall) == 0x88);
static_assert(offsetof(efi_boot_services32, disconnect_controller) == 0x94);
static_assert(offsetof(efi_boot_services32, locate_handle_buffer) == 0xa8);
static_assert(offsetof(efi_boot_services32, locate_protocol) == 0xac);
// The same 44 members at 4 bytes each: 0x18 plus 0xb0.
static_assert(sizeof(efi_boot_services32) == 0xc8);

// ---- Runtime services -------------------------------------------------------------------------

inline constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;
// Runtime access cannot be given alone: a variable with EFI_VARIABLE_RUNTIME_ACCESS must have this
// bit as well.
inline constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
inline constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// Just the two variable services have types here; the others hold their places. The table outlives
// ExitBootServices, unlike the boot services table.
struct efi_runtime_services64 {
    efi_table_header hdr;
    efi_slot get_time;
    efi_slot set_time;
    efi_slot get_wakeup_time;
    efi_slot set_wakeup_time;
    efi_slot set_virtual_address_map;
    efi_slot convert_pointer;
    // data_size goes in as the buffer's size and comes out as the variable's size. attributes may
    // be null when the caller does not need them.
    efi_status(EFIAPI *get_variable)(const efi_char16 *name, const efi_guid *vendor,
                                     uint32_t *attributes, uint64_t *data_size, void *data);
    efi_slot get_next_variable_name;
    // A data_size of 0 deletes the variable, so an empty value cannot be stored this way.
    efi_status(EFIAPI *set_variable)(const efi_char16 *name, const efi_guid *vendor,
                                     uint32_t attributes, uint64_t data_size, const void *data);
    efi_slot get_next_high_monotonic_count;
    efi_slot reset_system;
    efi_slot update_capsule;
    efi_slot query_capsule_capabilities;
    efi_slot query_variable_info;
};
static_assert(offsetof(efi_runtime_services64, get_variable) == 0x48);
static_assert(offsetof(efi_runtime_services64, set_variable) == 0x58);
static_assert(sizeof(efi_runtime_services64) == 0x88);

struct efi_runtime_services32 {
    efi_table_header hdr;
    efi32_addr get_time;
    efi32_addr set_time;
    efi32_addr get_wakeup_time;
    efi32_addr set_wakeup_time;
    efi32_addr set_virtual_address_map;
    efi32_addr convert_pointer;
    efi32_addr get_variable;
    efi32_addr get_next_variable_name;
    efi32_addr set_variable;
    efi32_addr get_next_high_monotonic_count;
    efi32_addr reset_system;
    efi32_addr update_capsule;
    efi32_addr query_capsule_capabilities;
    efi32_addr query_variable_info;
};
static_assert(offsetof(efi_runtime_services32, get_variable) == 0x30);
static_assert(offsetof(efi_runtime_services32, set_variable) == 0x38);
// 0x4c bytes of members; the u64 signature rounds the object up to 0x50.

// ---- System table -----------------------------------------------------------------------------

struct efi_system_table64 {
    efi_table_header hdr;
    // A NUL-terminated UTF-16 string. firmware_vendor_is_apple compares it including the
    // terminator, so a longer name that merely begins the same way does not match.
    const efi_char16 *firmware_vendor;
    // Followed by 4 bytes of padding here, which puts con_in at 0x30. In the 32-bit form the next
    // member follows directly, and con_in lies at 0x24.
    uint32_t firmware_revision;
    efi_handle console_in_handle;
    efi_simple_text_input64 *con_in;
    efi_handle console_out_handle;
    efi_simple_text_output64 *con_out;
    efi_handle standard_error_handle;
    efi_simple_text_output64 *std_err;
    // The runtime services come before the boot services; swapping the two members would still
    // compile were it not for the offset checks below.
    efi_runtime_services64 *runtime_services;
    efi_boot_services64 *boot_services;
    // The number of elements in configuration_table; the array has no end marker.
    uint64_t number_of_table_entries;
    efi_config_table64 *configuration_table;
};
static_assert(offsetof(efi_system_table64, firmware_vendor) == 0x18);
static_assert(offsetof(efi_system_table64, con_in) == 0x30);
static_assert(offsetof(efi_system_table64, con_out) == 0x40);
static_assert(offsetof(efi_system_table64, runtime_services) == 0x58);
static_assert(offsetof(efi_system_table64, boot_services) == 0x60);
static_assert(offsetof(efi_system_table64, number_of_table_entries) == 0x68);
static_assert(offsetof(efi_system_table64, configuration_table) == 0x70);
static_assert(sizeof(efi_system_table64) == 0x78);

// Twelve 4-byte members follow the header, 0x18 plus 0x30. Its addresses are turned into pointers
// by efi32_ptr before they are read, as efi_bs32 and efi_rt32 do.
struct efi_system_table32 {
    efi_table_header hdr;
    efi32_addr firmware_vendor;
    uint32_t firmware_revision;
    efi32_addr console_in_handle;
    efi32_addr con_in;
    efi32_addr console_out_handle;
    efi32_addr con_out;
    efi32_addr standard_error_handle;
    efi32_addr std_err;
    efi32_addr runtime_services;
    efi32_addr boot_services;
    efi32_addr number_of_table_entries;
    efi32_addr configuration_table;
};
static_assert(offsetof(efi_system_table32, firmware_vendor) == 0x18);
static_assert(offsetof(efi_system_table32, con_in) == 0x24);
static_assert(offsetof(efi_system_table32, con_out) == 0x2c);
static_assert(offsetof(efi_system_table32, runtime_services) == 0x38);
static_assert(offsetof(efi_system_table32, boot_services) == 0x3c);
static_assert(offsetof(efi_system_table32, number_of_table_entries) == 0x40);
static_assert(offsetof(efi_system_table32, configuration_table) == 0x44);
static_assert(sizeof(efi_system_table32) == 0x48);

// ---- Loaded image -----------------------------------------------------------------------------

struct efi_loaded_image64 {
    uint32_t revision;
    efi_handle parent_handle;
    efi_system_table64 *system_table;
    // The device the image was loaded from; its file system protocol gives access to files stored
    // beside the image.
    efi_handle device_handle;
    // Only the file part of the path, relative to device_handle.
    efi_device_path *file_path;
    void *reserved;
    // A length in bytes, not characters: a UTF-16 text of 10 units gives 20. Padding after it puts
    // load_options at 0x38.
    uint32_t load_options_size;
    // Raw data from whoever started the image. A boot option's text is UTF-16, and its end is
    // given by load_options_size, so a terminator should not be relied on.
    void *load_options;
    void *image_base;
    uint64_t image_size;
    uint32_t image_code_type;
    uint32_t image_data_type;
    efi_slot unload;
};
static_assert(offsetof(efi_loaded_image64, device_handle) == 0x18);
static_assert(offsetof(efi_loaded_image64, file_path) == 0x20);
static_assert(offsetof(efi_loaded_image64, load_options_size) == 0x30);
static_assert(offsetof(efi_loaded_image64, load_options) == 0x38);
static_assert(offsetof(efi_loaded_image64, image_base) == 0x40);
static_assert(offsetof(efi_loaded_image64, image_size) == 0x48);
static_assert(sizeof(efi_loaded_image64) == 0x60);

struct efi_loaded_image32 {
    uint32_t revision;
    efi32_addr parent_handle;
    efi32_addr system_table;
    efi32_addr device_handle;
    efi32_addr file_path;
    efi32_addr reserved;
    uint32_t load_options_size;
    efi32_addr load_options;
    efi32_addr image_base;
    // image_base ends at 0x24 and this member must lie at 0x28. The explicit alignment keeps the
    // gap even for a target that aligns 8-byte members to 4.
    alignas(8) uint64_t image_size;
    uint32_t image_code_type;
    uint32_t image_data_type;
    efi32_addr unload;
};
static_assert(offsetof(efi_loaded_image32, device_handle) == 0x0c);
static_assert(offsetof(efi_loaded_image32, file_path) == 0x10);
static_assert(offsetof(efi_loaded_image32, load_options_size) == 0x18);
static_assert(offsetof(efi_loaded_image32, load_options) == 0x1c);
static_assert(offsetof(efi_loaded_image32, image_base) == 0x20);
static_assert(offsetof(efi_loaded_image32, image_size) == 0x28);

// ---- Graphics output --------------------------------------------------------------------------

enum efi_pixel_format : uint32_t {
    // The name gives the byte order in memory: red is at byte 0, green at 1, blue at 2 and the
    // reserved byte at 3. The next format swaps red and blue.
    EFI_PIXEL_RGB_RESERVED_8BIT = 0,
    EFI_PIXEL_BGR_RESERVED_8BIT = 1,
    // The channel positions come from pixel_information, which has no meaning for the other
    // formats.
    EFI_PIXEL_BIT_MASK = 2,
    // There is no frame buffer to write to, so frame_buffer_base must not be used in this mode.
    EFI_PIXEL_BLT_ONLY = 3,
};

// Each mask has the bits of its channel set. A red_mask of 0x00ff0000 puts red in bits 16 to 23:
// the shift is the position of the lowest set bit and the width is the number of set bits.
struct efi_pixel_bitmask {
    uint32_t red_mask;
    uint32_t green_mask;
    uint32_t blue_mask;
    uint32_t reserved_mask;
};

struct efi_graphics_output_mode_info {
    uint32_t version;
    uint32_t horizontal_resolution;
    uint32_t vertical_resolution;
    uint32_t pixel_format;
    efi_pixel_bitmask pixel_information;
    // Rows may be longer than the visible width, so addresses must be computed from this value. A
    // mode 1366 pixels wide with 1376 pixels per line and 4 bytes per pixel has rows 5504 bytes
    // apart.
    uint32_t pixels_per_scan_line;
};
static_assert(offsetof(efi_graphics_output_mode_info, pixel_format) == 0x0c);
static_assert(offsetof(efi_graphics_output_mode_info, pixel_information) == 0x10);
static_assert(offsetof(efi_graphics_output_mode_info, pixels_per_scan_line) == 0x20);
// Made of 32-bit values alone, so one definition serves both kinds of firmware.
static_assert(sizeof(efi_graphics_output_mode_info) == 0x24);

struct efi_graphics_output_mode64 {
    // A count, so valid mode numbers run from 0 to max_mode - 1.
    uint32_t max_mode;
    uint32_t mode;
    efi_graphics_output_mode_info *info;
    uint64_t size_of_info;
    efi_physical_addr frame_buffer_base;
    uint64_t frame_buffer_size;
};
static_assert(offsetof(efi_graphics_output_mode64, info) == 0x08);
static_assert(offsetof(efi_graphics_output_mode64, size_of_info) == 0x10);
static_assert(offsetof(efi_graphics_output_mode64, frame_buffer_base) == 0x18);
static_assert(offsetof(efi_graphics_output_mode64, frame_buffer_size) == 0x20);

struct efi_graphics_output_mode32 {
    uint32_t max_mode;
    uint32_t mode;
    efi32_addr info;
    efi32_addr size_of_info;
    // Already at a multiple of 8, as the two 4-byte members before it end at 0x10; the alignment
    // adds no gap here.
    alignas(8) efi_physical_addr frame_buffer_base;
    efi32_addr frame_buffer_size;
};
static_assert(offsetof(efi_graphics_output_mode32, info) == 0x08);
static_assert(offsetof(efi_graphics_output_mode32, size_of_info) == 0x0c);
static_assert(offsetof(efi_graphics_output_mode32, frame_buffer_base) == 0x10);
static_assert(offsetof(efi_graphics_output_mode32, frame_buffer_size) == 0x18);

struct efi_graphics_output64 {
    // The firmware allocates *info from pool for each query, and the caller frees it.
    efi_status(EFIAPI *query_mode)(efi_graphics_output64 *self, uint32_t mode,
                                   uint64_t *size_of_info,
                                   efi_graphics_output_mode_info **info);
    efi_status(EFIAPI *set_mode)(efi_graphics_output64 *self, uint32_t mode);
    efi_slot blt;
    // Describes the active mode. set_mode can change its content, including the frame buffer, so
    // values read earlier must be read again afterwards.
    efi_graphics_output_mode64 *mode;
};
static_assert(offsetof(efi_graphics_output64, set_mode) == 0x08);
static_assert(offsetof(efi_graphics_output64, mode) == 0x18);

struct efi_graphics_output32 {
    efi32_addr query_mode;
    efi32_addr set_mode;
    efi32_addr blt;
    efi32_addr mode;
};
static_assert(offsetof(efi_graphics_output32, set_mode) == 0x04);
static_assert(offsetof(efi_graphics_output32, mode) == 0x0c);

// ---- Files ------------------------------------------------------------------------------------

inline constexpr uint64_t EFI_FILE_MODE_READ = 0x1;

struct efi_time {
    uint16_t year;
    uint8_t month, day, hour, minute, second, pad1;
    uint32_t nanosecond;
    // Signed minutes relative to UTC, from -1440 to 1440, or 2047 when no zone is given.
    int16_t time_zone;
    uint8_t daylight, pad2;
};
static_assert(sizeof(efi_time) == 16);

// Followed by the NUL-terminated UTF-16 file name.
struct efi_file_info {
    // The length of this record with its name, not of the file. A name of 8 characters gives 80 +
    // 18 = 98 bytes, so a buffer of just this struct's size is too small.
    uint64_t size;
    // The number of bytes to read for the whole content; physical_size is the space taken on the
    // volume.
    uint64_t file_size;
    uint64_t physical_size;
    efi_time create_time;
    efi_time last_access_time;
    efi_time modification_time;
    uint64_t attribute;
};
static_assert(offsetof(efi_file_info, file_size) == 0x08);
static_assert(offsetof(efi_file_info, attribute) == 0x48);
static_assert(sizeof(efi_file_info) == 0x50);

struct efi_file64 {
    uint64_t revision;
    // The name is looked up relative to self, which may be the volume's root, and its parts are
    // separated by backslashes. The new handle must be closed on its own.
    efi_status(EFIAPI *open)(efi_file64 *self, efi_file64 **handle, const efi_char16 *name,
                             uint64_t mode, uint64_t attributes);
    efi_status(EFIAPI *close)(efi_file64 *self);
    efi_slot delete_file;
    // size goes in as the room and comes out as the bytes read. At the end of the file the call
    // succeeds with 0, and each read moves the position on.
    efi_status(EFIAPI *read)(efi_file64 *self, uint64_t *size, void *buffer);
    efi_slot write;
    efi_slot get_position;
    efi_slot set_position;
    // type selects the kind of record, such as efi_file_info. Because the name length varies,
    // callers ask for the size first and then call again with a buffer that fits.
    efi_status(EFIAPI *get_info)(efi_file64 *self, const efi_guid *type, uint64_t *size,
                                 void *buffer);
    efi_slot set_info;
    efi_slot flush;
};
static_assert(offsetof(efi_file64, open) == 0x08);
static_assert(offsetof(efi_file64, close) == 0x10);
static_assert(offsetof(efi_file64, read) == 0x20);
static_assert(offsetof(efi_file64, get_info) == 0x40);

struct efi_file32 {
    // Stays 8 bytes wide, so the 4-byte members begin at 0x08; get_info, the eighth of them, lies
    // at 0x08 + 7 * 4 = 0x24.
    uint64_t revision;
    efi32_addr open;
    efi32_addr close;
    efi32_addr delete_file;
    efi32_addr read;
    efi32_addr write;
    efi32_addr get_position;
    efi32_addr set_position;
    efi32_addr get_info;
    efi32_addr set_info;
    efi32_addr flush;
};
static_assert(offsetof(efi_file32, open) == 0x08);
static_assert(offsetof(efi_file32, close) == 0x0c);
static_assert(offsetof(efi_file32, read) == 0x14);
static_assert(offsetof(efi_file32, get_info) == 0x24);

struct efi_simple_file_system64 {
    uint64_t revision;
    // Opens the root directory, from which all other files are opened; the caller closes it like
    // any file.
    efi_status(EFIAPI *open_volume)(efi_simple_file_system64 *self, efi_file64 **root);
};
static_assert(offsetof(efi_simple_file_system64, open_volume) == 0x08);

struct efi_simple_file_system32 {
    uint64_t revision;
    efi32_addr open_volume;
};
static_assert(offsetof(efi_simple_file_system32, open_volume) == 0x08);

// ---- LoadFile2 --------------------------------------------------------------------------------

struct efi_load_file2_64 {
    // With a null buffer the call returns EFI_BUFFER_TOO_SMALL and stores the needed size in
    // *size; a second call loads the data. boot_policy is 0 for this protocol.
    efi_status(EFIAPI *load_file)(efi_load_file2_64 *self, efi_device_path *path,
                                  uint8_t boot_policy, uint64_t *size, void *buffer);
};
static_assert(offsetof(efi_load_file2_64, load_file) == 0x00);

struct efi_load_file2_32 {
    efi32_addr load_file;
};

// ---- Random numbers ---------------------------------------------------------------------------

struct efi_rng64 {
    efi_slot get_info;
    // A null algorithm selects the firmware's default. On success all size bytes are filled; there
    // is no partial result.
    efi_status(EFIAPI *get_rng)(efi_rng64 *self, const efi_guid *algorithm, uint64_t size,
                                uint8_t *out);
};
static_assert(offsetof(efi_rng64, get_rng) == 0x08);

struct efi_rng32 {
    efi32_addr get_info;
    efi32_addr get_rng;
};
static_assert(offsetof(efi_rng32, get_rng) == 0x04);

// ---- PCI I/O ----------------------------------------------------------------------------------

enum efi_pci_io_width : uint32_t {
    // Each value is the base-2 logarithm of the access size: EFI_PCI_IO_WIDTH_UINT32 is 2, and 1
    // << 2 gives 4 bytes.
    EFI_PCI_IO_WIDTH_UINT8 = 0,
    EFI_PCI_IO_WIDTH_UINT16 = 1,
    EFI_PCI_IO_WIDTH_UINT32 = 2,
    EFI_PCI_IO_WIDTH_UINT64 = 3,
};

// Declared early because the function type below takes a pointer to the struct, while the struct
// holds members of that function type.
struct efi_pci_io64;
using efi_pci_io_config_fn64 = efi_status(EFIAPI *)(efi_pci_io64 *self, uint32_t width,
                                                    uint32_t offset, uint64_t count,
                                                    void *buffer);

struct efi_pci_io64 {
    efi_slot poll_mem;
    efi_slot poll_io;
    efi_slot mem_read;
    efi_slot mem_write;
    efi_slot io_read;
    efi_slot io_write;
    // offset is in bytes, while count is in units of width. A 16-bit width with a count of 2 at
    // offset 0 fills 4 bytes of buffer.
    efi_pci_io_config_fn64 pci_read;
    efi_pci_io_config_fn64 pci_write;
    efi_slot copy_mem;
    efi_slot map;
    efi_slot unmap;
    efi_slot allocate_buffer;
    efi_slot free_buffer;
    efi_slot flush;
    // The four results are UINTNs, so 32-bit firmware writes 4 bytes to each, and an 8-byte
    // variable must be cleared before such a call.
    efi_status(EFIAPI *get_location)(efi_pci_io64 *self, uint64_t *segment, uint64_t *bus,
                                     uint64_t *device, uint64_t *function);
    efi_slot attributes;
    efi_slot get_bar_attributes;
    efi_slot set_bar_attributes;
    // Size in bytes of the option ROM copy at rom_image; 0 when the device has none.
    uint64_t rom_size;
    void *rom_image;
};
static_assert(offsetof(efi_pci_io64, pci_read) == 0x30);
static_assert(offsetof(efi_pci_io64, pci_write) == 0x38);
static_assert(offsetof(efi_pci_io64, get_location) == 0x70);
static_assert(offsetof(efi_pci_io64, rom_size) == 0x90);
static_assert(offsetof(efi_pci_io64, rom_image) == 0x98);

struct efi_pci_io32 {
    efi32_addr poll_mem;
    efi32_addr poll_io;
    efi32_addr mem_read;
    efi32_addr mem_write;
    efi32_addr io_read;
    efi32_addr io_write;
    efi32_addr pci_read;
    efi32_addr pci_write;
    efi32_addr copy_mem;
    efi32_addr map;
    efi32_addr unmap;
    efi32_addr allocate_buffer;
    efi32_addr free_buffer;
    efi32_addr flush;
    efi32_addr get_location;
    efi32_addr attributes;
    efi32_addr get_bar_attributes;
    efi32_addr set_bar_attributes;
    // A UINT64 in this form too. The 18 members before it end at 0x48, a multiple of 8, so no gap
    // arises.
    uint64_t rom_size;
    efi32_addr rom_image;
};
static_assert(offsetof(efi_pci_io32, pci_read) == 0x18);
static_assert(offsetof(efi_pci_io32, pci_write) == 0x1c);
static_assert(offsetof(efi_pci_io32, get_location) == 0x38);
static_assert(offsetof(efi_pci_io32, rom_size) == 0x48);
static_assert(offsetof(efi_pci_io32, rom_image) == 0x50);

// ---- Measurement (TPM 2 and confidential-computing) -------------------------------------------
// Both protocols share the positions of GetEventLog and HashLogExtendEvent; the measurement
// protocol adds MapPcrToMrIndex where TCG2 has SubmitCommand.

struct efi_measure64 {
    efi_slot get_capability;
    // Returns the addresses of the log's start and of its last entry. *truncated is set when the
    // log ran out of room and lacks events.
    efi_status(EFIAPI *get_event_log)(efi_measure64 *self, uint32_t format,
                                      efi_physical_addr *location, efi_physical_addr *last_entry,
                                      uint8_t *truncated);
    // Hashes the data, extends the register named in the event and logs the event. On 32-bit
    // firmware flags, data and data_size take two words each, which with self and event makes
    // eight, the most that efi_call32 accepts.
    efi_status(EFIAPI *hash_log_extend_event)(efi_measure64 *self, uint64_t flags,
                                              efi_physical_addr data, uint64_t data_size,
                                              void *event);
    // Valid only when the interface came from the measurement protocol: on a TCG2 interface this
    // position holds a function with other arguments. It translates a TPM register number into the
    // index of the matching measurement register.
    efi_status(EFIAPI *map_pcr_to_mr_index)(efi_measure64 *self, uint32_t pcr,
                                            uint32_t *mr_index);
};
static_assert(offsetof(efi_measure64, get_event_log) == 0x08);
static_assert(offsetof(efi_measure64, hash_log_extend_event) == 0x10);
static_assert(offsetof(efi_measure64, map_pcr_to_mr_index) == 0x18);

struct efi_measure32 {
    efi32_addr get_capability;
    efi32_addr get_event_log;
    efi32_addr hash_log_extend_event;
    efi32_addr map_pcr_to_mr_index;
};
static_assert(offsetof(efi_measure32, get_event_log) == 0x04);
static_assert(offsetof(efi_measure32, hash_log_extend_event) == 0x08);
static_assert(offsetof(efi_measure32, map_pcr_to_mr_index) == 0x0c);

// ---- Memory attributes ------------------------------------------------------------------------

struct efi_memory_attribute64 {
    // The whole range must have the same attributes; otherwise the call fails, as one value could
    // not describe it.
    efi_status(EFIAPI *get_memory_attributes)(efi_memory_attribute64 *self,
                                              efi_physical_addr base, uint64_t length,
                                              uint64_t *attributes);
    // Adds the given protections and leaves the others as they are, so making a range writable
    // needs clear_memory_attributes instead. Base and length must be multiples of the page size.
    efi_status(EFIAPI *set_memory_attributes)(efi_memory_attribute64 *self,
                                              efi_physical_addr base, uint64_t length,
                                              uint64_t attributes);
    // Removes just the given bits. To go from writable data to executable code, a caller sets RO
    // here above and clears XP with this.
    efi_status(EFIAPI *clear_memory_attributes)(efi_memory_attribute64 *self,
                                                efi_physical_addr base, uint64_t length,
                                                uint64_t attributes);
};
static_assert(offsetof(efi_memory_attribute64, set_memory_attributes) == 0x08);
static_assert(offsetof(efi_memory_attribute64, clear_memory_attributes) == 0x10);

struct efi_memory_attribute32 {
    efi32_addr get_memory_attributes;
    efi32_addr set_memory_attributes;
    efi32_addr clear_memory_attributes;
};
static_assert(offsetof(efi_memory_attribute32, set_memory_attributes) == 0x04);
static_assert(offsetof(efi_memory_attribute32, clear_memory_attributes) == 0x08);

// ---- DXE services -----------------------------------------------------------------------------

enum efi_gcd_memory_type : uint32_t {
    // A numbering of its own, not to be mixed with efi_memory_type: 3 means memory-mapped I/O here
    // and boot services code there.
    EFI_GCD_MEMORY_NONEXISTENT = 0,
    EFI_GCD_MEMORY_RESERVED = 1,
    EFI_GCD_MEMORY_SYSTEM = 2,
    EFI_GCD_MEMORY_MAPPED_IO = 3,
    EFI_GCD_MEMORY_PERSISTENT = 4,
    EFI_GCD_MEMORY_MORE_RELIABLE = 5,
};

// The members up to gcd_memory_type have the same offsets on both kinds of firmware. The two
// handles behind it are 4 bytes each on 32-bit firmware, so they cannot be read through this
// struct there.
struct efi_gcd_memory_space_descriptor {
    efi_physical_addr base_address;
    uint64_t length;
    // What the range could be set to, whereas attributes below is what it is set to now.
    uint64_t capabilities;
    uint64_t attributes;
    uint32_t gcd_memory_type;
    efi_handle image_handle;
    efi_handle device_handle;
};
static_assert(offsetof(efi_gcd_memory_space_descriptor, attributes) == 0x18);
static_assert(offsetof(efi_gcd_memory_space_descriptor, gcd_memory_type) == 0x20);
static_assert(sizeof(efi_gcd_memory_space_descriptor) == 0x38);

// Found through the configuration table entry with DXE_SERVICES_TABLE_GUID, not as a protocol, so
// its functions take no self argument.
struct efi_dxe_services64 {
    efi_table_header hdr;
    efi_slot add_memory_space;
    efi_slot allocate_memory_space;
    efi_slot free_memory_space;
    efi_slot remove_memory_space;
    efi_status(EFIAPI *get_memory_space_descriptor)(efi_physical_addr base,
                                                    efi_gcd_memory_space_descriptor *desc);
    // Replaces the attributes of the range as a whole, unlike the memory-attribute protocol, so
    // bits that should stay must be passed again.
    efi_status(EFIAPI *set_memory_space_attributes)(efi_physical_addr base, uint64_t length,
                                                    uint64_t attributes);
};
static_assert(offsetof(efi_dxe_services64, get_memory_space_descriptor) == 0x38);
static_assert(offsetof(efi_dxe_services64, set_memory_space_attributes) == 0x40);

struct efi_dxe_services32 {
    efi_table_header hdr;
    efi32_addr add_memory_space;
    efi32_addr allocate_memory_space;
    efi32_addr free_memory_space;
    efi32_addr remove_memory_space;
    efi32_addr get_memory_space_descriptor;
    efi32_addr set_memory_space_attributes;
};
static_assert(offsetof(efi_dxe_services32, get_memory_space_descriptor) == 0x28);
static_assert(offsetof(efi_dxe_services32, set_memory_space_attributes) == 0x2c);

// ---- Device path from text --------------------------------------------------------------------

struct efi_device_path_from_text64 {
    efi_slot convert_text_to_device_node;
    // Returns the path itself and not a status: null means failure, and the caller frees the
    // result from pool.
    efi_device_path *(EFIAPI *convert_text_to_device_path)(const efi_char16 *text);
};
static_assert(offsetof(efi_device_path_from_text64, convert_text_to_device_path) == 0x08);

struct efi_device_path_from_text32 {
    efi32_addr convert_text_to_device_node;
    // The 32-bit result is an address, but efi_call32 widens it like a status: 0x80001000 would
    // come back as 0x8000000000001000. efi_status_narrow gives the address back.
    efi32_addr convert_text_to_device_path;
};
static_assert(offsetof(efi_device_path_from_text32, convert_text_to_device_path) == 0x04);

// ---- SMBIOS -----------------------------------------------------------------------------------

struct efi_smbios64 {
    efi_slot add;
    efi_slot update_string;
    efi_slot remove;
    // Walks the records: *handle starts at 0xfffe and is updated to each record found, until
    // EFI_NOT_FOUND ends the walk. A non-null type limits it to records of that type, and *record
    // points into the firmware's own data.
    efi_status(EFIAPI *get_next)(efi_smbios64 *self, uint16_t *handle, uint8_t *type,
                                 void **record, efi_handle *producer);
    uint8_t major_version;
    uint8_t minor_version;
};
static_assert(offsetof(efi_smbios64, get_next) == 0x18);

struct efi_smbios32 {
    efi32_addr add;
    efi32_addr update_string;
    efi32_addr remove;
    efi32_addr get_next;
    // Follows four 4-byte members and so lies at 0x10, while the 64-bit form has it at 0x20.
    uint8_t major_version;
    uint8_t minor_version;
};
static_assert(offsetof(efi_smbios32, get_next) == 0x0c);

// ---- Protocol and table identifiers -----------------------------------------------------------

inline constexpr efi_guid EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Compared with the entries of the configuration table; locate_protocol does not know it.
inline constexpr efi_guid DXE_SERVICES_TABLE_GUID = {
    0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
// Not all firmware offers this protocol, so a failed lookup is a normal result.
inline constexpr efi_guid EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
