"""fbrec unpack REC: a recording's data files back in the bare layout, byte for byte."""

from __future__ import absolute_import, division, print_function

from fbrec.cli.cmd_pack import add_conversion_parser


def add_parser(subparsers):
    add_conversion_parser(
        subparsers, "unpack", False,
        help="turn a recording's compressed data files back into the bare layout",
        description="Rewrites each compressed data file of REC as the bare layout's N.out "
                    "(the 16-byte chunk header, then the stream), exactly the file that was "
                    "packed, for tools that read only that layout. Each file is replaced by a "
                    "whole one; a damaged file is named and left as it is; it refuses while a "
                    "writer records into REC.")
