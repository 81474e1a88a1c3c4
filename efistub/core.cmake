# Firmware layouts and call layer, mixed-mode calls, formatted print, console log, options.
list(APPEND EFISTUB_PORTABLE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/efi_call.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vsnprintf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stub_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stub_options.cpp)
list(APPEND EFISTUB_IMAGE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/efi_call_hw.cpp
  ${CMAKE_CURRENT_LIST_DIR}/efi_mixed_mode.S)
