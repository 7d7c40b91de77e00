// Hex dump of a byte range, 16 bytes a line:
//   000: 41 42 43 44 45 46 47 48 - 49 4a 4b 4c 4d 4e 4f 50   ABCDEFGHIJKLMNOP
// The hex column is always 50 characters wide, so the character column lines up on short lines.
#include "vorn-basic.h"

#include <cctype>
#include <cstdio>

static void printHexColumn(const byte_t *line, int count)
{
    for (int i = 0; i < 16; i++) {
        if (i < count)
            printf("%02x ", line[i]);
        else
            printf("   ");
        if (i == 7)
            printf(i < count ? "- " : "  ");
    }
}

static void printCharColumn(const byte_t *line, int count)
{
    for (int i = 0; i < count; i++) {
        const int c = line[i];
        // isprint() of a locale may accept bytes above 0x7f; the dump shows ASCII only.
        putchar(c < 0x80 && isprint(c) ? c : '.');
    }
}

void hexDump(const void *d, int len, bool_t showAddr)
{
    const byte_t *bytes = static_cast<const byte_t *>(d);
    // 64-bit offsets: the step past the last line must not overflow for a len near INT_MAX.
    for (int64_t i = 0; i < len; i += 16) {
        const int count = len - i < 16 ? static_cast<int>(len - i) : 16;
        if (showAddr)
            printf("%p: ", static_cast<const void *>(bytes + i));
        else
            printf("%03x: ", static_cast<unsigned>(i));
        printHexColumn(bytes + i, count);
        printf("  ");
        printCharColumn(bytes + i, count);
        putchar('\n');
    }
}
