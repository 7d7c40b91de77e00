import sys

if sys.version_info[0] < 3:
    sys.stderr.write("fbrec: the commands need Python 3; on Python %d.%d the library "
                     "(fbrec.recording, fbrec.live, ...) can be imported\n" % sys.version_info[:2])
    sys.exit(1)

from fbrec.cli import main  # noqa: E402

sys.exit(main())
