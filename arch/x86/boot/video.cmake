# Video mode selection and the video card drivers of the real-mode setup, built into the
# setup and into its host test library (targets made by setup.cmake, included before this).
set(VIDEO_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/video_bios_card.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_menu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_mode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_vesa.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_vga.cpp)
target_sources(setup_elf PRIVATE ${VIDEO_SOURCES})
target_sources(setup_host_raw PRIVATE ${VIDEO_SOURCES})
