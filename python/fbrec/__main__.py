import sys

if sys.version_info[0] < 3:
    sys.stderr.write("fbrec: the commands need Python 3; on Python %d.%d the library "
                     "(fbrec.recording, fbrec.live, ...) can be imported\n" % sys.version_info[:2])
    sys.exit(1)

try:
    from fbrec.cli import main
    status = main()
except KeyboardInterrupt as e:
    # A Ctrl-C before main put its own handler in place (the interpreter's own start-up, before
    # this file runs, is beyond reach), or a stop signal after main's own handling.
    sys.stderr.write("fbrec: %s\n" % (e if getattr(e, "status", None) else "interrupted"))
    status = getattr(e, "status", 130)
sys.exit(status)
