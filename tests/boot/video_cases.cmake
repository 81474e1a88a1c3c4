# Boot tests of the setup's video mode selection: QEMU's loader turns "vga=" into vid_mode
# ("normal", "ext", "ask" or a number); the demo kernel reports display_info and the EDID that
# the setup left. QEMU's standard VGA has a VESA BIOS with DDC. Included from CMakeLists.txt.

# name, "vga=" value, then the report's fields.
function(add_video_boot_test name vga)
  add_qemu_boot_test(video_${name}
    --append "${SERIAL_CONSOLE} vga=${vga}" ${TRANSCRIPT} ${ARGN})
endfunction()

set(EDID_READ --field edid_header=0xffffffffffff00)

add_video_boot_test(normal normal --field vid_mode=0xffff --field display.video_mode=0x3
  --field display.text_columns=0x50 --field display.text_lines=0x19
  --field display.video_type=0x1 --field display.font_height=0x10 ${EDID_READ})
add_video_boot_test(extended ext --field vid_mode=0xfffe --field display.text_lines=0x32
  --field display.font_height=0x8)
add_video_boot_test(vga_80x43 0x0f02 --field vid_mode=0xf02 --field display.text_lines=0x2b
  --field display.font_height=0x8)
add_video_boot_test(vga_80x28 0x0f03 --field display.text_lines=0x1c
  --field display.font_height=0xe)
# The 480-line modes program the CRT controller directly.
add_video_boot_test(vga_80x60 0x0f07 --field display.text_lines=0x3c
  --field display.font_height=0x8)
add_video_boot_test(vga_80x34 0x0f06 --field display.text_lines=0x22
  --field display.font_height=0xe)
# A menu position (2 is the third VGA mode) and a geometry (80 x 30).
add_video_boot_test(menu_position 2 --field vid_mode=0x2 --field display.text_lines=0x2b)
add_video_boot_test(geometry 0x1e50 --field vid_mode=0x1e50 --field display.text_lines=0x1e)
# Bit 15: the vertical timing is recomputed after the 8-point font.
add_video_boot_test(recalc 0x8f01 --field vid_mode=0x8f01 --field display.text_lines=0x32)
# A VESA graphics mode: 640 x 480 in 8 bits per pixel, with its linear frame buffer.
add_video_boot_test(vesa_640x480x8 0x301 --field vid_mode=0x301
  --field display.video_type=0x23 --field display.fb_width=0x280
  --field display.fb_height=0x1e0 --field display.fb_depth=0x8
  --field display.fb_line_length=0x280 ${EDID_READ})
# A number that names nothing: the message, then the menu, which keeps the current mode after
# its 30-second wait.
add_video_boot_test(undefined_number 0x5553 --timeout 90
  --expect "Undefined video mode number: 5553"
  --expect "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec"
  --field vid_mode=0xf04 --field display.text_lines=0x19)
