# Boots through the loaders people use, each from its Debian package (scripts/packages.txt):
# GRUB for BIOS, x86-64 UEFI and IA-32 UEFI, isolinux and syslinux on SeaBIOS, syslinux.efi and
# systemd-boot on OVMF x64. Each loader fills boot_params, the command line and the RAM disk its
# own way. One script (loader_boot_test.sh) boots every case of this table and judges the whole
# report: the command line with only the loader's additions, the RAM disk's size and CRC-32 (or
# none), the firmware signature and Secure Boot state, a clean page; each case names the road
# the kernel must see and the loader type it must find.
if(NOT EXISTS /usr/share/OVMF/OVMF_CODE_4M.fd OR NOT EXISTS /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd)
  return()
endif()
set(LOADER_BOOT_SH ${CMAKE_CURRENT_SOURCE_DIR}/loader_boot_test.sh)

# A command line of over 1,900 characters, well inside the image's cmdline_size of 2,047 with a
# loader's prefix: numbered words, so a cut, a lost piece or a repeated one shows.
set(LONG_CMDLINE "${SERIAL_CONSOLE} marker=long")
foreach(i RANGE 100 190)
  string(APPEND LONG_CMDLINE " word${i}=abcdefghijkl")
endforeach()
string(LENGTH "${LONG_CMDLINE}" long_length)
if(long_length LESS 1900)
  message(FATAL_ERROR "the long command line has only ${long_length} characters")
endif()

# add_loader_boot_test(<name> <loader> <road> <type_of_loader> <loader_boot_test.sh options>...)
function(add_loader_boot_test name loader road type)
  add_test(NAME boot_via_${name}
    COMMAND bash ${LOADER_BOOT_SH} --loader ${loader} --image ${BOOT_IMAGE}
            --log ${BOOT_TEST_DIR}/via_${name}.log --field road=${road}
            --field type_of_loader=${type} ${ARGN})
  set_tests_properties(boot_via_${name} PROPERTIES LABELS boot TIMEOUT 150)
endfunction()

set(RD --initrd ${BOOT_TEST_INITRD})
# Which code ran, told by the transcript with "earlyprintk" on every command line: the
# decompressor after the setup or an entry point, or the EFI stub, which never runs it.
set(VIA_DECOMPRESSOR --expect "early console in extract_kernel")
set(VIA_STUB --reject "early console in extract_kernel")
# The kernel names its road from boot_params: firmware_handover for a loader's page signed "EL64"
# or "EL32", which the stub signs on the hand-over entries and GRUB's own EFI boot (its plain
# kernel command on EFI) signs itself before it enters the image's 64-bit or 32-bit entry. GRUB 2
# is loader type 7, version 2 (its EFI hand-over command writes 0x21 instead); syslinux in all its
# forms type 3, version 0;
# on the PE road (chainloader, systemd-boot) the stub's own page has 0x21.
#                    name                      loader                 road              type
add_loader_boot_test(grub_pc                   grub-pc                boot_loader       0x72 ${RD}
  --append "${SERIAL_CONSOLE} marker=grub-pc" ${VIA_DECOMPRESSOR})
add_loader_boot_test(grub_pc_16                grub-pc-16             boot_loader       0x72 ${RD}
  --append "${SERIAL_CONSOLE} marker=grub-pc16" ${VIA_DECOMPRESSOR})
add_loader_boot_test(grub_pc_long_cmdline      grub-pc                boot_loader       0x72 ${RD}
  --append "${LONG_CMDLINE}" ${VIA_DECOMPRESSOR})
add_loader_boot_test(grub_efi64                grub-efi64             firmware_handover 0x72 ${RD}
  --append "${SERIAL_CONSOLE} marker=grub-efi64" ${VIA_DECOMPRESSOR})
add_loader_boot_test(grub_efi64_handover       grub-efi64-efi         firmware_handover 0x21 ${RD}
  --append "${SERIAL_CONSOLE} marker=grub-efi64-handover" ${VIA_STUB})
add_loader_boot_test(grub_efi64_chainloader    grub-efi64-chainloader firmware_pe       0x21 ${RD}
  --append "${SERIAL_CONSOLE} marker=grub-chain" ${VIA_STUB})
add_loader_boot_test(grub_efi32                grub-efi32             firmware_handover 0x72 ${RD}
  --append "${SERIAL_CONSOLE} marker=grub-efi32" ${VIA_DECOMPRESSOR})
add_loader_boot_test(grub_efi32_handover       grub-efi32-efi         firmware_handover 0x21 ${RD}
  --append "${SERIAL_CONSOLE} marker=grub-efi32-handover" ${VIA_STUB})
add_loader_boot_test(isolinux                  isolinux               boot_loader       0x30 ${RD}
  --append "${SERIAL_CONSOLE} marker=isolinux" ${VIA_DECOMPRESSOR})
add_loader_boot_test(syslinux_fat              syslinux               boot_loader       0x30 ${RD}
  --append "${SERIAL_CONSOLE} marker=syslinux" ${VIA_DECOMPRESSOR})
# syslinux.efi copies the image's opening sectors whole into the page it hands over.
add_loader_boot_test(syslinux_efi64            syslinux-efi64         firmware_handover 0x30 ${RD}
  --append "${SERIAL_CONSOLE} marker=syslinux-efi" ${VIA_STUB})
add_loader_boot_test(syslinux_efi64_no_initrd  syslinux-efi64         firmware_handover 0x30
  --append "${SERIAL_CONSOLE} marker=syslinux-efi-alone" ${VIA_STUB})
add_loader_boot_test(systemd_boot              systemd-boot           firmware_pe       0x21 ${RD}
  --append "${SERIAL_CONSOLE} marker=systemd-boot" ${VIA_STUB})
add_loader_boot_test(systemd_boot_long_cmdline systemd-boot           firmware_pe       0x21 ${RD}
  --append "${LONG_CMDLINE}" ${VIA_STUB})
