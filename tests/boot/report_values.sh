# Sourced by the boot test runners: the value a --field names, as the demo kernel's report
# prints it, for the forms that stand for something the emulator was given.
#
#   @size:FILE          FILE's size (hexadecimal)
#   @crc32:FILE         FILE's CRC-32 (hexadecimal)
#   @sha256:FILE        FILE's SHA-256 (64 hexadecimal digits)
#   @sha256-utf16:TEXT  SHA-256 of TEXT in UTF-16LE with its terminating NUL: load options as
#                       the firmware holds them
# Any other value stands for itself.

# file_crc32 FILE: the CRC-32 as the report prints it. gzip's trailer carries the CRC-32 of its
# input, little-endian.
file_crc32() {
    printf '0x%x' "0x$(gzip -c < "$1" | tail -c8 | head -c4 | od -An -tx4 | tr -d ' \n')"
}

report_value() {
    case "$1" in
        @size:*) printf '0x%x' "$(stat -c %s "${1#@size:}")" ;;
        @crc32:*) file_crc32 "${1#@crc32:}" ;;
        @sha256:*) sha256sum < "${1#@sha256:}" | cut -d' ' -f1 ;;
        @sha256-utf16:*) { printf '%s' "${1#@sha256-utf16:}" | iconv -f UTF-8 -t UTF-16LE;
                           printf '\0\0'; } | sha256sum | cut -d' ' -f1 ;;
        *) printf '%s' "$1" ;;
    esac
}
