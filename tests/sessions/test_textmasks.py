"""Masks from the text catalogue (2.7 and 3): the boxes of the words a pattern matches, over
their lines' spans; where the catalogue is looked for; tampered rows give no mask that the
masks' own spelling could not take back."""

from __future__ import absolute_import

import os
import sqlite3

import pytest

import sessionkit
from fbrec import textcatalogue
from fbrec.errors import FbrecError, UsageError
from fbrec.masks import parse
from fbrec.textindex import TextRow
from fbrec.textmasks import PAD_PX, masks_for_text

LINE = "login: alice password: hunter22"
WORDS = [(10, 40, 48, 12, "login:"), (64, 40, 40, 12, "alice"),
         (110, 40, 80, 12, "password:"), (196, 40, 64, 12, "hunter22")]


@pytest.fixture
def rec(tmpdir):
    """A recording in a folder, the folder's catalogue holding one line of it, 2 s to 5 s."""
    directory = str(tmpdir.join("rec"))
    sessionkit.write_timed_recording(directory, 320, 96, sessionkit.text_frames(320, 96, 2),
                                     [0.0, 1.0], 6.0)
    textcatalogue.write_catalogue(str(tmpdir), None, [], {"rec": (
        textcatalogue.stamp(directory), None, 6.0,
        [TextRow(2.0, 5.0, (10, 40, 250, 12), LINE, WORDS)])})
    return directory


def box(word):
    x, y, w, h = word[:4]
    return (x - PAD_PX, y - PAD_PX, w + 2 * PAD_PX, h + 2 * PAD_PX)


@pytest.mark.parametrize("patterns, words", [
    ([r"hunter\d+"], [3]),
    ([r"alice", r"hunter"], [1, 3]),
    ([r"ice pass"], [1, 2]),          # a match across a space takes both words
    ([r"(?i)LOGIN"], [0]),
    ([r"nowhere"], [])])
def test_the_words_a_pattern_matches_are_masked_over_their_span(rec, patterns, words):
    found = masks_for_text(rec, patterns)
    assert [(m.x, m.y, m.w, m.h) for m in found] == [box(WORDS[i]) for i in words]
    assert all((m.start, m.end) == (2.0, 5.0) for m in found)


def test_a_line_still_shown_at_the_end_holds_on_past_it(rec, tmpdir):
    spoil = sqlite3.connect(textcatalogue.catalogue_path(str(tmpdir)))
    spoil.execute("UPDATE lines SET end = 6.0")
    spoil.commit()
    spoil.close()
    found, = masks_for_text(rec, ["alice"])
    assert (found.start, found.end) == (2.0, None) and found.holds(6.0)


def test_a_bad_pattern_and_a_missing_catalogue_say_what_to_do(rec, tmpdir):
    with pytest.raises(UsageError) as raised:
        masks_for_text(rec, ["a[b"])
    assert "not a regular expression" in str(raised.value)
    os.remove(textcatalogue.catalogue_path(str(tmpdir)))
    with pytest.raises(FbrecError) as raised:
        masks_for_text(rec, ["alice"])
    assert "fbrec index --text" in str(raised.value)


@pytest.mark.parametrize("change", [
    "x = -5", "w = 0", "x = 70000", "start = 7.0, end = 3.0", "end = 1e300",
    "words = '[[1, 2]]'", "words = '[[196, 40, 64, 12, 7]]'"])
def test_tampered_rows_give_only_masks_the_spelling_takes_back(rec, tmpdir, change):
    spoil = sqlite3.connect(textcatalogue.catalogue_path(str(tmpdir)))
    spoil.execute("UPDATE lines SET " + change)
    spoil.commit()
    spoil.close()
    notes = []
    for mask in masks_for_text(rec, [r"hunter\d+"], notes.append):
        assert parse(str(mask)) == mask
        assert mask.w > 0 and mask.h > 0 and (mask.end is None or mask.start < mask.end)
