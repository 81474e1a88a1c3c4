// Enhanced Disk Drive records and master-boot-record signatures of the first 16 hard disks.
#include "arch/x86/boot/bios.h"
#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/setup_cmdline.h"
#include "arch/x86/boot/setup_console.h"
#include "arch/x86/boot/setup_hw.h"

namespace {

constexpr uint8_t BIOS_DISK = 0x13;
constexpr uint8_t EDD_CHECK = 0x41;
constexpr uint16_t EDD_CHECK_MAGIC = 0x55aa;
constexpr uint16_t EDD_CHECK_ANSWER = 0xaa55;
constexpr uint8_t EDD_GET_PARAMETERS = 0x48;
constexpr uint8_t GET_DRIVE_GEOMETRY = 0x08;
constexpr uint16_t READ_ONE_SECTOR = 0x0201;
constexpr uint16_t CYLINDER0_SECTOR1 = 0x0001;

constexpr uint8_t FIRST_HARD_DISK = 0x80;
constexpr uint8_t HARD_DISK_COUNT = 16;

// The EDD parameter block: its size word on request, and the bytes-per-sector field.
constexpr uint16_t EDD_PARAMETERS_SIZE = 74;
constexpr unsigned EDD_BYTES_PER_SECTOR = 24;
static_assert(sizeof(disk_info_record::drive_parameters) == EDD_PARAMETERS_SIZE);

constexpr uint32_t DEFAULT_SECTOR_SIZE = 512;
constexpr unsigned MBR_SIGNATURE_OFFSET = 440;
constexpr unsigned BOOT_SIGNATURE_OFFSET = 510;
// The master boot record's extent: the last byte read is the boot signature's second.
constexpr uint32_t MBR_SECTOR_SIZE = BOOT_SIGNATURE_OFFSET + 2;
static_assert(MBR_SIGNATURE_OFFSET + 4 <= MBR_SECTOR_SIZE);
constexpr uint16_t BOOT_SIGNATURE = 0xaa55;

// The "edd" value: "off", "skip"/"skipmbr", anything else (7 characters at most matter).
constexpr int EDD_OPTION_BUFFER = 8;

uint16_t read16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t read32(const uint8_t* p) { return uint32_t(read16(p)) | uint32_t(read16(p + 2)) << 16; }

// Fills rec from the EDD and legacy geometry services; false when the drive has no EDD.
bool read_drive_record(uint8_t drive, disk_info_record* rec)
{
    bios_regs in;
    bios_regs out;
    init_bios_regs(&in);
    in.set_ah(EDD_CHECK);
    in.set_bx(EDD_CHECK_MAGIC);
    in.set_dl(drive);
    bios_call(BIOS_DISK, &in, &out);
    if (out.carry() || out.bx() != EDD_CHECK_ANSWER)
        return false;
    rec->edd_version = out.ah();
    rec->edd_interface_bits = out.cx();

    rec->drive_parameters[0] = uint8_t(EDD_PARAMETERS_SIZE);
    rec->drive_parameters[1] = 0;
    in.set_ah(EDD_GET_PARAMETERS);
    in.esi = seg_offset(rec->drive_parameters);
    bios_call(BIOS_DISK, &in, nullptr);

    init_bios_regs(&in);
    in.set_ah(GET_DRIVE_GEOMETRY);
    in.set_dl(drive);
    in.es = 0;
    in.edi = 0;
    bios_call(BIOS_DISK, &in, &out);
    if (!out.carry()) {
        rec->max_cylinder = uint16_t(out.ch() + ((out.cl() & 0xc0) << 2));
        rec->max_head = out.dh();
        rec->sectors_per_track = uint8_t(out.cl() & 0x3f);
    }
    return true;
}

// Reads the first sector of drive into the heap area and keeps its disk signature.
void read_mbr_signature(uint8_t drive, const disk_info_record* rec)
{
    boot_params& bp = setup_boot_params;
    uint32_t size = read16(rec->drive_parameters + EDD_BYTES_PER_SECTOR);
    if (size == 0)
        size = DEFAULT_SECTOR_SIZE;
    if (!(bp.boot_header.loadflags & CAN_USE_HEAP))
        return;

    // The buffer starts at setup_end, aligned to the sector size as a linear address. The
    // signatures are read at bytes 440-443 and 510-511 whatever the sector size, so the buffer
    // holds at least 512 bytes: a drive with shorter sectors then shows zeros there, not the
    // bytes past its sector (stale ones from the last drive, or past the heap's end, which
    // with heap_end_ptr near 0xffff is past the end of the segment).
    const uint32_t base = uint32_t(setup_segment()) * 16;
    const uint32_t buffer = ((base + setup_end_offset() + size - 1) & ~(size - 1)) - base;
    const uint32_t buffer_size = size < MBR_SECTOR_SIZE ? MBR_SECTOR_SIZE : size;
    if (buffer + buffer_size > bp.boot_header.heap_end_ptr)
        return;

    uint8_t* sector = static_cast<uint8_t*>(seg_ptr(buffer));
    memset(sector, 0, buffer_size);
    bios_regs r;
    init_bios_regs(&r);
    r.eax = READ_ONE_SECTOR;
    r.ecx = CYLINDER0_SECTOR1;
    r.set_dl(drive);
    r.ebx = buffer;
    bios_call(BIOS_DISK, &r, &r);
    if (r.carry())
        return;

    const unsigned slot = drive - FIRST_HARD_DISK;
    bp.mbr_signatures[slot] = read32(sector + MBR_SIGNATURE_OFFSET);
    if (read16(sector + BOOT_SIGNATURE_OFFSET) == BOOT_SIGNATURE)
        bp.mbr_signature_count = uint8_t(slot + 1);
}

}  // namespace

void query_disks()
{
    bool disks = true;
    bool signatures = true;
    char edd[EDD_OPTION_BUFFER];
    if (cmdline_value("edd", edd, sizeof edd) > 0) {
        if (strcmp(edd, "skipmbr") == 0 || strcmp(edd, "skip") == 0)
            signatures = false;
        else if (strcmp(edd, "off") == 0)
            disks = false;
    }
    const bool quiet = setup_cmdline_flag("quiet");
    if (!disks)
        return;

    if (!quiet)
        setup_printf("Probing EDD (edd=off to disable)... ");

    boot_params& bp = setup_boot_params;
    for (unsigned i = 0; i < HARD_DISK_COUNT; ++i) {
        const uint8_t drive = uint8_t(FIRST_HARD_DISK + i);
        disk_info_record rec;
        memset(&rec, 0, sizeof rec);
        rec.drive_number = drive;
        if (read_drive_record(drive, &rec) && bp.disk_info_count < DISK_INFO_MAX)
            memcpy(&bp.disk_info[bp.disk_info_count++], &rec, sizeof rec);
        if (signatures)
            read_mbr_signature(drive, &rec);
    }

    if (!quiet)
        setup_printf("ok\n");
}
