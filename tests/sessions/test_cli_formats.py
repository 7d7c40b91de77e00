"""The registry of output formats is the one list: what the README and the help texts say, and
which extra each format needs."""

import os
import re
import subprocess
import sys

from fbrec.cli import encoders

from conftest import ROOT
from tool import environment, fbrec


def marked(name):
    with open(os.path.join(ROOT, "README.md")) as f:
        return re.search(r"<!-- %s -->(.*?)<!-- /%s -->" % (name, name), f.read(), re.S).group(1)


def test_the_readme_lists_the_registry():
    listed = ", ".join("`%s` (%s)" % (f.suffix, f.description) for f in encoders.FORMATS.values())
    assert marked("formats") == "%s; a directory: %s" % (listed, encoders.DIRECTORY.description)
    assert marked("stills") == ", ".join("`%s` (%s)" % (f.suffix, f.description)
                                         for f in encoders.STILLS.values())
    help_text = " ".join(fbrec("export", "--help", check=0).stdout.split())
    for form in encoders.FORMATS.values():
        assert "%s (%s)" % (form.suffix, form.description) in help_text


def test_each_format_names_its_own_extra_when_it_is_missing(tmp_path):
    # GIF, APNG, WebP and PNG directories need Pillow, which is the image extra, not video.
    rec = tmp_path / "rec"
    stream = tmp_path / "s.bin"
    fbrec("serve", "synthetic", "--write", stream, "--frames", "2", check=0)
    fbrec("record", stream, rec, "--size", "640x480", check=0)
    missing = {"video": "av", "image": "PIL"}
    for name in ("x.mp4", "x.gif", "x.png", "x.webp", "frames" + os.sep):
        extra = encoders.format_of(name).extra
        script = ("import sys; sys.modules[%r] = None; from fbrec.cli import main; sys.exit(main())"
                  % missing[extra])
        done = subprocess.run([sys.executable, "-c", script, "export", str(rec), os.path.join(str(tmp_path), name)],
                              env=environment(), capture_output=True, text=True, timeout=60)
        assert done.returncode == 1, done.stderr
        assert 'pip install ".[%s]"' % extra in done.stderr, (name, done.stderr)
