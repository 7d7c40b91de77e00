"""The text catalogue file (2.7 and 3): recordings kept from the old file or read afresh,
values of the wrong types never carried over, queries FTS5 cannot parse told from damage."""

from __future__ import absolute_import

import os
import sqlite3

import pytest

from fbrec import textcatalogue
from fbrec.errors import UsageError
from fbrec.textindex import TextRow


def _rows(*texts):
    return [TextRow(float(i), float(i + 1), (0, 16 * i, 80, 12), text, [(0, 16 * i, 80, 12, text)])
            for i, text in enumerate(texts)]


def _names(stored, query):
    return sorted((hit[1], hit[5]) for hit in stored.search(query))


def test_kept_recordings_come_from_the_old_file_and_fresh_ones_replace_theirs(tmpdir):
    root = str(tmpdir)
    textcatalogue.write_catalogue(root, None, [], {
        "a": ("stamp a", 1e9, 2.0, _rows("copper kettle", "green door")),
        "b": ("stamp b", None, 2.0, _rows("copper wire"))})
    stored = textcatalogue.open_catalogue(root, thorough=True)
    # A tampered value in a kept recording is dropped on the way, not copied.
    stored.close()
    spoil = sqlite3.connect(os.path.join(root, textcatalogue.NAME))
    spoil.execute("UPDATE lines SET x = 'left' WHERE text = 'green door'")
    spoil.commit()
    spoil.close()
    stored = textcatalogue.open_catalogue(root, thorough=True)
    textcatalogue.write_catalogue(root, stored, ["a"], {"b": ("stamp b2", None, 3.0,
                                                              _rows("silver spoon"))})
    stored.close()
    stored = textcatalogue.open_catalogue(root, thorough=True)
    try:
        assert stored.recordings == {"a": ("stamp a", 1e9, 2.0), "b": ("stamp b2", None, 3.0)}
        assert _names(stored, "copper") == [("a", "copper kettle")]
        assert _names(stored, "silver OR door") == [("b", "silver spoon")]
        assert stored.connection.execute("SELECT text FROM lines WHERE recording = 'a'"
                                         ).fetchall() == [("copper kettle",)]
        assert _names(stored, "cop*") == [("a", "copper kettle")]
    finally:
        stored.close()


@pytest.mark.parametrize("query", ['"open', "NOT", "a NEAR(", "(b"])
def test_a_query_fts5_cannot_parse_is_a_usage_error(query):
    with pytest.raises(UsageError) as caught:
        textcatalogue.check_query(query)
    assert "\n" not in str(caught.value)
