# cmake -DIMAGE=<boot-image file> -P image_size_report.cmake
# Prints how many bytes of the image file are not payload: the headers, the real-mode setup, the
# decompressor and the EFI stub, which every image carries whatever kernel it wraps.
file(SIZE ${IMAGE} file_size)
# payload_length: the 32-bit little-endian boot-header field at offset 0x24c.
file(READ ${IMAGE} length_hex OFFSET 588 LIMIT 4 HEX)
string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" length_hex "${length_hex}")
math(EXPR payload_length "0x${length_hex}")
math(EXPR besides "${file_size} - ${payload_length}")
get_filename_component(name ${IMAGE} NAME)
message("${name}: ${besides} bytes besides the payload (file ${file_size}, payload ${payload_length})")
