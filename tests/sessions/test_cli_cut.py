"""fbrec cut and cat as a user runs them: markers, info's table, refusals, --force."""

import json
import os
import random
import re

import pytest

import sessionkit
from fbrec.recording import Reader
from test_cut import H, W, padded, record, same
from tool import fbrec


def test_info_of_a_join_lists_its_parts_and_checks(tmpdir):
    source, a, b, joined = (str(tmpdir.join(n)) for n in ("rec", "a", "b", "joined"))
    record(source, 512)
    fbrec("cut", source, a, "--from", 1.2, "--to", 5.1, check=0)
    fbrec("cut", source, b, "--from", 5.1, "--to", 10.7, check=0)
    fbrec("cat", a, b, joined, "--gap", 1, check=0)
    for directory in (a, b, joined):
        assert re.search(r"^chain +ok$", fbrec("info", directory, check=0).stdout, re.M)
    table = fbrec("info", joined, check=0).stdout
    assert re.search(r"^segments +2 joined: 0\.000 s a \(started 2023-11-14T22:13:21\.200Z UTC\); "
                     r"4\.900 s b \(started 2023-11-14T22:13:25\.100Z UTC\)$", table, re.M), table
    assert json.loads(fbrec("info", "--json", joined, check=0).stdout)["duration"] == 10.5


def test_markers_in_the_stretch_come_along_shifted(tmpdir):
    source, out = str(tmpdir.join("rec")), str(tmpdir.join("cut"))
    record(source, 512)
    for at, text in ((1.0, "before"), (4.5, "broke here"), (8.0, "at the end"), (9.5, "after")):
        fbrec("mark", source, "--at", at, text, check=0)
    fbrec("cut", source, out, "--from", 3, "--to", 8, check=0)
    markers = json.loads(fbrec("info", "--json", out, check=0).stdout)["markers"]
    assert [(round(m["at"], 6), m["text"]) for m in markers] == [(1.5, "broke here"),
                                                                  (5.0, "at the end")]


def _link(tmpdir):
    target = tmpdir.mkdir("elsewhere")
    os.symlink(str(target), str(tmpdir.join("link")))
    return str(tmpdir.join("link"))


@pytest.mark.parametrize("args, message", [
    (("cut", "{rec}", "{out}", "--from", 3, "--to", 99), "--to 99 is past the end of the recording (17.25 s)"),
    (("cut", "{rec}", "{out}", "--from", 5, "--to", 5), "--to 5 is not after --from 5"),
    (("cut", "{rec}", "{rec}/inner", "--from", 1, "--to", 2), "lies in or holds the recording"),
    (("cut", "{rec}", "{rec}", "--from", 1, "--to", 2, "--force"), "lies in or holds the recording"),
    (("cut", "{rec}", "{link}", "--from", 1, "--to", 2, "--force"), "a symbolic link"),
    (("cut", "{rec}", "{other}", "--from", 1, "--to", 2), "already a recording (--force replaces it)"),
    (("cat", "{rec}", "{other}", "{small}", "{out}"), "{rec} is 96x64, {small} is 64x48"),
    (("cat", "{out}"), "needs the recordings to join and OUT"),
    (("cut", "{bare}", "{out}", "--from", 1, "--to", 2), "has no usable times file (none), so no clock to cut on"),
    (("cat", "{rec}", "{bare}", "{out}"), "{bare}: has no usable times file"),
])
def test_refusals_name_the_reason_and_write_nothing(tmpdir, args, message):
    names = {n: str(tmpdir.join(n)) for n in ("rec", "out", "other", "small", "bare")}
    sessionkit.write_bare_recording(names["bare"], W, H, padded(random.Random(1), W, H, 4), 512, 5)
    record(names["rec"], 512)
    record(names["other"], 512, seed=9)
    record(names["small"], 512, size=(64, 48))
    names["link"] = _link(tmpdir)
    before = sorted(os.listdir(names["rec"])), sorted(os.listdir(names["other"]))
    done = fbrec(*[str(a).format(**names) for a in args])
    assert done.returncode in (1, 2), done
    assert message.format(**names) in done.stderr, done.stderr
    assert len(done.stderr.strip().splitlines()) == 1, done.stderr
    assert not os.path.exists(names["out"]) and not os.listdir(str(tmpdir.join("elsewhere")))
    assert (sorted(os.listdir(names["rec"])), sorted(os.listdir(names["other"]))) == before


def test_force_replaces_an_earlier_cut(tmpdir):
    source, out = str(tmpdir.join("rec")), str(tmpdir.join("cut"))
    record(source, 512)
    fbrec("cut", source, out, "--from", 1, "--to", 9, check=0)
    fbrec("cut", source, out, "--from", 2, "--to", 4, "--force", check=0)
    assert abs(Reader(out).end_seconds - 2.0) < 1e-6
    same(source, out, 2.0, 2.0)


def test_cut_takes_its_masks_from_the_command_line_and_a_mask_file(tmpdir):
    # Both kinds reach the cut, on REC's clock: a snapshot of OUT, given no mask, is black there.
    from fbrec.masks import parse
    from test_cut import pictures, rgb
    from test_cut_masks import black_where, on_the_cut
    source, out, listed = (str(tmpdir.join(n)) for n in ("rec", "cut", "masks.txt"))
    record(source, 512)
    with open(listed, "w") as f:
        f.write("# the password field\n48,16,40,20@4-6\n")
    fbrec("cut", source, out, "--from", 3, "--to", 8, "--mask", "0,0,20,20",
          "--mask-file", listed, check=0)
    assert re.search(r"^chain +ok$", fbrec("info", out, check=0).stdout, re.M)
    masks = on_the_cut([parse("0,0,20,20"), parse("48,16,40,20@4-6")], 3)
    times = [0.5, 1.0, 1.5, 2.5, 3.0, 4.5]
    for t, want, have in zip(times, pictures(source, [3 + t for t in times]), pictures(out, times)):
        assert rgb(have) == rgb(black_where(want, masks, t, W)), t
