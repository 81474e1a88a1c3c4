// Token routines over a writable command-line copy, and the character class table.
#include "arch/x86/boot/compressed/cmdline_tokens.h"

#include "arch/x86/boot/compressed/boot_string.h"
#include "arch/x86/boot/compressed/number_parse.h"

// One byte of class bits per Latin-1 byte value.
extern "C" const uint8_t char_class_table[256] = {
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x28, 0x28, 0x28, 0x28, 0x28, 0x08, 0x08,  // 0x00
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,  // 0x10
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x20
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x30
    0x10, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0x40
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x50
    0x10, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0x60
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x10, 0x10, 0x10, 0x08,  // 0x70
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x80
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x90
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xa0
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xb0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0xc0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02,  // 0xd0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xe0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xf0
};

// The terminating NUL has no space bit in the class table, so the loop stops there without a
// separate end test.
char *skip_whitespace(const char *text)
{
    while (char_is_space(*text))
        text++;
    return const_cast<char *>(text);
}

char *split_next_token(char *args, char **param, char **value)
{
    bool quoted = false;
    bool in_quotes = false;
    // Stepping over the opening quote here means every index below counts from the byte after it,
    // and white space no longer ends the token until a closing quote is met.
    if (*args == '"') {
        args++;
        quoted = true;
        in_quotes = true;
    }

    unsigned i;
    unsigned split = 0;  // index of the "=", 0 for none: an "=" at index 0 is no split
    // On exit i is the token's end: unquoted white space or the final NUL. An unclosed quote
    // therefore takes the rest of the line into this token.
    for (i = 0; args[i]; i++) {
        if (char_is_space(args[i]) && !in_quotes)
            break;
        if (split == 0 && args[i] == '=')
            split = i;
        if (args[i] == '"')
            in_quotes = !in_quotes;
    }

    *param = args;
    if (split == 0) {
        *value = nullptr;
    } else {
        // Only the first "=" is cut, so "a=b=c" gives the parameter "a" and the value "b=c".
        args[split] = 0;
        *value = args + split + 1;
        if (**value == '"') {
            (*value)++;
            // The closing quote is the token's last byte. For a value of a single quote that byte
            // is also the opening one; *value then already points at the token's end, so the value
            // is empty.
            if (args[i - 1] == '"')
                args[i - 1] = 0;
        }
    }
    // For the input "a=b c" with quotes around the whole token, i is 6 and the quote at index 5 is
    // erased, leaving the value "b c". The test on i keeps a lone opening quote at the end of the
    // line from reading args[-1].
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = 0;

    char *rest = args + i;
    // At the end of the line rest stays on the NUL, so the caller gets an empty string instead of
    // a pointer past the buffer.
    if (*rest) {
        *rest = 0;
        rest++;
    }
    return skip_whitespace(rest);
}

uint64_t parse_size(const char *text, char **end)
{
    char *p;
    uint64_t value = parse_unsigned(text, &p, 0);

    unsigned steps = 0;
    switch (*p) {
    case 'E': case 'e': steps = 6; break;
    case 'P': case 'p': steps = 5; break;
    case 'T': case 't': steps = 4; break;
    case 'G': case 'g': steps = 3; break;
    case 'M': case 'm': steps = 2; break;
    case 'K': case 'k': steps = 1; break;
    default: break;
    }
    // Each step multiplies by 1024: "64M" takes two steps and gives 64 << 20 = 67108864. Bits
    // shifted out of 64 are lost without notice, so "16E" gives 0.
    if (steps) {
        for (unsigned s = 0; s < steps; s++)
            value <<= 10;
        p++;
    }
    if (end)
        *end = p;
    return value;
}

bool option_list_has(const char *list, const char *word)
{
    const size_t len = strlen(word);
    while (*list) {
        // Equal bytes alone would accept a mere prefix, so the item must also end right after
        // them: "no" is not found in "noirq,strict". With len bytes equal, list[len] is at most
        // the list's own NUL.
        if (strncmp(list, word, len) == 0 && (list[len] == 0 || list[len] == ','))
            return true;
        list = strchr(list, ',');
        if (!list)
            break;
        list++;
    }
    return false;
}

int parse_int_item(char **cursor, int *value)
{
    if (!*cursor || !**cursor)
        return 0;

    char *s = *cursor;
    const bool negative = *s == '-';
    if (negative)
        s++;
    char *end;
    const uint64_t magnitude = parse_unsigned(s, &end, 0);
    // Negation is done in unsigned arithmetic, where it wraps: a magnitude of 1 becomes all ones,
    // which the cut to 32 bits turns into -1.
    const uint64_t v = negative ? 0 - magnitude : magnitude;
    if (value)
        *value = static_cast<int>(static_cast<uint32_t>(v));
    *cursor = end;
    // This check comes after the stores, so a lone "-" returns 0 although *cursor has moved past
    // the sign and *value has been written.
    if (end == s)
        return 0;
    if (*end == ',') {
        (*cursor)++;
        return 2;
    }
    if (*end == '-')
        return 3;
    return 1;
}

// With count 8, "1,4-6,9" stores 1, then 4, then 5 and 6 from the range, then 9, so the array
// begins 5, 1, 4, 5, 6, 9. The array needs at least one element even when count is 0, since
// array[0] is written regardless.
char *parse_int_list(const char *text, int count, int *array)
{
    char *s = const_cast<char *>(text);
    int stored = 0;
    while (stored + 1 < count) {
        const int res = parse_int_item(&s, &array[stored + 1]);
        if (res == 0)
            break;
        stored++;
        if (res == 3) {
            // A range low-high: the "-" is still under the cursor.
            s++;
            int high;
            const int high_res = parse_int_item(&s, &high);
            // A range without an upper end, such as "4-", keeps its lower end and stops the list.
            if (high_res == 0)
                break;
            // The low end is already stored, so filling starts one above it. A high end below the
            // low one adds nothing, and a full array drops the rest of the range.
            for (int v = array[stored] + 1; v <= high && stored + 1 < count; v++)
                array[++stored] = v;
            if (high_res != 2)
                break;
        } else if (res == 1) {
            break;
        }
    }
    array[0] = stored;
    return s;
}
