// The fake devices and protocols of service_fakes.h.
#include "tests/efi/service_fakes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "efistub/efi_call.h"
#include "efistub/service_guids.h"

// Calls from the stub land in the functions below, which note their arguments in a fake object and
// answer with the status and data a test put there. Protocol functions find their object through
// self, but boot services have no such argument and go through this pointer. It must therefore be
// set before the stub uses one of the services that install() replaces. For 32-bit firmware,
// fake_volume32 puts callbacks on narrow argument words in front of an ordinary fake_volume, so
// tests read the same records at either width.
fake_boot_extras *fake_boot_extras::active = nullptr;

namespace {

fake_boot_extras &extras() { return *fake_boot_extras::active; }
// Set by the constructor, so the object built last is the one that answers.
fake_device_path_from_text *active_dpft = nullptr;

// The bytes before the end node; a node shorter than its own header ends the walk too, as
// nothing past it can be found.
uint64_t path_bytes_until_end(const efi_device_path *p)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(p);
    uint64_t n = 0;
    while (b[n] != EFI_DEVICE_PATH_END_TYPE) {
        // The node length is little-endian in bytes 2 and 3 and includes the 4-byte header. A
        // 12-byte node followed by an end node gives 12. A length of 0 would otherwise keep the
        // loop on the same node for good.
        const uint16_t len = uint16_t(b[n + 2] | b[n + 3] << 8);
        if (len < 4)
            break;
        n += len;
    }
    return n;
}

// The first entry in paths that matches wins, not the longest prefix, so tests must list longer
// prefixes first. On success *path moves past the match: a 12-byte prefix of a 16-byte path leaves
// 4 bytes and the end node. On failure neither output is touched.
EFIAPI efi_status bs_locate_device_path(const efi_guid *guid, efi_device_path **path,
                                        efi_handle *device)
{
    fake_firmware::active()->calls.push_back("LocateDevicePath");
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(*path);
    const uint64_t len = path_bytes_until_end(*path);
    for (const auto &e : extras().paths) {
        // The length test must come before memcmp, which could otherwise read beyond the path's
        // end.
        if (!efi_guid_equal(e.guid, *guid) || e.prefix.size() > len)
            continue;
        if (std::memcmp(bytes, e.prefix.data(), e.prefix.size()) != 0)
            continue;
        *path = reinterpret_cast<efi_device_path *>(const_cast<uint8_t *>(bytes) + e.prefix.size());
        *device = e.handle;
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

EFIAPI efi_status bs_disconnect_controller(efi_handle controller, efi_handle, efi_handle)
{
    extras().disconnected.push_back(controller);
    return EFI_SUCCESS;
}

EFIAPI efi_status bs_create_event(uint32_t type, uint64_t, void *, void *, efi_event *event)
{
    if (type != EFI_EVT_TIMER)
        return EFI_INVALID_PARAMETER;
    if (extras().create_event_status != EFI_SUCCESS)
        return extras().create_event_status;
    // Counting first makes the handles distinct, starting at 0x7e001. Refused requests are not
    // counted, so the number can be compared with events_closed.
    extras().events_created++;
    *event = reinterpret_cast<efi_event>(uintptr_t(0x7e000 + extras().events_created));
    return EFI_SUCCESS;
}

EFIAPI efi_status bs_set_timer(efi_event event, uint32_t type, uint64_t trigger)
{
    if (type != EFI_TIMER_RELATIVE)
        return EFI_INVALID_PARAMETER;
    // Noted before the status check, whereas timer_triggers gets an entry on success alone. After
    // a failure the two lists differ in length.
    extras().timers_set.push_back(event);
    if (extras().set_timer_status != EFI_SUCCESS)
        return extras().set_timer_status;
    extras().timer_triggers.push_back(trigger);
    return EFI_SUCCESS;
}

EFIAPI efi_status bs_wait_for_event(uint64_t count, efi_event *events, uint64_t *index)
{
    if (count != 2)
        return EFI_INVALID_PARAMETER;
    // Copies the handles, as the caller's array may be gone when the test looks. The index is
    // written even if wait_status is a failure.
    extras().waited.assign(events, events + count);
    *index = extras().wait_index;
    return extras().wait_status;
}

EFIAPI efi_status bs_close_event(efi_event)
{
    extras().events_closed++;
    return EFI_SUCCESS;
}

EFIAPI efi_status bs_stall(uint64_t us)
{
    // Just notes the time, so tests do not really wait.
    extras().stalls.push_back(us);
    return EFI_SUCCESS;
}

// ---- PCI ----

EFIAPI efi_status pci_read(efi_pci_io64 *self, uint32_t width, uint32_t offset, uint64_t count,
                           void *buffer)
{
    // This cast works only while the interface table sits at the very start of the fake. The other
    // protocol functions depend on the same layout.
    auto *d = reinterpret_cast<fake_pci_device *>(self);
    // Offset 254 is the last at which a 16-bit word fits in 256 bytes of configuration space.
    if (width != EFI_PCI_IO_WIDTH_UINT16 || count != 1 || offset > 254)
        return EFI_INVALID_PARAMETER;
    // Failed reads are listed as well; they leave the buffer as it was.
    d->reads.push_back(offset);
    auto f = d->read_fails.find(offset);
    if (f != d->read_fails.end())
        return f->second;
    std::memcpy(buffer, d->config + offset, 2);
    return EFI_SUCCESS;
}

EFIAPI efi_status pci_write(efi_pci_io64 *self, uint32_t width, uint32_t offset, uint64_t count,
                            void *buffer)
{
    auto *d = reinterpret_cast<fake_pci_device *>(self);
    if (width != EFI_PCI_IO_WIDTH_UINT16 || count != 1 || offset > 254)
        return EFI_INVALID_PARAMETER;
    uint16_t v;
    std::memcpy(&v, buffer, 2);
    d->writes.push_back({offset, v});
    // Runs parallel to writes: entry i tells how many controllers had been disconnected by write
    // i, so a test can check the order of the two. PCI fakes also work without boot extras, and
    // the count is then 0.
    d->disconnects_at_write.push_back(fake_boot_extras::active ? extras().disconnected.size() : 0);
    // A failing write is already on record but leaves the configuration bytes unchanged.
    if (d->write_status != EFI_SUCCESS)
        return d->write_status;
    std::memcpy(d->config + offset, &v, 2);
    return EFI_SUCCESS;
}

EFIAPI efi_status pci_get_location(efi_pci_io64 *self, uint64_t *seg, uint64_t *bus,
                                   uint64_t *dev, uint64_t *fn)
{
    auto *d = reinterpret_cast<fake_pci_device *>(self);
    if (d->location_status != EFI_SUCCESS)
        return d->location_status;
    *seg = d->segment;
    *bus = d->bus;
    *dev = d->device;
    *fn = d->function;
    return EFI_SUCCESS;
}

// ---- Graphics ----

EFIAPI efi_status gop_query_mode(efi_graphics_output64 *self, uint32_t n, uint64_t *size,
                                 efi_graphics_output_mode_info **info)
{
    auto *g = reinterpret_cast<fake_gop *>(self);
    g->queries.push_back(n);
    if (n >= g->modes.size() || g->query_fails.count(n))
        return EFI_DEVICE_ERROR;
    uint64_t addr = 0;
    // UEFI hands the mode information back in pool memory that the caller must free. Taking it
    // from the fake firmware's pool puts that duty on the stub here too.
    efi_status s = fake_firmware::active()->allocate_pool(EFI_BOOT_SERVICES_DATA,
                                                          sizeof(efi_graphics_output_mode_info), &addr);
    if (s != EFI_SUCCESS)
        return s;
    *info = static_cast<efi_graphics_output_mode_info *>(phys_to_ptr(addr));
    **info = g->modes[n];
    *size = sizeof(efi_graphics_output_mode_info);
    return EFI_SUCCESS;
}

EFIAPI efi_status gop_set_mode(efi_graphics_output64 *self, uint32_t n)
{
    auto *g = reinterpret_cast<fake_gop *>(self);
    g->sets.push_back(n);
    if (g->set_mode_status != EFI_SUCCESS)
        return g->set_mode_status;
    if (n >= g->modes.size())
        return EFI_UNSUPPORTED;
    g->mode.mode = n;
    // The constructor points mode.info at current, so overwriting current updates what the stub
    // sees without changing the pointer. The frame buffer address stays the same in every mode.
    g->current = g->modes[n];
    return EFI_SUCCESS;
}

// ---- Files ----

EFIAPI efi_status file_open(efi_file64 *self, efi_file64 **out, const efi_char16 *name,
                            uint64_t mode, uint64_t)
{
    auto *dir = reinterpret_cast<fake_file *>(self);
    fake_volume *v = dir->volume;
    v->opened.push_back(name);
    if (mode != EFI_FILE_MODE_READ)
        return EFI_INVALID_PARAMETER;
    // The name is looked up in the whole volume, whichever handle the call came through, and must
    // match exactly.
    auto it = v->files.find(name);
    if (it == v->files.end())
        return EFI_NOT_FOUND;
    // The volume owns its handles through unique_ptr, so the addresses given out stay valid as the
    // list grows. The new handle refers to the bytes in files without copying them.
    v->handles.push_back(std::make_unique<fake_file>(v, &it->second));
    v->open_handles++;
    *out = &v->handles.back()->f;
    return EFI_SUCCESS;
}

EFIAPI efi_status file_close(efi_file64 *self)
{
    // Lowers the count but keeps the object in handles. A test can expect the count to be back at
    // 0 once the stub has closed everything, roots included.
    reinterpret_cast<fake_file *>(self)->volume->open_handles--;
    return EFI_SUCCESS;
}

EFIAPI efi_status file_read(efi_file64 *self, uint64_t *size, void *buffer)
{
    auto *f = reinterpret_cast<fake_file *>(self);
    f->volume->read_sizes.push_back(*size);
    if (f->volume->read_status != EFI_SUCCESS)
        return f->volume->read_status;
    // The position never passes the end, so this cannot wrap as long as the file keeps its size.
    // Reading 10 bytes in steps of 8 yields 8, then 2, then 0, which marks the end of the file.
    uint64_t left = f->data->size() - f->position;
    uint64_t n = std::min(*size, left);
    std::memcpy(buffer, f->data->data() + f->position, n);
    f->position += n;
    *size = n;
    return EFI_SUCCESS;
}

EFIAPI efi_status file_get_info(efi_file64 *self, const efi_guid *type, uint64_t *size,
                                void *buffer)
{
    auto *f = reinterpret_cast<fake_file *>(self);
    if (f->volume->get_info_status != EFI_SUCCESS)
        return f->volume->get_info_status;
    // Unlike read_sizes, this list gets no entry when get_info_status makes the call fail.
    f->volume->info_sizes.push_back(*size);
    // The 2 extra bytes hold the NUL of an empty file name, which follows the fixed structure.
    if (!efi_guid_equal(*type, EFI_FILE_INFO_ID) || *size < sizeof(efi_file_info) + 2)
        return EFI_BUFFER_TOO_SMALL;
    efi_file_info info{};
    info.size = sizeof(efi_file_info) + 2;
    // A nonzero info_size_extra makes the reported size disagree with what reading delivers.
    info.file_size = f->data->size() + f->volume->info_size_extra;
    std::memcpy(buffer, &info, sizeof(info));
    std::memset(static_cast<uint8_t *>(buffer) + sizeof(info), 0, 2);
    *size = info.size;
    return EFI_SUCCESS;
}

EFIAPI efi_status fs_open_volume(efi_simple_file_system64 *self, efi_file64 **root)
{
    auto *v = reinterpret_cast<fake_volume *>(self);
    if (v->open_volume_status != EFI_SUCCESS)
        return v->open_volume_status;
    // Null data marks a root directory. Every call makes another root, which counts as open until
    // it is closed.
    v->handles.push_back(std::make_unique<fake_file>(v, nullptr));
    v->open_handles++;
    *root = &v->handles.back()->f;
    return EFI_SUCCESS;
}

// ---- LoadFile2, device-path text, RNG, measurement, SMBIOS ----

EFIAPI efi_status lf2_load_file(efi_load_file2_64 *self, efi_device_path *path,
                                uint8_t boot_policy, uint64_t *size, void *buffer)
{
    auto *l = reinterpret_cast<fake_load_file2 *>(self);
    l->sizes_given.push_back(*size);
    // LoadFile2 requires a false boot policy, and this fake wants the remaining path to be just
    // the end node.
    if (boot_policy != 0 || path->type != EFI_DEVICE_PATH_END_TYPE)
        return EFI_INVALID_PARAMETER;
    // A null buffer is the size query. It reports the length along with query_status, which is
    // separate from load_status so that either step can fail alone.
    if (!buffer) {
        *size = l->data.size();
        return l->query_status;
    }
    if (l->load_status != EFI_SUCCESS)
        return l->load_status;
    if (*size < l->data.size())
        return EFI_BUFFER_TOO_SMALL;
    // All the data is copied even when load_reports is set; that value alters just the size told
    // to the caller.
    std::memcpy(buffer, l->data.data(), l->data.size());
    *size = l->load_reports ? *l->load_reports : l->data.size();
    return EFI_SUCCESS;
}

EFIAPI efi_device_path *dpft_convert(const efi_char16 *text)
{
    // The function has no self argument: the one object of this kind in a test answers.
    fake_device_path_from_text *d = active_dpft;
    auto it = d->paths.find(text);
    if (it == d->paths.end())
        return nullptr;
    // Keeps a copy for each call, so changes the stub makes to a result do not reach the entry in
    // paths.
    d->results.push_back(it->second);
    return reinterpret_cast<efi_device_path *>(d->results.back().data());
}

EFIAPI efi_status rng_get_rng(efi_rng64 *self, const efi_guid *alg, uint64_t size, uint8_t *out)
{
    auto *r = reinterpret_cast<fake_rng *>(self);
    // A null algorithm asks for the default one. The two fill with inverted bytes, say 0x5a for
    // raw and 0xa5 for default, so a test can tell which supplied the output.
    const bool raw = alg && efi_guid_equal(*alg, EFI_RNG_ALGORITHM_RAW);
    r->raw_calls.push_back(raw);
    efi_status s = raw ? r->raw_status : r->default_status;
    if (s == EFI_SUCCESS)
        std::memset(out, raw ? r->fill : r->fill ^ 0xff, size);
    return s;
}

EFIAPI efi_status measure_get_event_log(efi_measure64 *self, uint32_t format,
                                        efi_physical_addr *location, efi_physical_addr *last,
                                        uint8_t *truncated)
{
    auto *m = reinterpret_cast<fake_measure *>(self);
    m->log_formats.push_back(format);
    auto it = m->logs.find(format);
    // A format without an entry counts as unsupported. For one that has an entry, the outputs are
    // written even if its status is an error.
    if (it == m->logs.end())
        return EFI_INVALID_PARAMETER;
    *location = it->second.location;
    *last = it->second.last_entry;
    *truncated = 0;
    return it->second.status;
}

EFIAPI efi_status measure_hash(efi_measure64 *self, uint64_t flags, efi_physical_addr data,
                               uint64_t size, void *event)
{
    auto *m = reinterpret_cast<fake_measure *>(self);
    m->hash_calls++;
    m->last_flags = flags;
    m->last_address = data;
    m->last_size = size;
    uint32_t event_size;
    // The event begins with its own total size in 4 bytes, which tells how much to copy. The copy
    // outlives the stub's buffer, and it is taken even when hash_status reports failure.
    std::memcpy(&event_size, event, 4);
    const uint8_t *e = static_cast<const uint8_t *>(event);
    m->last_event.assign(e, e + event_size);
    return m->hash_status;
}

EFIAPI efi_status measure_map(efi_measure64 *self, uint32_t pcr, uint32_t *mr)
{
    auto *m = reinterpret_cast<fake_measure *>(self);
    m->map_calls++;
    // The stub is expected to ask for PCR 9 and no other. A refused call still raises map_calls.
    if (pcr != 9)
        return EFI_INVALID_PARAMETER;
    if (m->map_status == EFI_SUCCESS)
        *mr = m->mr_index;
    return m->map_status;
}

EFIAPI efi_status smbios_get_next(efi_smbios64 *self, uint16_t *handle, uint8_t *type,
                                  void **record, efi_handle *)
{
    auto *s = reinterpret_cast<fake_smbios *>(self);
    // A search has to start with handle 0xfffe and name a type. A hit changes the handle to 1, so
    // carrying on from there finds nothing: there is at most one record per type.
    if (*handle != 0xfffe || !type)
        return EFI_NOT_FOUND;
    auto it = s->records.find(*type);
    if (it == s->records.end())
        return EFI_NOT_FOUND;
    *record = it->second.data();
    *handle = 1;
    return EFI_SUCCESS;
}

} // namespace

// Replaces these seven entries in the 64-bit table and leaves the others alone. The table must
// exist already, and active is not set here.
void fake_boot_extras::install()
{
    efi_boot_services64 *bs = efi_bs64();
    bs->locate_device_path = bs_locate_device_path;
    bs->disconnect_controller = bs_disconnect_controller;
    bs->create_event = bs_create_event;
    bs->set_timer = bs_set_timer;
    bs->wait_for_event = bs_wait_for_event;
    bs->close_event = bs_close_event;
    bs->stall = bs_stall;
}

fake_pci_device::fake_pci_device()
{
    io.pci_read = pci_read;
    io.pci_write = pci_write;
    io.get_location = pci_get_location;
}

// Writes straight to the configuration bytes: write_status does not apply and writes gets no
// entry, so tests can prepare a device without disturbing its records.
void fake_pci_device::set_word(uint32_t offset, uint16_t v) { std::memcpy(config + offset, &v, 2); }

uint16_t fake_pci_device::word(uint32_t offset) const
{
    uint16_t v;
    std::memcpy(&v, config + offset, 2);
    return v;
}

void fake_pci_device::set_rom(std::vector<uint8_t> bytes)
{
    // The move comes first because size and address must be read from rom; bytes is empty
    // afterwards. Resizing rom later would leave the table with stale values.
    rom = std::move(bytes);
    io.rom_size = rom.size();
    io.rom_image = rom.data();
}

fake_gop::fake_gop(std::vector<efi_graphics_output_mode_info> m, uint32_t cur, uint64_t fb)
    : modes(std::move(m))
{
    gop.query_mode = gop_query_mode;
    gop.set_mode = gop_set_mode;
    // The table points at mode, and mode at current, both inside this object. A copy would still
    // point into the original, so pass it by reference.
    gop.mode = &mode;
    mode.max_mode = uint32_t(modes.size());
    mode.mode = cur;
    // An index outside the list throws here instead of giving a fake with no valid mode.
    current = modes.at(cur);
    mode.info = &current;
    mode.size_of_info = sizeof(current);
    mode.frame_buffer_base = fb;
}

efi_graphics_output_mode_info gop_mode(uint32_t w, uint32_t h, uint32_t format, uint32_t ppsl,
                                       uint32_t r, uint32_t g, uint32_t b, uint32_t x)
{
    efi_graphics_output_mode_info i{};
    i.horizontal_resolution = w;
    i.vertical_resolution = h;
    i.pixel_format = format;
    i.pixel_information = {r, g, b, x};
    // Passing 0 means lines without padding. Width 800 with 0 gives 800 pixels per line; with 832
    // each line has 32 unused pixels.
    i.pixels_per_scan_line = ppsl ? ppsl : w;
    return i;
}

fake_volume::fake_volume() { fs.open_volume = fs_open_volume; }

fake_file::fake_file(fake_volume *v, const std::vector<uint8_t> *d) : volume(v), data(d)
{
    f.open = file_open;
    f.close = file_close;
    f.read = file_read;
    f.get_info = file_get_info;
}

fake_load_file2::fake_load_file2() { lf.load_file = lf2_load_file; }

namespace {
// Addresses in 32-bit calls are plain numbers, so they go through efi32_ptr before use. memcpy
// copes with any alignment.
void put32(uint32_t at, uint32_t v) { std::memcpy(efi32_ptr(at), &v, 4); }
uint32_t get32(uint32_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, efi32_ptr(at), 4);
    return v;
}
} // namespace

// The callbacks capture this and use both references, so the object must stay in place, and fw and
// volume must live, for as long as the stub can call. In each callback w holds the arguments as
// 32-bit words.
fake_volume32::fake_volume32(fake_firmware &fw, fake_volume &volume) : fw_(fw), volume_(volume)
{
    auto *fs = fw.place_object<efi_simple_file_system32>(&fs_addr_);
    fs->open_volume = fw.add_fn32([this](const uint32_t *w) {
        if (w[0] != uint32_t(fs_addr_))
            abort(); // OpenVolume of some other protocol
        if (volume_.open_volume_status != EFI_SUCCESS)
            return efi_status_narrow(volume_.open_volume_status);
        put32(w[1], new_handle(nullptr));
        // All returns of a lambda must have one type, hence uint32_t{0} for success beside the
        // narrowed error codes.
        return uint32_t{0};
    });
    // Open(self, new handle, name, mode as two words, attributes as two words).
    open_ = fw.add_fn32([this](const uint32_t *w) {
        // Called just for its check, which aborts on a handle that is unknown or already closed.
        handle_of(w[0]);
        const std::u16string name = static_cast<const char16_t *>(efi32_ptr(w[2]));
        volume_.opened.push_back(name);
        // Words 3 and 4 are the low and high halves of the mode, 5 and 6 those of the attributes.
        // Anything but a plain read with zero attributes is refused.
        if (w[3] != EFI_FILE_MODE_READ || (w[4] | w[5] | w[6]) != 0)
            return efi_status_narrow(EFI_INVALID_PARAMETER);
        const auto it = volume_.files.find(name);
        if (it == volume_.files.end())
            return efi_status_narrow(EFI_NOT_FOUND);
        put32(w[1], new_handle(&it->second));
        return uint32_t{0};
    });
    close_ = fw.add_fn32([this](const uint32_t *w) {
        handle_of(w[0]);
        // Forgetting the handle makes a second close or a late read abort, which is stricter than
        // file_close.
        handles_.erase(w[0]);
        volume_.open_handles--;
        return uint32_t{0};
    });
    read_ = fw.add_fn32([this](const uint32_t *w) {
        handle &h = handle_of(w[0]);
        uint32_t n = get32(w[1]);
        volume_.read_sizes.push_back(n);
        if (volume_.read_status != EFI_SUCCESS)
            return efi_status_narrow(volume_.read_status);
        if (!h.data)
            abort(); // the stub reads no directory
        // Compared in 64 bits before narrowing, so a large remainder is not cut off. At the end of
        // the file n becomes 0 and the copy is skipped.
        const uint64_t left = h.data->size() - h.position;
        if (n > left)
            n = uint32_t(left);
        if (n)
            std::memcpy(efi32_ptr(w[2]), h.data->data() + h.position, n);
        h.position += n;
        put32(w[1], n);
        return uint32_t{0};
    });
    get_info_ = fw.add_fn32([this](const uint32_t *w) {
        const handle &h = handle_of(w[0]);
        if (volume_.get_info_status != EFI_SUCCESS)
            return efi_status_narrow(volume_.get_info_status);
        const uint32_t size = get32(w[2]);
        volume_.info_sizes.push_back(size);
        efi_guid type;
        std::memcpy(&type, efi32_ptr(w[1]), sizeof type);
        if (!efi_guid_equal(type, EFI_FILE_INFO_ID) || size < sizeof(efi_file_info) + 2)
            return efi_status_narrow(EFI_BUFFER_TOO_SMALL);
        if (!h.data)
            abort(); // the stub asks no directory for its size
        efi_file_info info{};
        info.size = sizeof(efi_file_info) + 2;
        info.file_size = h.data->size() + volume_.info_size_extra;
        std::memcpy(efi32_ptr(w[3]), &info, sizeof info);
        std::memset(static_cast<uint8_t *>(efi32_ptr(w[3])) + sizeof info, 0, 2);
        // The structure is the same as for 64-bit firmware; just the size passed through w[2] is a
        // 32-bit word.
        put32(w[2], uint32_t(info.size));
        return uint32_t{0};
    });
}

uint32_t fake_volume32::new_handle(const std::vector<uint8_t> *data)
{
    uint64_t addr = 0;
    auto *f = fw_.place_object<efi_file32>(&addr);
    f->open = open_;
    f->close = close_;
    f->read = read_;
    f->get_info = get_info_;
    // The address doubles as the key under which handle_of finds the file, and reading starts at
    // position 0.
    handles_[uint32_t(addr)] = {data, 0};
    volume_.open_handles++;
    return uint32_t(addr);
}

fake_volume32::handle &fake_volume32::handle_of(uint32_t self)
{
    const auto it = handles_.find(self);
    // A wrong handle means the stub mixed up its arguments. Aborting stops the test there, where
    // an error status might be handled and go unnoticed.
    if (it == handles_.end())
        abort();
    return it->second;
}
fake_device_path_from_text::fake_device_path_from_text()
{
    dpft.convert_text_to_device_path = dpft_convert;
    active_dpft = this;
}
fake_rng::fake_rng() { rng.get_rng = rng_get_rng; }
fake_measure::fake_measure()
{
    m.get_event_log = measure_get_event_log;
    m.hash_log_extend_event = measure_hash;
    m.map_pcr_to_mr_index = measure_map;
}
fake_smbios::fake_smbios() { s.get_next = smbios_get_next; }

std::string console_ascii(const fake_firmware &fw)
{
    std::string out;
    // Anything outside ASCII becomes '?', so such a character still shows up as a mismatch. Line
    // ends stay "\r\n", and expected texts must include them.
    for (char16_t c : fw.console_text())
        out += c < 0x80 ? char(c) : '?';
    return out;
}
