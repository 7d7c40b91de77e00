// The recording's housekeeping: its head record and the numbered raw data files ("N.out").
#pragma once

#include <cstdint>

constexpr int32_t kHeadRecordBytes = 12;
constexpr int32_t kPathBufferBytes = 200;

struct HeadRecord {
    uint32_t headfile;
    uint32_t filesnum;
    uint32_t moviefr;  // filesnum / rectime, rounded down; 0 for a rectime of 0
};

// Three little-endian unsigned 32-bit words: head file number, number of files, recording time.
// Bytes after the first 12 are ignored; the caller passes at least 12.
HeadRecord readHeadRecord(const uint8_t *data);

// Writes i in decimal ("%d") and a terminating zero into s, which holds at least 12 bytes.
void int2str(int32_t i, char *s);

// Longest directory name whose paths fit the 200-byte buffers: the name, a separator, up to 11
// characters of number, ".out" and the terminating zero.
constexpr int32_t kMaxDirectoryBytes = kPathBufferBytes - 1 - 11 - 4 - 1;

struct RemovalResult {
    char path[kPathBufferBytes];  // the last path built, or the directory and separator alone
    int32_t numbersTried;         // curhead - prehead, unsigned arithmetic handed over as signed
};

// Removes dirname/N.out (a backslash instead of the slash unless macflag is 1) for N counted
// unsigned from prehead while below curhead; a removal that fails is passed over. dirname is a
// zero-terminated name of at most kMaxDirectoryBytes bytes.
void removeRawFiles(const char *dirname, uint32_t prehead, uint32_t curhead, int32_t macflag, RemovalResult &result);
