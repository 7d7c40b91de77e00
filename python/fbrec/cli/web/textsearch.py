"""The web player's text search: /api/search?q=QUERY[&r=NAME][&after=ID] answers a page of the
hits of the text catalogue under ROOT (fbrec.textcatalogue, which `fbrec index --text ROOT`
writes), across the recordings listed or in one of them.

    {"hits": [{"id", "recording", "start", "end", "rect", "text", "boxes"}], "count": N,
     "next": ID or null, "problem": null or why there is nothing to search, "stale": [names]}

boxes are the rectangles a page outlines: the words of the line that the query's terms
match, else the whole line. The catalogue is opened for each search, read-only and checked as
every reader checks it; the server never writes it.
"""

from __future__ import absolute_import, division

import re

from fbrec import textcatalogue
from fbrec.cli import textjobs
from fbrec.errors import UsageError

# Hits a page is sent at once; the next page starts after the last one's id.
PAGE_HITS = 200
MAX_QUERY_CHARS = 500
_OPERATORS = frozenset(("AND", "OR", "NOT", "NEAR"))
# The words of a query and of a line, as FTS5's default tokenizer cuts them.
_TOKEN = re.compile(r"(\w+)(\*?)", re.UNICODE)


def terms(query):
    """[(word, prefix)] of the query's terms, lower case; operators left out."""
    return [(word.lower(), bool(star)) for word, star in _TOKEN.findall(query)
            if word not in _OPERATORS]


def boxes(rect, words, wanted):
    """The boxes of the words that a term matches, else [rect]."""
    found = []
    for word in words:
        if not (isinstance(word, list) and len(word) == 5 and
                all(isinstance(v, int) and not isinstance(v, bool) for v in word[:4]) and
                isinstance(word[4], type(u""))):
            continue  # a tampered catalogue's word
        tokens = [t.lower() for t, _ in _TOKEN.findall(word[4])]
        if any(t == term or prefix and t.startswith(term)
               for term, prefix in wanted for t in tokens):
            found.append(word[:4])
    return found or [list(rect)]


def search(root, listed, query, recording=None, after=0):
    """The answer to one search (see the module's notes); listed {name: directory} are the
    recordings the server shows, hits of any other are left out. UsageError for a query that
    cannot be."""
    if not query.strip() or len(query) > MAX_QUERY_CHARS:
        raise UsageError("a query of 1 to %d characters" % MAX_QUERY_CHARS)
    textcatalogue.check_query(query)
    said = []
    stored = textcatalogue.open_catalogue(root, report=said.append)
    if stored is None:
        return _nothing((said[0] if said else "no text catalogue") +
                        "; fbrec index --text reads the recordings' text")
    try:
        wanted = terms(query)
        hits, last, fetched = [], None, 0
        for rowid, name, start, end, rect, text, words in stored.search(
                query, recording=recording, limit=PAGE_HITS, after=after):
            last, fetched = rowid, fetched + 1
            if name in listed:
                hits.append({"id": rowid, "recording": name, "start": start, "end": end,
                             "rect": list(rect), "text": text,
                             "boxes": boxes(rect, words, wanted)})
        # Whether the recording changed since its text was read: its stamp, of one only.
        stale = sorted(textjobs.stale({recording: listed[recording]}, stored)[1]) \
            if recording in listed else []
        return {"hits": hits, "count": stored.count(query) if recording is None else None,
                "next": last if fetched == PAGE_HITS else None, "stale": stale,
                "problem": None}
    except textcatalogue.Damaged as e:
        return _nothing(str(e))
    finally:
        stored.close()


def _nothing(problem):
    # In the catalogue's name, not the server's paths.
    problem = re.sub(r"\S*" + re.escape(textcatalogue.NAME), textcatalogue.NAME, problem)
    return {"hits": [], "count": 0, "next": None, "stale": [], "problem": problem}


