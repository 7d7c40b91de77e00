#include "recfiles.h"

#include "littleendian.h"

#include <cstdio>
#include <cstring>

HeadRecord readHeadRecord(const uint8_t *data)
{
    const uint32_t headfile = readLe32(data), filesnum = readLe32(data + 4), rectime = readLe32(data + 8);
    // A recording of no time has no frames per unit of it.
    return {headfile, filesnum, rectime ? filesnum / rectime : 0};
}

void int2str(int32_t i, char *s) { snprintf(s, 12, "%d", i); }

void removeRawFiles(const char *dirname, uint32_t prehead, uint32_t curhead, int32_t macflag, RemovalResult &result)
{
    char dirname2[kPathBufferBytes] = {};
    const size_t dirLen = strlen(dirname);
    memcpy(dirname2, dirname, dirLen);
    dirname2[dirLen] = macflag == 1 ? '/' : '\\';
    // When no number is tried, the directory and its separator stand for the path.
    memcpy(result.path, dirname2, sizeof dirname2);

    static const char postfix[5] = ".out";
    for (uint32_t count = prehead; count < curhead; count++) {
        char filename[20];
        int2str(static_cast<int32_t>(count), filename);
        snprintf(result.path, sizeof result.path, "%s%s%s", dirname2, filename, postfix);
        remove(result.path);
    }
    result.numbersTried = static_cast<int32_t>(curhead - prehead);
}
