"""The command layer (Python 3): the `fbrec` command, one argparse parser, one module
fbrec/cli/cmd_NAME.py per subcommand, each a thin face over the library's verbs. Beside them:
console (reporting, every kind of argument), progress, extras (the optional dependencies),
sources (frame sources that need them), tilecoder (the numpy twin of the library's Encoder),
fit (--fit), encoders (the output formats), export, viewer and its seekbar.

Each module has add_parser(subparsers), which adds its subparser and sets `run` to the
function that does the job: run(args) returns the exit status (0 done, 1 failed); a
UsageError gives 2, as argparse does. A job done that passed over a missing or damaged file
(it reported a fbrec.errors.Damage line through console.note) ends with PASSED_OVER_STATUS.
SIGINT and SIGTERM raise Stopped wherever the command is; a command that must finish a step
first (record, serve) catches the signal itself and raises Stopped once it has.
"""

from __future__ import absolute_import, print_function

import argparse
import errno
import importlib
import os
import re
import signal
import sys

from fbrec import __version__
from fbrec.errors import FbrecError, os_message

COMMANDS = ("serve", "record", "info", "verify", "mark", "cut", "cat", "pack", "unpack",
            "snapshot", "export", "contact-sheet", "index", "view", "web", "search")
# Exit statuses: done; failed, nothing made; a usage error; done, but missing or damaged files
# were passed over, so what was made may lack their part.
DONE_STATUS, FAILED_STATUS, USAGE_STATUS, PASSED_OVER_STATUS = 0, 1, 2, 3
# The status of a command whose reader went away (fbrec info ... | head), as for a program that
# the broken pipe's signal ended: 128 + SIGPIPE.
BROKEN_PIPE_STATUS = 141
# The status of a command that a signal stopped, the same in every command: 128 + the signal's
# number, as a shell reports a program the signal ended. record and serve close what they write
# first and an export removes its temporary output, but a stop is not "done": a script can tell
# it from a source that ended by itself, or from a failure.
STOP_STATUSES = {signal.SIGINT: 130, signal.SIGTERM: 143}
# The thread pools of the numeric libraries under numpy, read once when they load. Left to
# themselves they start a thread per core that spins after each call, although the commands
# use numpy for copies and never for linear algebra: on 15 cores that was most of a short
# export's CPU time. One thread each, unless the user's environment says otherwise.
POOL_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS",
                  "BLIS_NUM_THREADS", "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS")


class Stopped(KeyboardInterrupt):
    """A stop signal arrived; a KeyboardInterrupt, so that no `except Exception` swallows it."""

    def __init__(self, signum):
        KeyboardInterrupt.__init__(self, signum)
        self.signum = signum
        self.status = STOP_STATUSES[signum]

    def __str__(self):
        return "stopped by %s" % signal.Signals(self.signum).name


def raise_stopped(signum, frame):
    ignore_later_stops()
    raise Stopped(signum)


def _later_stop(signum, frame):
    pass


def ignore_later_stops():
    """After the first stop signal the others change nothing, until the process ends: the
    stop's own closing (a recording's head file, an export's temporary file, the last line and
    the flush at exit) runs to its end, and the status is the first signal's."""
    # A handler that does nothing rather than SIG_IGN: a signal that arrived before the switch
    # but is not yet handled would otherwise surface as OSError "Signal N ignored due to race
    # condition" from whatever Python code runs next.
    for s in STOP_STATUSES:
        signal.signal(s, _later_stop)


def _ignore_stops_to_the_end():
    """Where a stop came, the stop signals are ignored from here to the process's end: the
    interpreter's finalization puts a Python handler back to the default one, under which a
    later signal would kill the process past its status. signal.signal first runs the handlers
    of signals already caught, and raises OSError for one caught in the switch to SIG_IGN: the
    switch is done again, and no signal is caught once it is done."""
    while True:
        try:
            for s in STOP_STATUSES:
                signal.signal(s, signal.SIG_IGN)
            signal.signal(signal.SIGINT, signal.SIG_IGN)  # its check of the caught ones
            return
        except OSError:
            continue


def restore_stop_handlers(old, ours):
    """Puts back the handlers `old` of STOP_STATUSES' signals where `ours` is still the one:
    where a stop signal came, the later ones stay ignored."""
    for s, handler in zip(STOP_STATUSES, old):
        if signal.getsignal(s) is ours:
            signal.signal(s, handler)


class _Parser(argparse.ArgumentParser):
    """argparse's parser, its usage errors one line (the usage itself is in --help)."""

    def error(self, message):
        self.exit(USAGE_STATUS, "%s: %s (see %s --help)\n" % (self.prog, message, self.prog))

    def subcommand(self, name):
        """The parser of subcommand `name`."""
        return self.commands.choices[name]


# Options whose value may start with a minus sign and a digit.
SIGNED_VALUE_OPTIONS = ("--region",)


def _negative_values(argv):
    """argv with `--region -5,0,9,9` joined as `--region=-5,0,9,9`: argparse takes a word that
    starts with '-' for an option unless it is a plain negative number, and would say that
    --region lacks its value instead of what is wrong with it."""
    out = []
    for i, word in enumerate(argv):
        if word == "--":
            return out + list(argv[i:])
        if out and out[-1] in SIGNED_VALUE_OPTIONS and re.match(r"-\d", word):
            out[-1] += "=" + word
        else:
            out.append(word)
    return out


def build_parser():
    parser = _Parser(
        prog="fbrec",
        description="Record a screen or a live session, see what a recording holds, and watch, "
                    "export and share it: in a window, in a browser, as a video, an animation or "
                    "a picture.")
    parser.add_argument("--version", action="version", version="fbrec " + __version__)
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND")
    subparsers.required = True
    parser.commands = subparsers
    for name in COMMANDS:
        importlib.import_module("fbrec.cli.cmd_" + name.replace("-", "_")).add_parser(subparsers)
    return parser


def limit_pools():
    """Sets each of POOL_VARIABLES the user left unset to 1; it takes effect only before numpy
    is first imported, and reaches the fbrec processes a command starts."""
    for name in POOL_VARIABLES:
        os.environ.setdefault(name, "1")


def main(argv=None):
    # First of all, so that a signal while the commands load stops as one in a command does.
    # While they load the handler only notes it: imports run the collector's callbacks, which
    # would swallow an exception raised in them, and the stop with it.
    loading = []

    def noting(signum, frame):
        loading.append(signum)
    old = [signal.signal(s, noting) for s in STOP_STATUSES]
    try:
        limit_pools()
        parser = build_parser()
        args, extra = parser.parse_known_args(
            _negative_values(sys.argv[1:] if argv is None else argv))
        for s in STOP_STATUSES:
            signal.signal(s, raise_stopped)
        if loading:
            ignore_later_stops()
            stopped = Stopped(loading[0])
            print("fbrec: %s" % stopped, file=sys.stderr)
            return stopped.status
        if extra:
            # What the subcommand's parser left over: its usage error, which names its --help.
            parser.subcommand(args.command).error("unrecognized arguments: %s" % " ".join(extra))
        status = _run(args)
        sys.stdout.flush()
        return status
    except EnvironmentError as e:
        if e.errno != errno.EPIPE:
            raise
        # Whatever is still buffered for the pipe must not fail again at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return BROKEN_PIPE_STATUS
    finally:
        restore_stop_handlers(old, raise_stopped)
        restore_stop_handlers(old, noting)
        if any(signal.getsignal(s) is _later_stop for s in STOP_STATUSES):
            _ignore_stops_to_the_end()


def _run(args):
    from fbrec.cli import console
    del console.PASSED_OVER[:]  # a process may run more than one command
    try:
        status = args.run(args)
        return PASSED_OVER_STATUS if status == DONE_STATUS and console.PASSED_OVER else status
    except FbrecError as e:
        print("fbrec %s: %s" % (args.command, e), file=sys.stderr)
        return getattr(e, "status", 1)
    except EnvironmentError as e:
        if e.errno == errno.EPIPE:
            raise
        # What the system refused (permissions, a vanished file): its own words and the name.
        where = e.filename if e.filename is not None else "error"
        print("fbrec %s: %s" % (args.command, os_message(where, e)), file=sys.stderr)
        return 1
    except Stopped as e:
        print("fbrec %s: %s" % (args.command, e), file=sys.stderr)
        return e.status
    except KeyboardInterrupt:
        print("fbrec %s: interrupted" % args.command, file=sys.stderr)
        return STOP_STATUSES[signal.SIGINT]
