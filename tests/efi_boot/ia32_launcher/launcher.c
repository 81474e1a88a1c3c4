/*
 * A 32-bit EFI application that starts the boot image through the IA-32 entry its .compat list
 * names, as 32-bit firmware itself never does. Started from the FAT drive by the shell, it reads
 * \boot.efi from the same volume, lays the PE image out in memory (headers and sections at their
 * virtual addresses, the rest zero), and calls the entry with its own image handle and the
 * system table: the image then takes its load options from this launcher's loaded image.
 *
 * Firmware layouts are the 32-bit forms, written here as byte offsets: the launcher is built
 * for i686 and shares no header with the 64-bit stub. Calls use the IA32 convention of UEFI
 * (cdecl). Any failure prints a line on the console and returns to the shell.
 */
#include <stddef.h>
#include <stdint.h>

typedef uint32_t status_t;
typedef void *handle_t;
typedef status_t (*fn2)(uint32_t, uint32_t);
typedef status_t (*fn3)(uint32_t, uint32_t, uint32_t);
typedef status_t (*fn4)(uint32_t, uint32_t, uint32_t, uint32_t);
typedef status_t (*fn5)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
typedef status_t (*fn6)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
typedef status_t (*entry_fn)(handle_t, void *);

/* EFI_SYSTEM_TABLE (32-bit): ConOut 0x2c, BootServices 0x3c. */
#define ST_CON_OUT 0x2c
#define ST_BOOT_SERVICES 0x3c
/* EFI_BOOT_SERVICES (32-bit). */
#define BS_ALLOCATE_PAGES 0x20
#define BS_ALLOCATE_POOL 0x2c
#define BS_HANDLE_PROTOCOL 0x58
/* EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.OutputString. */
#define CON_OUTPUT_STRING 0x04
/* EFI_LOADED_IMAGE_PROTOCOL.DeviceHandle. */
#define LI_DEVICE_HANDLE 0x0c
/* EFI_SIMPLE_FILE_SYSTEM_PROTOCOL.OpenVolume and EFI_FILE_PROTOCOL members (after the UINT64
 * revision). */
#define FS_OPEN_VOLUME 0x08
#define FILE_OPEN 0x08
#define FILE_CLOSE 0x0c
#define FILE_READ 0x14

#define ALLOCATE_MAX_ADDRESS 1
#define LOADER_CODE 1
#define LOADER_DATA 2
#define FILE_MODE_READ 1
#define MACHINE_I386 0x014c
#define COMPAT_ENTRY_IA32 1
#define MAX_IMAGE_FILE 0x2000000

static const uint8_t loaded_image_guid[16] = {0xa1, 0x31, 0x1b, 0x5b, 0x62, 0x95, 0xd2, 0x11,
                                              0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b};
static const uint8_t simple_fs_guid[16] = {0x22, 0x5b, 0x4e, 0x96, 0x59, 0x64, 0xd2, 0x11,
                                           0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b};

static uint32_t word(const void *base, uint32_t offset)
{
    const uint8_t *p = (const uint8_t *)base + offset;
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}
static uint16_t half(const void *base, uint32_t offset)
{
    const uint8_t *p = (const uint8_t *)base + offset;
    return (uint16_t)(p[0] | p[1] << 8);
}
static uint32_t addr(const void *p) { return (uint32_t)(uintptr_t)p; }

static void *system_table;

static void say(const char *text)
{
    uint16_t wide[128];
    unsigned n = 0;
    for (; *text && n < 126; text++) {
        if (*text == '\n')
            wide[n++] = '\r';
        wide[n++] = (uint8_t)*text;
    }
    wide[n] = 0;
    void *con = (void *)word(system_table, ST_CON_OUT);
    ((fn2)word(con, CON_OUTPUT_STRING))(addr(con), addr(wide));
}

static status_t fail(const char *text)
{
    say("ia32 launcher: ");
    say(text);
    say("\n");
    return 0x80000001; /* EFI_LOAD_ERROR */
}

status_t efi_main(handle_t image, void *st)
{
    system_table = st;
    void *bs = (void *)word(st, ST_BOOT_SERVICES);

    void *loaded = 0, *fs = 0, *root = 0, *file = 0;
    if (((fn3)word(bs, BS_HANDLE_PROTOCOL))(addr(image), addr(loaded_image_guid), addr(&loaded)))
        return fail("no loaded image");
    void *device = (void *)word(loaded, LI_DEVICE_HANDLE);
    if (((fn3)word(bs, BS_HANDLE_PROTOCOL))(addr(device), addr(simple_fs_guid), addr(&fs)))
        return fail("no file system");
    if (((fn2)word(fs, FS_OPEN_VOLUME))(addr(fs), addr(&root)))
        return fail("no volume");
    static const uint16_t name[] = {'\\', 'b', 'o', 'o', 't', '.', 'e', 'f', 'i', 0};
    /* Open(This, &NewHandle, FileName, OpenMode (UINT64: two words), Attributes (UINT64)) */
    if (((fn6)word(root, FILE_OPEN))(addr(root), addr(&file), addr(name), FILE_MODE_READ, 0, 0))
        return fail("no \\boot.efi");

    uint8_t *buffer = 0;
    if (((fn3)word(bs, BS_ALLOCATE_POOL))(LOADER_DATA, MAX_IMAGE_FILE, addr(&buffer)))
        return fail("no buffer");
    uint32_t size = MAX_IMAGE_FILE;
    if (((fn3)word(file, FILE_READ))(addr(file), addr(&size), addr(buffer)))
        return fail("read failed");
    ((fn2)word(file, FILE_CLOSE))(addr(file), 0);

    /* PE headers: e_lfanew, the optional header's SizeOfImage and SizeOfHeaders, sections. */
    uint32_t pe = word(buffer, 0x3c);
    if (size < 0x40 || pe + 0x18 > size || word(buffer, pe) != 0x00004550)
        return fail("not a PE file");
    uint16_t sections = half(buffer, pe + 6);
    uint16_t optional_size = half(buffer, pe + 0x14);
    uint32_t optional = pe + 0x18;
    uint32_t image_size = word(buffer, optional + 0x38);
    uint32_t header_size = word(buffer, optional + 0x3c);
    uint32_t table = optional + optional_size;

    uint64_t base = 0xffffffff;
    uint32_t pages = (image_size + 0xfff) / 0x1000;
    /* AllocatePages(Type, MemoryType, Pages, &Memory (UINT64)) */
    if (((fn4)word(bs, BS_ALLOCATE_PAGES))(ALLOCATE_MAX_ADDRESS, LOADER_CODE, pages, addr(&base)))
        return fail("no memory for the image");
    uint8_t *mem = (uint8_t *)(uint32_t)base;
    for (uint32_t i = 0; i < pages * 0x1000; i++)
        mem[i] = 0;
    for (uint32_t i = 0; i < header_size && i < size; i++)
        mem[i] = buffer[i];

    uint32_t entry = 0;
    for (uint16_t s = 0; s < sections; s++) {
        const uint8_t *h = buffer + table + s * 40u;
        uint32_t vaddr = word(h, 12), raw_size = word(h, 16), raw = word(h, 20);
        if (raw + raw_size > size || vaddr + raw_size > pages * 0x1000)
            return fail("section outside the file or image");
        for (uint32_t i = 0; i < raw_size; i++)
            mem[vaddr + i] = buffer[raw + i];
        if (h[0] == '.' && h[1] == 'c' && h[2] == 'o' && h[3] == 'm' && h[4] == 'p' &&
            h[5] == 'a' && h[6] == 't') {
            /* {u8 type, u8 length, u16 machine, u32 entry}..., ended by a zero type. */
            for (uint32_t at = raw; at + 8 <= raw + raw_size && buffer[at]; at += buffer[at + 1]) {
                if (buffer[at] == COMPAT_ENTRY_IA32 && half(buffer, at + 2) == MACHINE_I386)
                    entry = word(buffer, at + 4);
                if (buffer[at + 1] == 0)
                    break;
            }
        }
    }
    if (!entry)
        return fail("no IA-32 entry in .compat");
    say("ia32 launcher: starting the image through its IA-32 entry\n");
    status_t status = ((entry_fn)(mem + entry))(image, st);
    return fail(status == 0x80000003 ? "the image refused: no long mode" : "the image returned");
}
