# Boot cases of the kernel's placement: where the decompressor puts the kernel proper with and
# without randomisation, and how "mem=", "memmap=" and "hugepagesz=1G hugepages=" narrow the
# choice. Included from CMakeLists.txt. Each case runs placement_boot.sh, which runs one or
# more boots through boot_test.sh and then checks the kernel's load addresses against the memory
# map, the command line and the RAM disk the kernel received.
set(PLACEMENT_BOOT_SH ${CMAKE_CURRENT_SOURCE_DIR}/placement_boot.sh)

# add_placement_boot_test(<name> [IMAGE file] [RUNS n] [CHECKS ...] BOOT <boot_test.sh options>)
function(add_placement_boot_test name)
  cmake_parse_arguments(ARG "" "IMAGE;RUNS" "CHECKS;BOOT" ${ARGN})
  if(NOT ARG_IMAGE)
    set(ARG_IMAGE ${BOOT_IMAGE})
  endif()
  if(NOT ARG_RUNS)
    set(ARG_RUNS 1)
  endif()
  add_test(NAME boot_placement_${name}
    COMMAND bash ${PLACEMENT_BOOT_SH} --boot-test ${BOOT_TEST_SH}
            --log ${BOOT_TEST_DIR}/placement_${name}.log --runs ${ARG_RUNS} ${ARG_CHECKS}
            -- --image ${ARG_IMAGE} ${ARG_BOOT})
  set_tests_properties(boot_placement_${name} PROPERTIES LABELS boot TIMEOUT 300)
endfunction()

set(RANDOMISED
  --expect "Physical KASLR using" --expect "Virtual KASLR using" --field loadflags=0x83
  --field verdict_pass=0x1)

# "nokaslr": the kernel stays where the start-up code put it, no random value is drawn, and the
# randomised-placement bit of loadflags stays clear.
add_placement_boot_test(nokaslr CHECKS --phys 0x1000000
  BOOT --append "${SERIAL_CONSOLE} nokaslr" --initrd ${BOOT_TEST_INITRD} ${TRANSCRIPT}
  --expect "KASLR disabled: 'nokaslr' on cmdline." --reject "KASLR using"
  --field virt_load=0xffffffff81000000 --field loadflags=0x81 --field verdict_pass=0x1)

# Without options: three boots with the RAM disk that QEMU puts at the top of low memory; each
# kernel in RAM clear of the RAM disk and the command line, and at least one moved.
add_placement_boot_test(default RUNS 3 CHECKS --moved
  BOOT --append "${SERIAL_CONSOLE} marker=placement" --initrd ${BOOT_TEST_INITRD} --mem 256
  ${TRANSCRIPT} ${RANDOMISED})

# The large kernel (tens of MiB, checked by its CRC-32) randomised in 512 MiB.
add_placement_boot_test(large_kernel IMAGE ${LARGE_BOOT_IMAGE} RUNS 2 CHECKS --moved
  BOOT --append "${SERIAL_CONSOLE} marker=large" --initrd ${BOOT_TEST_INITRD} --mem 512
  ${TRANSCRIPT} ${RANDOMISED} --field bulk_crc32=@${BULK_CRC} --timeout 90)

# "mem=" caps the memory the kernel may use: the whole kernel below 64 MiB out of 256.
add_placement_boot_test(mem RUNS 2 CHECKS --phys-end 0x4000000
  BOOT --append "${SERIAL_CONSOLE} mem=64M" --initrd ${BOOT_TEST_INITRD} --mem 256
  ${TRANSCRIPT} ${RANDOMISED})

# "memmap=" ranges to avoid and limits: 64 MiB up is reserved, or memory is limited to 64 MiB.
add_placement_boot_test(memmap_reserved RUNS 2 CHECKS --phys-end 0x4000000
  BOOT --append "${SERIAL_CONSOLE} memmap=192M$64M" --initrd ${BOOT_TEST_INITRD} --mem 256
  ${TRANSCRIPT} ${RANDOMISED})
add_placement_boot_test(memmap_limit RUNS 2 CHECKS --phys-end 0x4000000
  BOOT --append "${SERIAL_CONSOLE} memmap=64M" --mem 256 ${TRANSCRIPT} ${RANDOMISED})
# A fifth "memmap=" range switches the physical choice off; the virtual base is still drawn.
add_placement_boot_test(memmap_too_many CHECKS --phys 0x1000000
  BOOT --append "${SERIAL_CONSOLE} memmap=1M$1G,1M$2G,1M$3G,1M$4G,1M$5G" --mem 256
  ${TRANSCRIPT} --expect "Aborted memory entries scan (more than 4 memmap= args)!"
  --expect "Physical KASLR disabled: no suitable memory region!"
  --reject "Physical KASLR using" --expect "Virtual KASLR using" --field verdict_pass=0x1)
# A fifth range in a later "memmap=" option does the same. It reserves [32, 1008) MiB of the
# 1 GiB, so a kernel placed at random would almost surely land inside it; with the physical
# choice off the kernel stays at 16 MiB, below the reserved range.
add_placement_boot_test(memmap_fifth_in_later_option CHECKS --phys 0x1000000 --phys-end 0x2000000
  BOOT --append "${SERIAL_CONSOLE} memmap=1M$1G,1M$2G,1M$3G,1M$4G memmap=0x3d000000$0x2000000"
  --mem 1024 ${TRANSCRIPT} --expect "Aborted memory entries scan (more than 4 memmap= args)!"
  --expect "Physical KASLR disabled: no suitable memory region!"
  --reject "Physical KASLR using" --expect "Virtual KASLR using" --field verdict_pass=0x1)
# A range at start 0, in each form that takes memory away (reserved, persistent, ACPI data): the
# kernel lands at or above its end.
foreach(case "reserved;$" "persistent;!" "acpi_data;#")
  list(GET case 0 name)
  list(GET case 1 form)
  add_placement_boot_test(memmap_start_zero_${name} RUNS 4 CHECKS --phys-min 0x20000000 --moved
    BOOT --append "${SERIAL_CONSOLE} memmap=512M${form}0" --mem 1024 ${TRANSCRIPT} ${RANDOMISED})
endforeach()
# The type-change form names a range as well: [128, 640) MiB of the 1 GiB stays free.
add_placement_boot_test(memmap_type_change RUNS 4 CHECKS --avoid 0x8000000:0x28000000 --moved
  BOOT --append "${SERIAL_CONSOLE} memmap=512M%128M-1+2" --mem 1024 ${TRANSCRIPT} ${RANDOMISED})
# "mem=0" sets no limit and leaves the options after it to be read: [64 MiB, 1 GiB) of the
# 2 GiB stays free.
add_placement_boot_test(mem_zero_then_memmap RUNS 4 CHECKS --avoid 0x4000000:0x40000000 --moved
  BOOT --append "${SERIAL_CONSOLE} mem=0 memmap=960M$64M" --mem 2048 ${TRANSCRIPT} ${RANDOMISED})
# "memmap=exactmap": the kernel gets 1.5 GiB of the 2 GiB the firmware describes, which the
# physical choice cannot see, so it is switched off; the virtual base is still drawn.
add_placement_boot_test(memmap_exactmap CHECKS --phys 0x1000000
  BOOT --append "${SERIAL_CONSOLE} memmap=exactmap,640K@0,1500M@1M" --mem 2048 ${TRANSCRIPT}
  --expect "Aborted memory entries scan (memmap=exactmap replaces the memory map)!"
  --expect "Physical KASLR disabled: no suitable memory region!"
  --reject "Physical KASLR using" --expect "Virtual KASLR using" --field verdict_pass=0x1)
# An item that cannot be read, with a range after it that would keep the kernel off almost all
# of the 1 GiB: the physical choice is switched off instead of the range dropped.
add_placement_boot_test(memmap_unreadable_item CHECKS --phys 0x1000000
  BOOT --append "${SERIAL_CONSOLE} memmap=foo,976M$32M" --mem 1024 ${TRANSCRIPT}
  --expect "Aborted memory entries scan (unreadable memmap= item)!"
  --expect "Physical KASLR disabled: no suitable memory region!"
  --reject "Physical KASLR using" --expect "Virtual KASLR using" --field verdict_pass=0x1)

# 1 GiB pages kept free: with 3200 MiB of RAM (usable up to about 3.1 GiB, so whole pages at 1
# and 2 GiB) and memory below 1 GiB reserved, one page keeps the kernel at 2 GiB or above, two
# pages at 3 GiB or above.
add_placement_boot_test(hugepages_one RUNS 2 CHECKS --phys-min 0x80000000
  BOOT --append "${SERIAL_CONSOLE} memmap=1008M$16M hugepagesz=1G hugepages=1" --mem 3200
  ${TRANSCRIPT} ${RANDOMISED})
add_placement_boot_test(hugepages_two RUNS 2 CHECKS --phys-min 0xc0000000
  BOOT --append "${SERIAL_CONSOLE} memmap=1008M$16M hugepagesz=1G hugepages=2" --mem 3200
  ${TRANSCRIPT} ${RANDOMISED})
