# Tests of the stub's device, file, measurement, seed, Secure Boot and TPM-log services.
add_library(efi_service_fakes STATIC ${CMAKE_CURRENT_LIST_DIR}/service_fakes.cpp)
target_link_libraries(efi_service_fakes PUBLIC efi_fake_firmware)
target_compile_options(efi_service_fakes PRIVATE -g -Wall -Wextra $<$<BOOL:${BOOT_WERROR}>:-Werror>)

foreach(t secure_boot random_seed measure tpm_event_log pci apple_properties gop_setup initrd_load services_fw32)
  add_boot_test(efi_${t}_test SOURCES ${t}_test.cpp LIBS efi_service_fakes efi_fake_firmware efistub_host)
  target_link_libraries(efi_${t}_test PRIVATE compressed_host boot_fakes)
endforeach()
