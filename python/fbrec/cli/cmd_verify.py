"""fbrec verify REC: whether a recording is as its writer left it (fbrec.digests)."""

from __future__ import absolute_import, division, print_function

import json

from fbrec import digests, layout
from fbrec.cli import FAILED_STATUS, PASSED_OVER_STATUS
from fbrec.errors import FbrecError, UsageError
from fbrec.marks import shown_text

# A recording whose files all match but that has no close record: still being recorded, its
# writer killed, or its tail taken away; no reader can tell the last from the others.
OPEN_STATUS = 4


def add_parser(subparsers):
    p = subparsers.add_parser(
        "verify", help="check a recording against its digests (and its signature)",
        description="Checks every data file of the recording REC, its times, head and marks "
                    "files against the digests its writer chained as it recorded, and names "
                    "the first file that does not match. Says whether the recording was "
                    "closed by its writer: one whose tail was taken away reads as one whose "
                    "writer was killed, not closed. Exit status 0: everything matches and the "
                    "recording was closed (and, with --key, signed by that key); 3: something "
                    "does not match; %d: everything present matches, but the recording was not "
                    "closed; 1: no digests to check (made before fbrec kept them, or by another "
                    "writer), or the check could not be made." % OPEN_STATUS)
    p.add_argument("directory", metavar="REC", nargs="?")
    p.add_argument("--json", action="store_true", help="one JSON object on stdout")
    p.add_argument("--key", metavar="PUB",
                   help="require the recording to be signed (record --sign) by the key whose "
                        "public half is in PUB (PEM, or the private key file)")
    p.add_argument("--make-key", metavar="KEYFILE",
                   help="make a new signing key: KEYFILE (private, mode 0600) and KEYFILE.pub, "
                        "never over a file; no REC then")
    p.set_defaults(run=run)


def run(args):
    from fbrec.cli import signing
    if args.make_key:
        if args.directory or args.key:
            raise UsageError("--make-key makes a key; it takes no REC nor --key")
        public = signing.make_key(args.make_key)
        print("%s: new signing key; its public key %s.pub (fingerprint %s)"
              % (args.make_key, args.make_key, digests.fingerprint(public)))
        return 0
    if not args.directory:
        raise UsageError("needs the recording REC (or --make-key KEYFILE)")
    if not layout.is_recording(args.directory):
        raise FbrecError("%s: not a recording (no head file)" % args.directory)
    public = signing.load_public(args.key) if args.key else None
    found = digests.verify(args.directory)
    signature = _signature(found, public, signing)
    report = found.as_dict()
    report["signature"] = signature
    if args.key and signature != "valid, by the key given":
        report["problems"].append({"file": "signature", "problem": signature})
        report["status"] = "mismatch"
    report["directory"] = args.directory
    print(json.dumps(report, sort_keys=True) if args.json else _text(report))
    return {"verified": 0, "open": OPEN_STATUS, "none": FAILED_STATUS}.get(report["status"],
                                                                           PASSED_OVER_STATUS)


def _signature(found, public, signing):
    """What the signature record says, checked against public (the --key) when given."""
    if found.signature is None:
        if not found.closed:
            return "none (not closed, so not signed)"
        return "none (not signed)"
    key, signature = found.signature
    if public is not None and key != public:
        return "made with another key (%s), not the one given (%s)" % (
            digests.fingerprint(key), digests.fingerprint(public))
    try:
        good = signing.valid(key, signature, digests.SIGNED_PREFIX + found.seal)
    except FbrecError as e:
        return "not checked (%s)" % e
    if not good:
        return "does not match the seal"
    return "valid, by the key given" if public is not None else \
        "valid, by key %s (give --key to require it)" % digests.fingerprint(key)


def summary(report):
    """One line about the digests: what `info` shows too."""
    status = report["status"]
    if status == "none":
        return "no digests (made before fbrec kept them, or by another writer)"
    span = _counted(report["files"], "file")
    if report["kept"] and report["first"]:
        span += " from %s on (--keep removed those before)" % layout.data_name(report["first"])
    span += " matches" if report["files"] == 1 else " match"
    later = ", %s put after the close (sealed on their own)" % \
        _counted(report["later_markers"], "marks record") if report["later_markers"] else ""
    if status == "mismatch":
        first = report["problems"][0] if report["problems"] else {"file": "?", "problem": "?"}
        return "DO NOT MATCH: %s: %s (%s; %s)" % (
            first["file"], shown_text(first["problem"]),
            _counted(len(report["problems"]) + report["more_problems"], "problem"),
            "closed" if report["closed"] else "not closed")
    if status == "open":
        return "%s; NOT CLOSED (%s)%s" % (
            span, "being recorded" if report["being_recorded"] else
            "its writer stopped before closing it, or its tail was taken away", later)
    return "%s; closed%s" % (span, later)


def _counted(n, thing):
    return "%d %s%s" % (n, thing, "" if n == 1 else "s")


def _text(report):
    lines = ["%s: %s" % (report["directory"], summary(report)),
             "signature: %s" % report["signature"]]
    lines += ["  %s: %s" % (p["file"], shown_text(p["problem"])) for p in report["problems"]]
    if report["more_problems"]:
        lines.append("  ... %d problems more" % report["more_problems"])
    return "\n".join(lines)
