"""Reads a valgrind log: prints a count of the errors, and fails on any with a frame in fbext."""

import re
import sys


def error_blocks(text):
    block = []
    for line in text.splitlines():
        body = re.sub(r"^==\d+== ?", "", line)
        if not body.strip():
            if block:
                yield block
            block = []
        else:
            block.append(body)
    if block:
        yield block


def main(path):
    with open(path) as f:
        blocks = [b for b in error_blocks(f.read()) if b and not b[0].startswith(" ")]
    ours = [b for b in blocks if any("fbext" in line for line in b)]
    print(f"memcheck: {len(blocks)} reports, {len(ours)} with a frame in fbext")
    for block in ours:
        print("\n".join(block))
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
