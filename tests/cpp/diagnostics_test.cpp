/*
 * Checks the exact text of hexDump and of the helpers that end the process, by running each in a
 * child and comparing what the pipes collected. The dump tests go through one wrapper that keeps
 * only standard output. The fatal-helper tests also look at the exit status or signal, since those
 * calls must not return to the test program.
 */
#include "child_process.h"
#include "vorn-basic.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::string dump(const std::vector<unsigned char> &bytes, int len, bool_t showAddr = 0)
{
    return runInChild([&] { hexDump(bytes.data(), len, showAddr); }).out;
}

std::vector<unsigned char> counting(int n, int first = 0x41)
{
    // Byte i is first + i, so the default start of 0x41 gives A, B, C and stays printable up to n
    // = 62, which ends at 0x7e.
    std::vector<unsigned char> bytes(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(first + i);
    return bytes;
}

TEST(HexDump, NineteenBytesInOffsetForm)
{
    EXPECT_EQ(dump(counting(19), 19),
              "000: 41 42 43 44 45 46 47 48 - 49 4a 4b 4c 4d 4e 4f 50   ABCDEFGHIJKLMNOP\n"
              "010: 51 52 53                                            QRS\n");
}

TEST(HexDump, FillColumnsKeepTheCharacterColumnInPlace)
{
    // The character column starts at 57 however short the row. For 3 bytes that is 5 for the
    // offset, 9 for the bytes, 15 of fill, 2 where the dash would be, 24 of fill and 2 spaces; ABC
    // then makes 60. The dash shows once 8 bytes are there, and a length of zero or less prints
    // nothing.
    const std::string fill3 = std::string(3, ' ');
    struct Row {
        int len;
        std::string expected;
    } rows[] = {
        {16, "000: 41 42 43 44 45 46 47 48 - 49 4a 4b 4c 4d 4e 4f 50   ABCDEFGHIJKLMNOP\n"},
        {8, "000: 41 42 43 44 45 46 47 48 - " + std::string(8 * 3, ' ') + "  ABCDEFGH\n"},
        {9, "000: 41 42 43 44 45 46 47 48 - 49 " + std::string(7 * 3, ' ') + "  ABCDEFGHI\n"},
        {3, "000: 41 42 43 " + std::string(5 * 3, ' ') + "  " + std::string(8 * 3, ' ') + "  ABC\n"},
        {0, ""},
        {-5, ""},
    };
    const std::vector<unsigned char> bytes = counting(16);
    for (const Row &row : rows)
        EXPECT_EQ(dump(bytes, row.len), row.expected) << row.len;
    EXPECT_EQ(dump(bytes, 3).size(), 61u);  // 60 characters and the newline
}

TEST(HexDump, OnlyAsciiPrintablesShowAsThemselves)
{
    const std::vector<unsigned char> bytes = {0x09, 0x0a, 0x7f, 0x80, 0xa0, 0xff, 0x20, 0x7e};
    const std::string out = dump(bytes, 8);
    // The text starts at column 57: six dots for the control, delete and high bytes, then the
    // space and the tilde.
    EXPECT_EQ(out.substr(57), "...... ~\n");
}

TEST(HexDump, OffsetsGrowPast0x1000AndAddressesStepBy16)
{
    // One byte past 0x1000 forces a last row whose offset needs a fourth digit.
    const std::vector<unsigned char> bytes(0x1001, 'x');
    const std::string out = dump(bytes, 0x1001);
    EXPECT_NE(out.find("\nff0: "), std::string::npos);
    EXPECT_NE(out.find("\n1000: 78 "), std::string::npos);

    const std::string withAddr = dump(bytes, 32, 1);
    char first[64], second[64];
    // A forked child keeps the parent's virtual addresses, so pointers formatted here match those
    // it printed.
    snprintf(first, sizeof first, "%p: ", static_cast<const void *>(bytes.data()));
    snprintf(second, sizeof second, "\n%p: ", static_cast<const void *>(bytes.data() + 16));
    EXPECT_EQ(withAddr.rfind(first, 0), 0u);
    EXPECT_NE(withAddr.find(second), std::string::npos);
}

TEST(FatalHelpers, AssertPrintsAndAborts)
{
    const ChildOutcome outcome = runInChild([] { __my_assert("x > 0", "frame.cpp", "decode", 42); });
    EXPECT_TRUE(outcome.signalled);
    EXPECT_EQ(outcome.signal, SIGABRT);
    // The text must have been written out before the abort, because the flush in runInChild is not
    // reached.
    EXPECT_EQ(outcome.out, "\n\rAssertion failed (frame.cpp:42): decode()\n \"x > 0\"\n\n");
}

TEST(FatalHelpers, PdieReportsTheCallersErrorCode)
{
    const ChildOutcome outcome = runInChild([] {
        errno = ENOENT;
        _pdie("open", "cannot open %s", "rec.out");
    });
    EXPECT_TRUE(outcome.exited);
    // A body that returned would give status 0, so 123 shows that the helper itself ended the
    // process.
    EXPECT_EQ(outcome.exitStatus, 123);
    EXPECT_EQ(outcome.err, "cannot open rec.out: No such file or directory (=2)\n");
}

TEST(FatalHelpers, MessagesAreCutAtTheirBuffers)
{
    const std::string longText(1000, 'm');
    const ChildOutcome pdie = runInChild([&] {
        errno = EACCES;
        _pdie("f", "%s", longText.c_str());
    });
    // Only the formatted message is cut, here to 79 characters; the error text after it stays
    // whole.
    EXPECT_EQ(pdie.err, std::string(79, 'm') + ": Permission denied (=13)\n");
    const ChildOutcome die = runInChild([&] { _die("decode", "%s", longText.c_str()); });
    EXPECT_EQ(die.exitStatus, 123);
    EXPECT_EQ(die.err, "[decode()]: " + std::string(799, 'm') + "\n");
}

} // namespace
