// Token routines over a private, writable copy of the command line: split it into parameters
// and values, read sizes with unit suffixes, test comma-separated option lists.
#pragma once

#include <cstdint>

// Class bits of char_class_table (Latin-1).
inline constexpr uint8_t CHAR_UPPER = 0x01;
inline constexpr uint8_t CHAR_LOWER = 0x02;
inline constexpr uint8_t CHAR_DIGIT = 0x04;
inline constexpr uint8_t CHAR_CONTROL = 0x08;
inline constexpr uint8_t CHAR_PUNCT = 0x10;
inline constexpr uint8_t CHAR_SPACE = 0x20;  // 0x09-0x0d, 0x20, 0xa0
inline constexpr uint8_t CHAR_HEX_LETTER = 0x40;
inline constexpr uint8_t CHAR_HARD_SPACE = 0x80;

extern "C" const uint8_t char_class_table[256];

inline bool char_is_space(char c)
{
    return char_class_table[static_cast<uint8_t>(c)] & CHAR_SPACE;
}

// First byte of text that is not white space (possibly its NUL).
char *skip_whitespace(const char *text);

// Cuts the next token off args (writing NULs into the line): *param gets the parameter, *value
// the value after the first "=" past the token's first byte, or null. Double quotes group white
// space into a token; quotes around a whole token or around a value are dropped. Returns the
// rest of the line, white space skipped.
char *split_next_token(char *args, char **param, char **value);

// A number (base detected as parse_unsigned with base 0) with an optional K/M/G/T/P/E suffix in
// either case; *end (when end is not null) gets the position after number and suffix.
uint64_t parse_size(const char *text, char **end);

// True when word is one of the comma-separated items of list.
bool option_list_has(const char *list, const char *word);

// One optionally negative integer item at *cursor, cut to 32 bits: 0 nothing read, 1 a number,
// 2 a number followed by "," (*cursor moves past it), 3 a number followed by "-" (a range).
int parse_int_item(char **cursor, int *value);

// Fills array[1..count-1] from a list of integers and low-high ranges; array[0] gets how many
// were stored. Returns the position after what was read.
char *parse_int_list(const char *text, int count, int *array);
