# Device, file, measurement, seed, Secure Boot and TPM-log services of the stub.
list(APPEND EFISTUB_PORTABLE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/efi_call_extra.cpp
  ${CMAKE_CURRENT_LIST_DIR}/measure.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secure_boot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/random_seed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tpm_event_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pci_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pci_dma.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pci_rom.cpp
  ${CMAKE_CURRENT_LIST_DIR}/apple_properties.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gop_setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/initrd_load.cpp)
