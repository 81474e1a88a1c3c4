// Devices and protocols of the fake firmware (64-bit) for the stub's device, file, measurement
// and seed steps. Each fake is a host object whose first member is the protocol interface the
// stub calls; its functions find the object again from the interface pointer.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "efistub/efi_types.h"
#include "tests/efi/fake_firmware.h"

// Boot services the fake firmware itself does not offer: LocateDevicePath, DisconnectController,
// the timer and key events, Stall. install() puts them into the 64-bit boot services table.
struct fake_boot_extras {
    struct path_entry {
        efi_guid guid;
        std::vector<uint8_t> prefix; // device path bytes the handle covers (no end node)
        efi_handle handle;
    };
    std::vector<path_entry> paths;
    std::vector<efi_handle> disconnected;
    std::vector<uint64_t> stalls;
    std::vector<uint64_t> timer_triggers;
    uint64_t events_created = 0, events_closed = 0;
    efi_status create_event_status = EFI_SUCCESS;
    efi_status set_timer_status = EFI_SUCCESS;
    std::vector<efi_event> timers_set; // the event of every SetTimer
    std::vector<efi_event> waited;     // the events of the last WaitForEvent, in order
    efi_status wait_status = EFI_SUCCESS;
    uint64_t wait_index = 1; // 0: a key, 1: the timer

    void install();
    static fake_boot_extras *active;
    fake_boot_extras() { active = this; }
    ~fake_boot_extras() { active = nullptr; }
};

struct fake_pci_device {
    efi_pci_io64 io{};
    uint8_t config[256]{};
    uint64_t segment = 0, bus = 0, device = 0, function = 0;
    efi_status location_status = EFI_SUCCESS;
    efi_status write_status = EFI_SUCCESS;
    std::map<uint32_t, efi_status> read_fails; // configuration offset -> status
    std::vector<uint32_t> reads;
    std::vector<std::pair<uint32_t, uint16_t>> writes;
    std::vector<size_t> disconnects_at_write; // controllers disconnected when each write came
    std::vector<uint8_t> rom;

    fake_pci_device();
    void set_word(uint32_t offset, uint16_t v);
    uint16_t word(uint32_t offset) const;
    void set_rom(std::vector<uint8_t> bytes);
};

struct fake_gop {
    efi_graphics_output64 gop{};
    efi_graphics_output_mode64 mode{};
    efi_graphics_output_mode_info current{};
    std::vector<efi_graphics_output_mode_info> modes;
    std::set<uint32_t> query_fails;
    efi_status set_mode_status = EFI_SUCCESS;
    std::vector<uint32_t> queries, sets;

    // Mode number cur becomes current; frame buffer at fb.
    fake_gop(std::vector<efi_graphics_output_mode_info> modes, uint32_t cur, uint64_t fb = 0x80000000);
};

// A mode description: format 0 rgb, 1 bgr, 2 bit mask, 3 blt only.
efi_graphics_output_mode_info gop_mode(uint32_t w, uint32_t h, uint32_t format,
                                       uint32_t ppsl = 0, uint32_t r = 0, uint32_t g = 0,
                                       uint32_t b = 0, uint32_t x = 0);

struct fake_file;

struct fake_volume {
    efi_simple_file_system64 fs{};
    std::map<std::u16string, std::vector<uint8_t>> files;
    std::vector<std::u16string> opened; // names given to Open
    std::vector<uint64_t> read_sizes;   // n of every Read
    efi_status open_volume_status = EFI_SUCCESS;
    efi_status get_info_status = EFI_SUCCESS;
    efi_status read_status = EFI_SUCCESS;
    uint64_t info_size_extra = 0; // FileSize reported beyond the data
    std::vector<uint64_t> info_sizes;   // buffer size of every GetInfo
    int open_handles = 0; // root and files opened and not closed
    std::deque<std::unique_ptr<fake_file>> handles;

    fake_volume();
};

struct fake_file {
    efi_file64 f{};
    fake_volume *volume;
    const std::vector<uint8_t> *data; // null for the root
    uint64_t position = 0;
    explicit fake_file(fake_volume *v, const std::vector<uint8_t> *d);
};

// A fake_volume's files behind the 32-bit simple-file-system and file protocols, answering as
// the 64-bit fake does and keeping the volume's records and count of open handles. Each handle
// is a protocol of its own in firmware memory; its file and read position are kept here by its
// address. A call on a handle never opened, or closed already, aborts: it is the stub's fault.
class fake_volume32 {
public:
    fake_volume32(fake_firmware &fw, fake_volume &volume);
    fake_volume32(const fake_volume32 &) = delete;
    fake_volume32 &operator=(const fake_volume32 &) = delete;

    uint64_t interface() const { return fs_addr_; }

private:
    struct handle {
        const std::vector<uint8_t> *data; // null for the root
        uint64_t position;
    };
    uint32_t new_handle(const std::vector<uint8_t> *data);
    handle &handle_of(uint32_t self);

    fake_firmware &fw_;
    fake_volume &volume_;
    uint64_t fs_addr_ = 0;
    uint32_t open_ = 0, close_ = 0, read_ = 0, get_info_ = 0;
    std::map<uint32_t, handle> handles_;
};

struct fake_load_file2 {
    efi_load_file2_64 lf{};
    std::vector<uint8_t> data;
    efi_status query_status = EFI_BUFFER_TOO_SMALL;
    efi_status load_status = EFI_SUCCESS;
    std::optional<uint64_t> load_reports; // size a successful load answers, when not the data's
    std::vector<uint64_t> sizes_given;
    fake_load_file2();
};

struct fake_device_path_from_text {
    efi_device_path_from_text64 dpft{};
    // Text -> device path bytes (end node included); unknown text gives null.
    std::map<std::u16string, std::vector<uint8_t>> paths;
    std::deque<std::vector<uint8_t>> results;
    fake_device_path_from_text();
};

struct fake_rng {
    efi_rng64 rng{};
    efi_status raw_status = EFI_SUCCESS;
    efi_status default_status = EFI_SUCCESS;
    uint8_t fill = 0xa5;
    std::vector<bool> raw_calls; // per GetRNG: true when the raw algorithm was asked for
    fake_rng();
};

struct fake_measure {
    efi_measure64 m{};
    efi_status hash_status = EFI_SUCCESS;
    efi_status map_status = EFI_SUCCESS;
    uint32_t mr_index = 2;
    int map_calls = 0;
    std::vector<uint8_t> last_event;
    uint64_t last_address = 0, last_size = 0, last_flags = ~uint64_t(0);
    int hash_calls = 0;
    // GetEventLog per format: status, location, last entry.
    struct log_answer {
        efi_status status = EFI_UNSUPPORTED;
        uint64_t location = 0, last_entry = 0;
    };
    std::map<uint32_t, log_answer> logs;
    std::vector<uint32_t> log_formats;
    fake_measure();
};

struct fake_smbios {
    efi_smbios64 s{};
    std::map<uint8_t, std::vector<uint8_t>> records;
    fake_smbios();
};

// Physical address of a host object placed in the fake firmware's region, for interfaces the
// stub must reach at an address (pool-free tables).
template <typename T> uint64_t interface_of(T &fake) { return uint64_t(uintptr_t(&fake)); }

// Console text as UTF-8 (ASCII), for comparing messages.
std::string console_ascii(const fake_firmware &fw);
