// The fake firmware: services, tables in both widths, and the host side of the 32-bit call form.
#include "tests/efi/fake_firmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "efistub/efi_call.h"
#include "tests/fakes/sim_memory.h"

namespace {

// The service adapters are plain functions with no context argument, so they find the fake through
// this pointer. The constructor sets it and the destructor clears it, which limits a process to
// one live fake at a time.
fake_firmware *current = nullptr;

// The firmware's own region: tables, protocol structures, the configuration table array.
constexpr uint64_t FIRMWARE_REGION = 0x7f000000;
constexpr uint64_t FIRMWARE_REGION_SIZE = 0x01000000;

// 32-bit words that stand for host pointers outside simulated memory (the stub's stack), and
// the addresses of 32-bit firmware functions. Neither range is ever dereferenced as memory.
constexpr uint32_t POINTER_TOKEN_BASE = 0xf0000000;
// Both token ranges step by 16. Pointer tokens run from 0xf0000000 up to this base, and efi32_ptr
// relies on that boundary to tell a pointer token from other words.
constexpr uint32_t FUNCTION_TOKEN_BASE = 0xfe000000;

// A pointer's index here determines its word: index 2 becomes 0xf0000020. Entries are only
// appended while a fake lives, so a word already handed out keeps its meaning until the next fake
// is constructed.
std::vector<const void *> pointer_tokens;
// Filled by add_fn32 and searched by call_firmware32. It is emptied together with pointer_tokens
// when a fake is constructed, so function addresses belong to one fake only.
std::map<uint32_t, fake_fn32> functions32;

// Moves the error flag from bit 63 to bit 31 and keeps the low 31 bits of the code:
// 0x8000000000000005 becomes 0x80000005, while success stays 0.
uint32_t status32(efi_status s) { return uint32_t(s & 0x7fffffff) | uint32_t((s >> 63) << 31); }

fake_firmware &fw() { return *fake_firmware::active(); }

// Word 0 is not turned into a null pointer here, because efi32_ptr treats it as physical address
// 0. Adapters with optional arguments must therefore test the word before calling this.
template <typename T> T *ptr32(uint32_t w) { return static_cast<T *>(efi32_ptr(w)); }

// ---- 64-bit adapters: the Microsoft x64 functions the stub calls directly ----

EFIAPI efi_status bs_allocate_pages(uint32_t type, uint32_t mt, uint64_t pages, efi_physical_addr *addr)
{
    return fw().allocate_pages(type, mt, pages, addr);
}
EFIAPI efi_status bs_free_pages(efi_physical_addr addr, uint64_t pages)
{
    return fw().free_pages(addr, pages);
}
EFIAPI efi_status bs_get_memory_map(uint64_t *size, efi_memory_descriptor *map, uint64_t *key,
                                    uint64_t *desc_size, uint32_t *version)
{
    return fw().get_memory_map(size, map, key, desc_size, version);
}
EFIAPI efi_status bs_allocate_pool(uint32_t mt, uint64_t size, void **buffer)
{
    // The shared service works in simulated physical addresses, while the 64-bit caller expects a
    // pointer it can dereference. The result is converted on the way out, and the caller's
    // variable is left alone on failure.
    uint64_t addr = 0;
    efi_status s = fw().allocate_pool(mt, size, &addr);
    if (s == EFI_SUCCESS)
        *buffer = phys_to_ptr(addr);
    return s;
}
EFIAPI efi_status bs_free_pool(void *buffer)
{
    // A null buffer is passed on as address 0, so it goes through the same lookup as other
    // addresses instead of being quietly accepted.
    return fw().free_pool(buffer ? ptr_to_phys(buffer) : 0);
}
EFIAPI efi_status bs_handle_protocol(efi_handle handle, const efi_guid *guid, void **interface)
{
    uint64_t i = 0;
    // The interface was registered as a plain number, so it is cast back to a host pointer without
    // phys_to_ptr. On failure the caller's pointer keeps its old value, unlike in
    // bs_locate_protocol.
    efi_status s = fw().handle_protocol(uint64_t(uintptr_t(handle)), guid, &i);
    if (s == EFI_SUCCESS)
        *interface = reinterpret_cast<void *>(uintptr_t(i));
    return s;
}
EFIAPI efi_status bs_locate_protocol(const efi_guid *guid, void *, void **interface)
{
    uint64_t i = 0;
    // The output is written on failure as well, as null, including when the failure was queued by
    // fail_next and the service never searched.
    efi_status s = fw().locate_protocol(guid, &i);
    *interface = s == EFI_SUCCESS ? reinterpret_cast<void *>(uintptr_t(i)) : nullptr;
    return s;
}
EFIAPI efi_status bs_locate_handle_buffer(uint32_t type, const efi_guid *guid, void *,
                                          uint64_t *count, efi_handle **buffer)
{
    uint64_t b = 0;
    // The count goes straight to the caller because it is 64 bits wide on both sides. Only the
    // array address needs conversion from simulated to host form.
    efi_status s = fw().locate_handle_buffer(type, guid, count, &b);
    if (s == EFI_SUCCESS)
        *buffer = static_cast<efi_handle *>(phys_to_ptr(b));
    return s;
}
EFIAPI efi_status bs_install_configuration_table(const efi_guid *guid, void *table)
{
    // Null means removal in this service, so it has to arrive as 0 and not as the translation of a
    // null pointer.
    return fw().install_configuration_table(guid, table ? ptr_to_phys(table) : 0);
}
EFIAPI efi_status bs_exit(efi_handle image, efi_status status, uint64_t, efi_char16 *)
{
    return fw().exit(uint64_t(uintptr_t(image)), status);
}
EFIAPI efi_status bs_exit_boot_services(efi_handle image, uint64_t key)
{
    return fw().exit_boot_services(uint64_t(uintptr_t(image)), key);
}
EFIAPI efi_status rt_get_variable(const efi_char16 *name, const efi_guid *vendor, uint32_t *attr,
                                  uint64_t *size, void *data)
{
    return fw().get_variable(name, vendor, attr, size, data);
}
EFIAPI efi_status rt_set_variable(const efi_char16 *name, const efi_guid *vendor, uint32_t attr,
                                  uint64_t size, const void *data)
{
    return fw().set_variable_service(name, vendor, attr, size, data);
}
EFIAPI efi_status con_output_string(efi_simple_text_output64 *, const efi_char16 *text)
{
    return fw().output_string(text);
}

// ---- 32-bit adapters: the same services seen through argument words ----

uint32_t fn32_allocate_pages(const uint32_t *w)
{
    // A physical address is 64 bits wide even on 32-bit firmware, so the fourth word points to a
    // full uint64_t that the service can read and write directly.
    return status32(fw().allocate_pages(w[0], w[1], w[2], ptr32<uint64_t>(w[3])));
}
uint32_t fn32_free_pages(const uint32_t *w)
{
    // The 64-bit address takes two argument words, low half first, which moves the page count to
    // the third word. Words 0x00200000 and 0 give address 0x200000.
    return status32(fw().free_pages(uint64_t(w[0]) | (uint64_t(w[1]) << 32), w[2]));
}
uint32_t fn32_get_memory_map(const uint32_t *w)
{
    // The caller's size is a four-byte value, so it is widened into a local for the shared service
    // and narrowed again afterwards. It is written back on failure too, since that is how the
    // caller learns the required size after EFI_BUFFER_TOO_SMALL.
    uint32_t *size32 = ptr32<uint32_t>(w[0]);
    uint64_t size = *size32, key = 0, desc_size = 0;
    efi_status s = fw().get_memory_map(&size, ptr32<void>(w[1]), &key, &desc_size,
                                       ptr32<uint32_t>(w[4]));
    *size32 = uint32_t(size);
    std::memcpy(ptr32<void>(w[2]), &key, 4); // UINTN: four bytes on this firmware
    std::memcpy(ptr32<void>(w[3]), &desc_size, 4);
    return status32(s);
}
uint32_t fn32_allocate_pool(const uint32_t *w)
{
    uint64_t addr = 0;
    efi_status s = fw().allocate_pool(w[0], w[1], &addr);
    // Copying four bytes of the 64-bit local takes its low half on a little-endian host. Nothing
    // is lost, because pool_carve keeps 32-bit allocations below 4 GiB. Writing eight bytes would
    // overrun the caller's 32-bit variable.
    if (s == EFI_SUCCESS)
        std::memcpy(ptr32<void>(w[2]), &addr, 4);
    return status32(s);
}
uint32_t fn32_free_pool(const uint32_t *w) { return status32(fw().free_pool(w[0])); }
uint32_t fn32_handle_protocol(const uint32_t *w)
{
    uint64_t i = 0;
    efi_status s = fw().handle_protocol(w[0], ptr32<efi_guid>(w[1]), &i);
    if (s == EFI_SUCCESS)
        std::memcpy(ptr32<void>(w[2]), &i, 4);
    return status32(s);
}
uint32_t fn32_locate_protocol(const uint32_t *w)
{
    uint64_t i = 0;
    efi_status s = fw().locate_protocol(ptr32<efi_guid>(w[0]), &i);
    // Written whatever the status is: the local starts at 0 and stays 0 when nothing is found, so
    // the caller sees a null interface just as with the 64-bit adapter. The second word is not
    // used.
    std::memcpy(ptr32<void>(w[2]), &i, 4);
    return status32(s);
}
uint32_t fn32_locate_handle_buffer(const uint32_t *w)
{
    // Both results are collected in 64-bit locals first, because the caller's count and buffer
    // variables are four bytes each and lie at separate addresses.
    uint64_t count = 0, b = 0;
    efi_status s = fw().locate_handle_buffer(w[0], ptr32<efi_guid>(w[1]), &count, &b);
    if (s == EFI_SUCCESS) {
        std::memcpy(ptr32<void>(w[3]), &count, 4);
        std::memcpy(ptr32<void>(w[4]), &b, 4);
    }
    return status32(s);
}
uint32_t fn32_install_configuration_table(const uint32_t *w)
{
    return status32(fw().install_configuration_table(ptr32<efi_guid>(w[0]), w[1]));
}
uint32_t fn32_exit(const uint32_t *w)
{
    // The 32-bit status comes back as this firmware sees it: widened for the record.
    return status32(fw().exit(w[0], efi_status_widen(w[1])));
}
uint32_t fn32_exit_boot_services(const uint32_t *w)
{
    return status32(fw().exit_boot_services(w[0], w[1]));
}
uint32_t fn32_get_variable(const uint32_t *w)
{
    // The size is both input and output, so it is copied back even when the call fails. Attributes
    // and data may be absent, and their words are tested for 0 to give the service real null
    // pointers.
    uint32_t *size32 = ptr32<uint32_t>(w[3]);
    uint64_t size = *size32;
    efi_status s = fw().get_variable(ptr32<char16_t>(w[0]), ptr32<efi_guid>(w[1]),
                                     w[2] ? ptr32<uint32_t>(w[2]) : nullptr, &size,
                                     w[4] ? ptr32<void>(w[4]) : nullptr);
    *size32 = uint32_t(size);
    return status32(s);
}
uint32_t fn32_set_variable(const uint32_t *w)
{
    return status32(fw().set_variable_service(ptr32<char16_t>(w[0]), ptr32<efi_guid>(w[1]), w[2],
                                              w[3], w[4] ? ptr32<void>(w[4]) : nullptr));
}
// The first word is the console protocol's own address, which the fake does not need, so the text
// is taken from the second.
uint32_t fn32_output_string(const uint32_t *w) { return status32(fw().output_string(ptr32<char16_t>(w[1]))); }

} // namespace

// ---- Host side of the 32-bit call form ----

extern "C" efi_status32 call_firmware32(uint32_t fn, uint64_t w1, uint64_t w2, uint64_t w3,
                                        uint64_t w4, uint64_t w5, uint64_t w6, uint64_t w7,
                                        uint64_t w8)
{
    // The failure is recorded without stopping the call, so the lookup below still decides what
    // the caller gets back.
    if (firmware_is_64bit)
        ADD_FAILURE() << "call_firmware32 on 64-bit firmware";
    // The address is only a key, never a jump target. An unknown one fails the test and returns an
    // error status, so the code under test can continue to its own error path.
    auto it = functions32.find(fn);
    if (it == functions32.end()) {
        ADD_FAILURE() << "call of 32-bit firmware at unknown address 0x" << std::hex << fn;
        return status32(EFI_UNSUPPORTED);
    }
    // Arguments arrive in 64-bit slots, and only the low 32 bits of each reach the service, as
    // 32-bit firmware would see them. All eight are collected whatever the function uses, and each
    // adapter reads just the words it needs.
    const uint32_t w[8] = {uint32_t(w1), uint32_t(w2), uint32_t(w3), uint32_t(w4),
                           uint32_t(w5), uint32_t(w6), uint32_t(w7), uint32_t(w8)};
    return it->second(w);
}

// A pointer into simulated memory below 4 GiB is its physical address; any other host pointer
// (the stub's stack, test data) gets a token word that efi32_ptr maps back.
uint32_t efi32_word(const void *p)
{
    // Null has to stay 0, because the adapters recognise an absent optional argument by that
    // value.
    if (!p)
        return 0;
    auto b = static_cast<const uint8_t *>(p);
    // The range check comes first because ptr_to_phys applies to pointers into simulated memory.
    // Anything outside it falls through to the token table.
    if (b >= sim_memory_base() && b < sim_memory_base() + SIM_MEMORY_SIZE) {
        uint64_t a = ptr_to_phys(p);
        // 32-bit firmware could not reach such an address. The test is marked as failed and the
        // word is still returned, cut to its low half.
        if (a >> 32)
            ADD_FAILURE() << "address above 4 GiB passed to 32-bit firmware: 0x" << std::hex << a;
        return uint32_t(a);
    }
    // A pointer seen before gets its earlier word again, so repeated calls with the same stack
    // variable do not grow the table.
    for (size_t i = 0; i < pointer_tokens.size(); i++)
        if (pointer_tokens[i] == p)
            return POINTER_TOKEN_BASE + uint32_t(i) * 16;
    pointer_tokens.push_back(p);
    return POINTER_TOKEN_BASE + uint32_t(pointer_tokens.size() - 1) * 16;
}

void *efi32_ptr(uint32_t addr)
{
    // Undoes the numbering of efi32_word: 0xf0000020 is 0x20 past the base, and 0x20 / 16 gives
    // index 2. Words outside the token range are taken as physical addresses.
    if (addr >= POINTER_TOKEN_BASE && addr < FUNCTION_TOKEN_BASE) {
        size_t i = (addr - POINTER_TOKEN_BASE) / 16;
        if (i < pointer_tokens.size())
            return const_cast<void *>(pointer_tokens[i]);
        ADD_FAILURE() << "unknown pointer word 0x" << std::hex << addr;
        return nullptr;
    }
    return phys_to_ptr(addr);
}

// ---- The fake ----

fake_firmware *fake_firmware::active()
{
    // Throwing here gives a clear error when a service is reached with no fake constructed, where
    // fw() would otherwise dereference null.
    if (!current)
        throw std::logic_error("no fake firmware is active");
    return current;
}

fake_firmware::fake_firmware(fake_firmware_config config) : cfg(std::move(config))
{
    if (current)
        throw std::logic_error("a fake firmware is already active");
    current = this;
    // Memory and both token tables are reset before anything is built, because the table builders
    // below write into simulated memory and register new functions.
    sim_memory_reset();
    pointer_tokens.clear();
    functions32.clear();
    fw_next = FIRMWARE_REGION;
    fw_end = FIRMWARE_REGION + FIRMWARE_REGION_SIZE;
    for (auto [base, size] : cfg.conventional)
        regions.push_back({base, size / EFI_PAGE_SIZE, EFI_CONVENTIONAL_MEMORY});
    // The firmware's own region appears in the memory map but is not conventional, so carve and
    // the allocators pass over it. The default conventional memory ends at 0x7f000000, exactly
    // where this region starts.
    regions.push_back({FIRMWARE_REGION, FIRMWARE_REGION_SIZE / EFI_PAGE_SIZE, EFI_BOOT_SERVICES_DATA});
    // The allocators walk this list backwards to find the highest fit, which works only while it
    // is ordered by base. carve keeps the order by putting the pieces back in the same position.
    std::sort(regions.begin(), regions.end(),
              [](const region &a, const region &b) { return a.base < b.base; });
    if (cfg.is_64bit)
        build_tables64();
    else
        build_tables32();
    // The stub's globals are set last, once the tables they describe are complete.
    firmware_is_64bit = cfg.is_64bit ? 1 : 0;
    firmware_system_table = system_table();
}

fake_firmware::~fake_firmware()
{
    // Drops the stub's pointer to this fake's tables and puts the width flag back to 64-bit, so
    // the next test does not inherit a 32-bit setting.
    firmware_system_table = nullptr;
    firmware_is_64bit = 1;
    current = nullptr;
}

void *fake_firmware::system_table() const { return phys_to_ptr(st_addr); }

uint64_t fake_firmware::place(uint64_t size, uint64_t align)
{
    // Rounds up to the next multiple of align, which must be a power of two for the mask to work:
    // with fw_next at 0x7f00001b and align 16 the result is 0x7f000020. Space is handed out in
    // increasing order and not taken back during the fake's life.
    uint64_t a = (fw_next + align - 1) & ~(align - 1);
    if (a + size > fw_end)
        throw std::runtime_error("fake firmware region exhausted");
    fw_next = a + size;
    return a;
}

template <typename Table> uint64_t fake_firmware::start_system_table(Table *st)
{
    st->hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
    // The major version is in the upper 16 bits and the minor in the lower, so this reads as UEFI
    // 2.7.
    st->hdr.revision = (2u << 16) | 70;
    st->hdr.header_size = sizeof *st;
    // One extra unit leaves room for the terminator, and each unit takes two bytes: the 13
    // characters of the default name need 28 bytes.
    uint64_t vendor = place((cfg.vendor.size() + 1) * 2, 2);
    std::memcpy(phys_to_ptr(vendor), cfg.vendor.c_str(), (cfg.vendor.size() + 1) * 2);
    return vendor;
}

void fake_firmware::build_tables64()
{
    // The system table goes first because st_addr must be set before write_config_tables, which
    // finds the table through system_table().
    auto *st = place_object<efi_system_table64>(&st_addr);
    st->firmware_vendor = static_cast<efi_char16 *>(phys_to_ptr(start_system_table(st)));

    auto *bs = place_object<efi_boot_services64>();
    bs->hdr.signature = 0x56524553544f4f42ULL; // "BOOTSERV"
    bs->allocate_pages = bs_allocate_pages;
    bs->free_pages = bs_free_pages;
    bs->get_memory_map = bs_get_memory_map;
    bs->allocate_pool = bs_allocate_pool;
    bs->free_pool = bs_free_pool;
    bs->handle_protocol = bs_handle_protocol;
    bs->locate_protocol = bs_locate_protocol;
    bs->locate_handle_buffer = bs_locate_handle_buffer;
    bs->install_configuration_table = bs_install_configuration_table;
    bs->exit = bs_exit;
    bs->exit_boot_services = bs_exit_boot_services;
    st->boot_services = bs;

    auto *rt = place_object<efi_runtime_services64>();
    rt->hdr.signature = 0x56524553544e5552ULL; // "RUNTSERV"
    rt->get_variable = rt_get_variable;
    rt->set_variable = rt_set_variable;
    st->runtime_services = rt;

    auto *out = place_object<efi_simple_text_output64>();
    out->output_string = con_output_string;
    st->con_out = out;
    // Run even though no tables are registered yet, so that the system table starts with a count
    // of 0 and a valid array address.
    write_config_tables();
}

void fake_firmware::build_tables32()
{
    auto *st = place_object<efi_system_table32>(&st_addr);
    // The firmware region lies below 4 GiB, so narrowing this and the other table addresses to 32
    // bits loses nothing.
    st->firmware_vendor = uint32_t(start_system_table(st));

    uint64_t bs_addr;
    auto *bs = place_object<efi_boot_services32>(&bs_addr);
    bs->hdr.signature = 0x56524553544f4f42ULL;
    // Each function field receives a token address from add_fn32 instead of a host pointer, which
    // would not fit in 32 bits. The first one registered is 0xfe000000, the next 0xfe000010.
    bs->allocate_pages = add_fn32(fn32_allocate_pages);
    bs->free_pages = add_fn32(fn32_free_pages);
    bs->get_memory_map = add_fn32(fn32_get_memory_map);
    bs->allocate_pool = add_fn32(fn32_allocate_pool);
    bs->free_pool = add_fn32(fn32_free_pool);
    bs->handle_protocol = add_fn32(fn32_handle_protocol);
    bs->locate_protocol = add_fn32(fn32_locate_protocol);
    bs->locate_handle_buffer = add_fn32(fn32_locate_handle_buffer);
    bs->install_configuration_table = add_fn32(fn32_install_configuration_table);
    bs->exit = add_fn32(fn32_exit);
    bs->exit_boot_services = add_fn32(fn32_exit_boot_services);
    st->boot_services = uint32_t(bs_addr);

    uint64_t rt_addr;
    auto *rt = place_object<efi_runtime_services32>(&rt_addr);
    rt->hdr.signature = 0x56524553544e5552ULL;
    rt->get_variable = add_fn32(fn32_get_variable);
    rt->set_variable = add_fn32(fn32_set_variable);
    st->runtime_services = uint32_t(rt_addr);

    uint64_t out_addr;
    auto *out = place_object<efi_simple_text_output32>(&out_addr);
    out->output_string = add_fn32(fn32_output_string);
    st->con_out = uint32_t(out_addr);
    write_config_tables();
}

uint32_t fake_firmware::add_fn32(fake_fn32 fn)
{
    // The count of registered functions serves as the next free slot. That stays unique because
    // entries are not removed while the fake lives.
    uint32_t addr = FUNCTION_TOKEN_BASE + uint32_t(functions32.size()) * 16;
    functions32[addr] = std::move(fn);
    return addr;
}

void fake_firmware::fail_next(const std::string &service, efi_status status)
{
    // Statuses queue up in order, so two calls for one service make its next two calls fail and
    // the third run normally.
    failures[service].push_back(status);
}

std::optional<efi_status> fake_firmware::enter(const char *service, bool boot_service)
{
    // The call is recorded before anything can fail, so calls also lists those that end in a
    // queued failure. Services must return at once when this function yields a status.
    calls.push_back(service);
    // Runtime services pass false because they stay usable after ExitBootServices. A late boot
    // call marks the test as failed but still runs.
    if (boot_service && boot_services_exited)
        ADD_FAILURE() << service << " called after ExitBootServices";
    auto it = failures.find(service);
    if (it != failures.end() && !it->second.empty()) {
        efi_status s = it->second.front();
        it->second.pop_front();
        return s;
    }
    return std::nullopt;
}

std::u16string fake_firmware::console_text() const
{
    std::u16string all;
    for (const auto &w : console_writes)
        all += w;
    return all;
}

// ---- Memory ----

bool fake_firmware::carve(uint64_t base, uint64_t pages, uint32_t type, bool pool)
{
    // The requested range must lie wholly inside one conventional entry; a range spanning two
    // adjacent entries is refused.
    uint64_t end = base + pages * EFI_PAGE_SIZE;
    for (size_t i = 0; i < regions.size(); i++) {
        region r = regions[i];
        uint64_t r_end = r.base + r.pages * EFI_PAGE_SIZE;
        if (r.type != EFI_CONVENTIONAL_MEMORY || base < r.base || end > r_end)
            continue;
        // The entry is replaced by up to three pieces. Taking one page at 0x200000 from the
        // default range at 0x100000 leaves 0x100 free pages below, the allocation itself, and
        // 0x7edff free pages from 0x201000. An exact fit leaves just one piece.
        std::vector<region> parts;
        if (base > r.base)
            parts.push_back({r.base, (base - r.base) / EFI_PAGE_SIZE, EFI_CONVENTIONAL_MEMORY});
        parts.push_back({base, pages, type, pool});
        if (end < r_end)
            parts.push_back({end, (r_end - end) / EFI_PAGE_SIZE, EFI_CONVENTIONAL_MEMORY});
        // The pieces are built from the copy r, since erasing and inserting invalidates references
        // and iterators into the list. Callers must not use theirs after carve returns.
        regions.erase(regions.begin() + long(i));
        regions.insert(regions.begin() + long(i), parts.begin(), parts.end());
        bump_key();
        return true;
    }
    return false;
}

efi_status fake_firmware::allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages,
                                         uint64_t *addr)
{
    if (auto f = enter("AllocatePages"))
        return *f;
    // Conventional is the type that marks free memory here, so an allocation of that type could
    // not be told apart from unused space.
    if (pages == 0 || type > EFI_ALLOCATE_ADDRESS || memory_type == EFI_CONVENTIONAL_MEMORY)
        return EFI_INVALID_PARAMETER;
    uint64_t size = pages * EFI_PAGE_SIZE;
    if (type == EFI_ALLOCATE_ADDRESS) {
        if (*addr % EFI_PAGE_SIZE)
            return EFI_INVALID_PARAMETER;
        // With a fixed address the caller's value is input only. The range is either free as a
        // whole or the call fails and the map stays unchanged.
        return carve(*addr, pages, memory_type, false) ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    // Highest fitting place, as firmware commonly allocates top-down.
    uint64_t limit = type == EFI_ALLOCATE_MAX_ADDRESS ? *addr : ~uint64_t(0);
    // Without this a 32-bit caller could be given memory it cannot address.
    if (!is_64bit() && limit > 0xffffffffull)
        limit = 0xffffffffull;
    for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
        if (it->type != EFI_CONVENTIONAL_MEMORY || it->pages < pages)
            continue;
        uint64_t r_end = it->base + it->pages * EFI_PAGE_SIZE;
        // The limit is the last usable byte, so the exclusive end is one higher. The all-ones case
        // is kept apart because adding 1 would wrap to 0. With a limit of 0x1fffff and one page,
        // top is 0x200000 and the allocation starts at 0x1ff000.
        uint64_t top = std::min(r_end, limit == ~uint64_t(0) ? r_end : limit + 1);
        top &= ~(EFI_PAGE_SIZE - 1);
        // Clamping to the limit can leave too little of this entry, or place top below its start.
        // The search then goes on with the next lower entry.
        if (top < it->base + size)
            continue;
        uint64_t base = top - size;
        carve(base, pages, memory_type, false);
        *addr = base;
        return EFI_SUCCESS;
    }
    return EFI_OUT_OF_RESOURCES;
}

efi_status fake_firmware::free_pages(uint64_t addr, uint64_t pages)
{
    if (auto f = enter("FreePages"))
        return *f;
    for (auto &r : regions) {
        // Only a complete page allocation can be released: base and page count must both match one
        // entry. Pool buffers and the firmware's own region are refused.
        if (r.base == addr && r.pages == pages && !r.pool && r.type != EFI_CONVENTIONAL_MEMORY &&
            r.base != FIRMWARE_REGION) {
            // The entry becomes free but is not joined with its neighbours, so later requests must
            // still fit into a single entry.
            r.type = EFI_CONVENTIONAL_MEMORY;
            bump_key();
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

efi_status fake_firmware::get_memory_map(uint64_t *map_size, void *map, uint64_t *map_key,
                                         uint64_t *desc_size, uint32_t *desc_version)
{
    if (auto f = enter("GetMemoryMap"))
        return *f;
    // The default 64-bit map starts with three entries, so 3 * 48 = 144 bytes. Allocating a
    // one-page pool buffer for it splits an entry and raises the need to 192, so callers should
    // leave room to spare.
    uint64_t need = regions.size() * cfg.descriptor_size;
    if (desc_size)
        *desc_size = cfg.descriptor_size;
    if (desc_version)
        *desc_version = EFI_MEMORY_DESCRIPTOR_VERSION;
    // Too small a buffer yields the required size and the stride, but neither descriptors nor a
    // key. This is the usual first call with size 0.
    if (*map_size < need) {
        *map_size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    auto *out = static_cast<uint8_t *>(map);
    for (const auto &r : regions) {
        efi_memory_descriptor d{};
        d.type = r.type;
        d.physical_start = r.base;
        d.number_of_pages = r.pages;
        d.attribute = EFI_MEMORY_WB;
        // The stride may exceed the descriptor structure, and the extra bytes are cleared. Callers
        // have to advance by the reported size, not by sizeof, and descriptor_size must not be
        // smaller than the structure.
        std::memset(out, 0, cfg.descriptor_size);
        std::memcpy(out, &d, sizeof d);
        out += cfg.descriptor_size;
    }
    *map_size = need;
    *map_key = key;
    return EFI_SUCCESS;
}

efi_status fake_firmware::allocate_pool(uint32_t memory_type, uint64_t size, uint64_t *addr)
{
    if (auto f = enter("AllocatePool"))
        return *f;
    return pool_carve(memory_type, size, addr);
}

efi_status fake_firmware::pool_carve(uint32_t memory_type, uint64_t size, uint64_t *addr)
{
    // Each pool buffer gets whole pages of its own, so its start address identifies it in
    // free_pool. Sizes 1 and 4096 take one page, 4097 takes two, and size 0 is raised to one.
    uint64_t pages = (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
    if (pages == 0)
        pages = 1;
    uint64_t limit = is_64bit() ? ~uint64_t(0) : 0xffffffffull;
    for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
        if (it->type != EFI_CONVENTIONAL_MEMORY || it->pages < pages)
            continue;
        uint64_t r_end = it->base + it->pages * EFI_PAGE_SIZE;
        uint64_t top = limit == ~uint64_t(0) ? r_end : std::min(r_end, limit + 1);
        if (top < it->base + pages * EFI_PAGE_SIZE)
            continue;
        uint64_t base = top - pages * EFI_PAGE_SIZE;
        carve(base, pages, memory_type, true);
        // carve has rebuilt the list, so the new entry is looked up again by its base to record
        // the size in bytes, which the page count alone would lose.
        for (auto &r : regions)
            if (r.base == base)
                r.requested = size;
        // Pool memory holds stale bytes, not zeros.
        std::memset(phys_to_ptr(base), 0xa5, pages * EFI_PAGE_SIZE);
        *addr = base;
        return EFI_SUCCESS;
    }
    return EFI_OUT_OF_RESOURCES;
}

efi_status fake_firmware::free_pool(uint64_t addr)
{
    if (auto f = enter("FreePool"))
        return *f;
    for (auto &r : regions) {
        // The buffer must be named by its exact start address. Clearing the pool flag along with
        // the type makes a second release of the same buffer fail the test.
        if (r.pool && r.base == addr) {
            r.type = EFI_CONVENTIONAL_MEMORY;
            r.pool = false;
            bump_key();
            return EFI_SUCCESS;
        }
    }
    ADD_FAILURE() << "FreePool of a buffer that is not pool memory: 0x" << std::hex << addr;
    return EFI_INVALID_PARAMETER;
}

std::vector<fake_firmware::region> fake_firmware::live_allocations() const
{
    std::vector<region> out;
    // Shows what the code under test has not released. The firmware region is recognised by its
    // base and left out, since it is held for the fake's whole life.
    for (const auto &r : regions)
        if (r.type != EFI_CONVENTIONAL_MEMORY && r.base != FIRMWARE_REGION)
            out.push_back(r);
    return out;
}

// ---- Protocols ----

efi_handle fake_firmware::new_handle()
{
    // Handles are plain numbers, the first being 0xa0010, and are compared but not dereferenced
    // here. Their small values also fit the four-byte handles of 32-bit firmware.
    next_handle += 0x10;
    return reinterpret_cast<efi_handle>(uintptr_t(next_handle));
}

efi_handle fake_firmware::install_protocol(efi_handle handle, const efi_guid &guid,
                                           uint64_t interface)
{
    if (!handle)
        handle = new_handle();
    // Entries are appended without a check for duplicates, and searches take the first match, so
    // an earlier registration of the same handle and GUID wins.
    protocols.push_back({uint64_t(uintptr_t(handle)), guid, interface});
    return handle;
}

efi_status fake_firmware::handle_protocol(uint64_t handle, const efi_guid *guid,
                                          uint64_t *interface)
{
    if (auto f = enter("HandleProtocol"))
        return *f;
    // Both handle and GUID must match. When none does, the output is left untouched, whereas
    // locate_protocol sets it to 0.
    for (const auto &p : protocols)
        if (p.handle == handle && efi_guid_equal(p.guid, *guid)) {
            *interface = p.interface;
            return EFI_SUCCESS;
        }
    return EFI_UNSUPPORTED;
}

efi_status fake_firmware::locate_protocol(const efi_guid *guid, uint64_t *interface)
{
    if (auto f = enter("LocateProtocol"))
        return *f;
    for (const auto &p : protocols)
        if (efi_guid_equal(p.guid, *guid)) {
            *interface = p.interface;
            return EFI_SUCCESS;
        }
    *interface = 0;
    return EFI_NOT_FOUND;
}

efi_status fake_firmware::locate_handle_buffer(uint32_t search_type, const efi_guid *guid,
                                               uint64_t *count, uint64_t *buffer)
{
    if (auto f = enter("LocateHandleBuffer"))
        return *f;
    if (search_type != EFI_BY_PROTOCOL)
        return EFI_INVALID_PARAMETER;
    std::vector<uint64_t> handles;
    // A handle is listed once even if the protocol was registered on it several times, and the
    // order of first registration is kept.
    for (const auto &p : protocols)
        if (efi_guid_equal(p.guid, *guid) &&
            std::find(handles.begin(), handles.end(), p.handle) == handles.end())
            handles.push_back(p.handle);
    if (handles.empty())
        return EFI_NOT_FOUND;
    uint64_t width = is_64bit() ? 8 : 4;
    uint64_t addr = 0;
    // Uses pool_carve directly, so this internal allocation neither appears in calls as
    // AllocatePool nor uses up a failure queued for it. It still changes the map key, and the
    // caller releases the array through FreePool.
    if (efi_status s = pool_carve(EFI_BOOT_SERVICES_DATA, handles.size() * width, &addr))
        return s;
    for (size_t i = 0; i < handles.size(); i++)
        std::memcpy(static_cast<uint8_t *>(phys_to_ptr(addr)) + i * width, &handles[i], width);
    *count = handles.size();
    *buffer = addr;
    return EFI_SUCCESS;
}

// ---- Configuration tables ----

void fake_firmware::write_config_tables()
{
    size_t n = config_tables.size();
    uint64_t width = is_64bit() ? sizeof(efi_config_table64) : sizeof(efi_config_table32);
    // Every change writes a fresh array and leaves the old one in place, so code holding the
    // earlier address keeps seeing the earlier contents. At least one entry's space is taken,
    // which gives an empty list an address too.
    uint64_t addr = place(std::max<uint64_t>(n, 1) * width, 8);
    for (size_t i = 0; i < n; i++) {
        uint8_t *e = static_cast<uint8_t *>(phys_to_ptr(addr + i * width));
        std::memcpy(e, &config_tables[i].first, sizeof(efi_guid));
        // The GUID fills the first 16 bytes of an entry and the address the rest, so a 32-bit
        // table receives only the low half of the stored value.
        std::memcpy(e + 16, &config_tables[i].second, width - 16);
    }
    if (is_64bit()) {
        auto *st = static_cast<efi_system_table64 *>(system_table());
        st->number_of_table_entries = n;
        st->configuration_table = static_cast<efi_config_table64 *>(phys_to_ptr(addr));
    } else {
        auto *st = static_cast<efi_system_table32 *>(system_table());
        st->number_of_table_entries = uint32_t(n);
        st->configuration_table = uint32_t(addr);
    }
}

void fake_firmware::add_config_table(const efi_guid &guid, uint64_t table)
{
    // Test setup takes this path, so nothing is recorded in calls and no queued failure applies. A
    // table of 0 is stored as given here, while install_configuration_table treats it as removal.
    for (auto &t : config_tables)
        if (efi_guid_equal(t.first, guid)) {
            t.second = table;
            write_config_tables();
            return;
        }
    config_tables.push_back({guid, table});
    write_config_tables();
}

std::optional<uint64_t> fake_firmware::config_table(const efi_guid &guid) const
{
    for (const auto &t : config_tables)
        if (efi_guid_equal(t.first, guid))
            return t.second;
    // An empty result means the GUID is absent, which keeps that case distinct from a table stored
    // with address 0.
    return std::nullopt;
}

efi_status fake_firmware::install_configuration_table(const efi_guid *guid, uint64_t table)
{
    if (auto f = enter("InstallConfigurationTable"))
        return *f;
    for (size_t i = 0; i < config_tables.size(); i++)
        if (efi_guid_equal(config_tables[i].first, *guid)) {
            // A known GUID is updated, or removed when table is 0. Returning right after the erase
            // keeps the loop from continuing with shifted indexes.
            if (table)
                config_tables[i].second = table;
            else
                config_tables.erase(config_tables.begin() + long(i));
            write_config_tables();
            return EFI_SUCCESS;
        }
    if (!table)
        return EFI_NOT_FOUND;
    config_tables.push_back({*guid, table});
    write_config_tables();
    return EFI_SUCCESS;
}

// ---- Image and boot services end ----

efi_status fake_firmware::exit(uint64_t, efi_status status)
{
    if (auto f = enter("Exit"))
        return *f;
    // Recorded before the throw, so a test can read the status afterwards either way. A failure
    // queued for Exit returns earlier and leaves no entry.
    exit_statuses.push_back(status);
    if (exit_returns)
        return *exit_returns;
    // A real Exit does not return to the image. The exception has the same effect by unwinding the
    // stub's frames up to the test.
    throw firmware_exited(status);
}

efi_status fake_firmware::exit_boot_services(uint64_t, uint64_t map_key)
{
    if (auto f = enter("ExitBootServices"))
        return *f;
    // The key starts at 0x1000 and one allocation makes it 0x1011, so a map fetched before that
    // allocation is rejected. Boot services stay open after a rejection, and the caller can fetch
    // the map again and retry.
    if (map_key != key)
        return EFI_INVALID_PARAMETER;
    boot_services_exited = true;
    return EFI_SUCCESS;
}

// ---- Variables ----

void fake_firmware::set_variable(const std::u16string &name, const efi_guid &vendor,
                                 uint32_t attributes, const std::vector<uint8_t> &data)
{
    // Replaces attributes and data together when name and vendor both match. Empty data is stored
    // as an empty variable; deletion happens only in set_variable_service.
    for (auto &v : variables)
        if (v.name == name && efi_guid_equal(v.vendor, vendor)) {
            v.attributes = attributes;
            v.data = data;
            return;
        }
    variables.push_back({name, vendor, attributes, data});
}

const std::vector<uint8_t> *fake_firmware::variable(const std::u16string &name,
                                                    const efi_guid &vendor) const
{
    for (const auto &v : variables)
        if (v.name == name && efi_guid_equal(v.vendor, vendor))
            return &v.data;
    return nullptr;
}

efi_status fake_firmware::get_variable(const char16_t *name, const efi_guid *vendor,
                                       uint32_t *attributes, uint64_t *data_size, void *data)
{
    if (auto f = enter("GetVariable", false))
        return *f;
    std::u16string n(name);
    for (const auto &v : variables)
        if (v.name == n && efi_guid_equal(v.vendor, *vendor)) {
            // A size of 0 with null data is a valid way to ask how much space is needed. Neither
            // data nor attributes are written in this case.
            if (*data_size < v.data.size()) {
                *data_size = v.data.size();
                return EFI_BUFFER_TOO_SMALL;
            }
            if (!v.data.empty())
                std::memcpy(data, v.data.data(), v.data.size());
            *data_size = v.data.size();
            if (attributes)
                *attributes = v.attributes;
            return EFI_SUCCESS;
        }
    return EFI_NOT_FOUND;
}

efi_status fake_firmware::set_variable_service(const char16_t *name, const efi_guid *vendor,
                                               uint32_t attributes, uint64_t data_size,
                                               const void *data)
{
    if (auto f = enter("SetVariable", false))
        return *f;
    std::u16string n(name);
    // Size 0 means delete, and attributes and data are then ignored. Deleting a variable that does
    // not exist reports EFI_NOT_FOUND.
    if (data_size == 0) {
        for (size_t i = 0; i < variables.size(); i++)
            if (variables[i].name == n && efi_guid_equal(variables[i].vendor, *vendor)) {
                variables.erase(variables.begin() + long(i));
                return EFI_SUCCESS;
            }
        return EFI_NOT_FOUND;
    }
    auto bytes = static_cast<const uint8_t *>(data);
    // The bytes are copied into a vector, so the caller's buffer need not outlive the call.
    set_variable(n, *vendor, attributes, std::vector<uint8_t>(bytes, bytes + data_size));
    return EFI_SUCCESS;
}

// ---- Console ----

efi_status fake_firmware::output_string(const char16_t *text)
{
    if (auto f = enter("OutputString"))
        return *f;
    // Stores a copy up to the terminator, as the text may sit in a stack buffer that the stub
    // reuses for its next line.
    console_writes.emplace_back(text);
    return EFI_SUCCESS;
}

std::u16string u16(const std::string &text)
{
    std::u16string out;
    // Going through unsigned char stops bytes from 0x80 upwards being sign-extended: 0xe9 becomes
    // 0x00e9 and not 0xffe9. Each byte yields one unit, which is exact for ASCII.
    for (unsigned char c : text)
        out.push_back(char16_t(c));
    return out;
}

std::string printable(const std::u16string &text)
{
    std::string out;
    // An escape takes six characters plus the terminator, and a 16-bit unit never needs more than
    // four hex digits, so eight bytes are enough.
    char buf[8];
    for (char16_t u : text) {
        if (u >= 0x20 && u < 0x7f) {
            out.push_back(char(u));
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(u));
            out += buf;
        }
    }
    return out;
}
