# Randomised placement of the kernel proper, the memory walk and slot areas, and the firmware
# table lookups (RSDP, SRAT, EFI configuration table) it needs.
list(APPEND COMPRESSED_PORTABLE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/kaslr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slot_areas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/acpi_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/efi_tables.cpp)
