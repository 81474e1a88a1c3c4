# Sourced by the emulator boot tests: the options every boot test takes, one run of the emulator
# with COM1 captured, and the judgement of its exit status and transcript lines.
#
# The sourcing script declares, with its own defaults: image log append initrd mem cpu timeout_s
# want_exit, and the arrays expects rejects fields extra.

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# qemu_common_option ARGS...: takes the option at the front of ARGS when it is one every boot test
# knows and sets qemu_shift to the number of words it used; fails for any other option.
qemu_common_option() {
    case "$1" in
        --image) image=$2; qemu_shift=2 ;;
        --log) log=$2; qemu_shift=2 ;;
        --append) append=$2; qemu_shift=2 ;;
        --initrd) initrd=$2; qemu_shift=2 ;;
        --mem) mem=$2; qemu_shift=2 ;;
        --cpu) cpu=$2; qemu_shift=2 ;;
        --timeout) timeout_s=$2; qemu_shift=2 ;;
        --exit) want_exit=$2; qemu_shift=2 ;;
        --expect) expects+=("$2"); qemu_shift=2 ;;
        --reject) rejects+=("$2"); qemu_shift=2 ;;
        --field) fields+=("$2"); qemu_shift=2 ;;
        --qemu) extra+=("$2"); qemu_shift=2 ;;
        *) return 1 ;;
    esac
}

# qemu_boot [--strip-escapes] MACHINE ARGS...: boots machine MACHINE with $mem MiB, the exit
# device at port 0xf4, the given ARGS, then -cpu $cpu (when set) and the --qemu words, for at
# most $timeout_s seconds. The transcript lands in $log without CRs (and, with --strip-escapes,
# without the ANSI escapes a firmware console writes); status is the emulator's exit status.
qemu_boot() {
    local strip=0
    [[ "$1" == --strip-escapes ]] && { strip=1; shift; }
    local machine=$1
    shift
    local args=(-machine "$machine" -m "$mem" -display none -monitor none -nic none -no-reboot
                -serial "file:$log.raw" -device isa-debug-exit,iobase=0xf4,iosize=0x04 "$@")
    [[ -n "$cpu" ]] && args+=(-cpu "$cpu")
    args+=("${extra[@]}")

    rm -f "$log.raw" "$log"
    timeout "$timeout_s" qemu-system-x86_64 "${args[@]}"
    status=$?
    if [[ $strip == 1 ]]; then
        sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' "$log.raw" 2>/dev/null | tr -d '\r' > "$log"
    else
        tr -d '\r' < "$log.raw" > "$log" 2>/dev/null
    fi
    rm -f "$log.raw"

    echo "--- serial transcript ($log) ---"
    cat "$log"
    echo "--- emulator exit status $status ---"
}

# The exit status is $want_exit, every --expect text stands in the transcript and no --reject
# text does.
qemu_check_transcript() {
    local text
    [[ "$status" == "$want_exit" ]] || fail "exit status $status, wanted $want_exit"
    for text in "${expects[@]}"; do
        grep -qF -- "$text" "$log" || fail "missing from the transcript: '$text'"
    done
    for text in "${rejects[@]}"; do
        grep -qF -- "$text" "$log" && fail "should not be in the transcript: '$text'"
    done
}

# --- Boot loaders from their Debian packages ----------------------------------------------------
# qemu_loader_disk LOADER DIR: lays out in DIR a boot disk on which LOADER starts $image with the
# command line $append and, when $initrd is set, that RAM disk. Sets loader_machine and
# loader_args (the emulator's machine, firmware and disk), loader_firmware (bios, ovmf64 or
# ovmf32) and loader_cmdline: the command line the kernel must receive, which is $append with
# exactly the loader's own additions. Nothing needs root: ISO images come from xorriso, the FAT
# image from mtools, EFI system partitions are the emulator's FAT view of a directory.
#
# GRUB's kernel commands are named by the RAM-disk command they pair with (initrd, initrd16,
# initrdefi); each kernel command is the GRUB module that also provides its RAM-disk command.
#   grub-pc, grub-pc-16             GRUB i386-pc on SeaBIOS from an ISO: the kernel command with
#                                   initrd, or the 16-bit one with initrd16 (the real-mode setup
#                                   either way)
#   grub-efi64                      GRUB x86_64-efi on OVMF x64: kernel + initrd. GRUB ends the
#                                   boot services itself and enters the 32-bit entry with its
#                                   own boot_params, signed "EL64": the decompressor runs
#   grub-efi64-efi                  the same GRUB with the EFI kernel command and initrdefi:
#                                   the 64-bit hand-over entry, the stub runs
#   grub-efi64-chainloader          the same GRUB starts the image as an EFI application with
#                                   "initrd=" in its load options: the stub reads the RAM disk
#                                   from the file system
#   grub-efi32                      GRUB i386-efi on OVMF ia32: kernel + initrd, GRUB's own boot
#                                   into the 32-bit entry, signed "EL32"
#   grub-efi32-efi                  the same GRUB with the EFI kernel command and initrdefi:
#                                   the 32-bit hand-over entry, the stub in mixed mode
#   isolinux                        isolinux on SeaBIOS from an ISO: KERNEL, APPEND, INITRD
#   syslinux                        syslinux on SeaBIOS from a FAT disk image: the same
#   syslinux-efi64                  syslinux.efi on OVMF x64 from a FAT drive: the same
#   systemd-boot                    systemd-boot on OVMF x64: a Type #1 entry with the image,
#                                   initrd and options
# The image lies at /boot/image and the RAM disk at /boot/initrd.img on every disk.
qemu_loader_disk() {
    local loader=$1 dir=$2 root=$2/root
    # Each loader has its own quoting rules; the tests' command lines need none of them.
    if [[ "$append" =~ [^-A-Za-z0-9=,._/:\ ] ]]; then
        echo "loader boot: the command line needs quoting in $loader's configuration" >&2
        return 2
    fi
    loader_args=()
    mkdir -p "$root/boot"
    cp "$image" "$root/boot/image"
    [[ -n "$initrd" ]] && cp "$initrd" "$root/boot/initrd.img"
    local boot_image="BOOT_IMAGE=/boot/image "
    # KERNEL with a file name of no known extension loads it as a boot-protocol image.
    local syslinux_cfg=("SERIAL 0 115200" "DEFAULT test" "LABEL test" "  KERNEL /boot/image"
                        "  APPEND $append")
    [[ -n "$initrd" ]] && syslinux_cfg+=("  INITRD /boot/initrd.img")
    # syslinux puts the image's name in front and names the RAM disk at the end.
    local syslinux_cmdline="$boot_image$append${initrd:+ initrd=/boot/initrd.img}"
    loader_firmware=bios
    case "$loader" in
    grub-pc|grub-pc-16|grub-efi64|grub-efi64-efi|grub-efi32|grub-efi32-efi)
        local ramdisk_command=initrd
        case "$loader" in *-16) ramdisk_command=initrd16 ;; *-efi) ramdisk_command=initrdefi ;; esac
        local command
        command=$(grub_kernel_command "$ramdisk_command") || return 2
        qemu_grub_config "$root" "$command /boot/image $append" \
            ${initrd:+"$ramdisk_command /boot/initrd.img"}
        loader_cmdline="$boot_image$append"
        case "$loader" in
        grub-efi64*) loader_firmware=ovmf64 ;;
        grub-efi32*) loader_firmware=ovmf32 ;;
        *) grub-mkrescue -d /usr/lib/grub/i386-pc -o "$dir/disk.iso" "$root" >/dev/null 2>&1 ||
               { echo "loader boot: grub-mkrescue failed" >&2; return 2; }
           loader_args=(-cdrom "$dir/disk.iso") ;;
        esac ;;
    grub-efi64-chainloader)
        loader_cmdline="$append${initrd:+ initrd=/boot/initrd.img}"
        qemu_grub_config "$root" "chainloader /boot/image $loader_cmdline"
        loader_firmware=ovmf64 ;;
    isolinux)
        mkdir -p "$root/isolinux"
        cp /usr/lib/ISOLINUX/isolinux.bin /usr/lib/syslinux/modules/bios/ldlinux.c32 "$root/isolinux/"
        printf '%s\n' "${syslinux_cfg[@]}" > "$root/isolinux/isolinux.cfg"
        xorriso -as mkisofs -quiet -o "$dir/disk.iso" -b isolinux/isolinux.bin \
            -c isolinux/boot.cat -no-emul-boot -boot-load-size 4 -boot-info-table "$root" ||
            { echo "loader boot: xorriso failed" >&2; return 2; }
        loader_args=(-cdrom "$dir/disk.iso")
        loader_cmdline=$syslinux_cmdline ;;
    syslinux)
        # A FAT file system over the whole disk, with syslinux in its boot sector.
        local mib=$(( $(du -sm "$root" | cut -f1) + 16 ))
        printf '%s\n' "${syslinux_cfg[@]}" > "$root/syslinux.cfg"
        truncate -s "${mib}M" "$dir/disk.img"
        MTOOLS_SKIP_CHECK=1 mformat -i "$dir/disk.img" -v LOADERS :: &&
            syslinux --install "$dir/disk.img" &&
            MTOOLS_SKIP_CHECK=1 mcopy -s -i "$dir/disk.img" "$root/boot" "$root/syslinux.cfg" :: ||
            { echo "loader boot: the syslinux disk could not be made" >&2; return 2; }
        loader_args=(-drive "format=raw,file=$dir/disk.img")
        loader_cmdline=$syslinux_cmdline ;;
    syslinux-efi64)
        mkdir -p "$root/EFI/BOOT"
        cp /usr/lib/SYSLINUX.EFI/efi64/syslinux.efi "$root/EFI/BOOT/BOOTX64.EFI"
        cp /usr/lib/syslinux/modules/efi64/ldlinux.e64 "$root/EFI/BOOT/"
        printf '%s\n' "${syslinux_cfg[@]}" > "$root/EFI/BOOT/syslinux.cfg"
        loader_firmware=ovmf64
        loader_cmdline=$syslinux_cmdline ;;
    systemd-boot)
        mkdir -p "$root/EFI/BOOT" "$root/loader/entries"
        cp /usr/lib/systemd/boot/efi/systemd-bootx64.efi "$root/EFI/BOOT/BOOTX64.EFI"
        printf 'timeout 0\ndefault test.conf\n' > "$root/loader/loader.conf"
        { printf 'title test\nlinux /boot/image\n'
          [[ -n "$initrd" ]] && printf 'initrd /boot/initrd.img\n'
          printf 'options %s\n' "$append"; } > "$root/loader/entries/test.conf"
        # systemd-boot names the RAM disk first, as the firmware's path.
        loader_cmdline="${initrd:+initrd=\\boot\\initrd.img }$append"
        loader_firmware=ovmf64 ;;
    *)
        echo "loader boot: unknown loader $loader" >&2
        return 2 ;;
    esac
    qemu_loader_firmware "$dir"
}

# grub_kernel_command RAMDISK_COMMAND: the GRUB command that loads a boot-protocol image and goes
# with RAMDISK_COMMAND: both live in one module, named after the kernel command, as GRUB's
# command list records (the names are the same on every platform).
grub_kernel_command() {
    local module
    module=$(sed -n "s/^$1: //p" /usr/lib/grub/{i386-pc,x86_64-efi}/command.lst | head -1)
    [[ -n "$module" ]] || { echo "loader boot: GRUB has no $1 command" >&2; return 1; }
    echo "$module"
}

# qemu_grub_config ROOT COMMAND...: a GRUB configuration on ROOT that runs the COMMANDs and boots,
# with GRUB's own messages on COM1. An EFI GRUB goes on the disk as the firmware's default boot
# program, with its configuration found at /boot/grub.
qemu_grub_config() {
    local root=$1
    shift
    mkdir -p "$root/boot/grub"
    printf '%s\n' "serial --unit=0 --speed=115200" "terminal_input serial" "terminal_output serial" \
        "$@" boot > "$root/boot/grub/grub.cfg"
    local platform file
    case "$loader" in
    grub-efi64*) platform=x86_64-efi file=BOOTX64.EFI ;;
    grub-efi32*) platform=i386-efi file=BOOTIA32.EFI ;;
    *) return 0 ;;
    esac
    mkdir -p "$root/EFI/BOOT"
    grub-mkimage -O "$platform" -p /boot/grub -o "$root/EFI/BOOT/$file" \
        fat part_msdos normal configfile serial chain boot all_video \
        "$(grub_kernel_command initrd)" "$(grub_kernel_command initrdefi)"
}

# qemu_loader_firmware DIR: the machine, firmware and disk for $loader_firmware. OVMF boots the
# directory DIR/root as a FAT drive, with a fresh copy of its variable store in DIR.
qemu_loader_firmware() {
    local dir=$1 code vars
    case "$loader_firmware" in
    bios) loader_machine=pc; return 0 ;;
    ovmf64) loader_machine=q35 code=OVMF_CODE_4M.fd vars=OVMF_VARS_4M.fd ;;
    # 32-bit OVMF is built with Secure Boot, which needs SMM and a secured flash.
    ovmf32) loader_machine=q35,smm=on code=OVMF32_CODE_4M.secboot.fd vars=OVMF32_VARS_4M.fd
            loader_args+=(-global driver=cfi.pflash01,property=secure,value=on) ;;
    esac
    cp "/usr/share/OVMF/$vars" "$dir/vars.fd"
    loader_args+=(-drive "if=pflash,format=raw,unit=0,readonly=on,file=/usr/share/OVMF/$code"
                  -drive "if=pflash,format=raw,unit=1,file=$dir/vars.fd"
                  -drive "format=raw,file=fat:rw:$dir/root")
}
