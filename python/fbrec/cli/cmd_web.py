"""fbrec web ROOT: recordings, or a live source, watched in a browser."""

from __future__ import absolute_import, print_function

import ipaddress
import secrets

from fbrec.cli import console, sources
from fbrec.cli.extras import need
from fbrec.errors import UsageError


def add_parser(subparsers):
    p = subparsers.add_parser(
        "web", help="watch recordings or a live source in a browser",
        description="Serves a web player: ROOT is a recording, a folder of recordings (listed "
                    "at /, each played at /play/NAME?t=SECONDS), or a live source tcp://host:port "
                    "that every browser watches over one connection. Prints the address it "
                    "serves on. Reads only: nothing under ROOT is written, nothing outside it "
                    "is reachable. An address other than loopback needs --token (one is made "
                    "and printed when none is given); every request must then carry it.")
    p.add_argument("root", metavar="ROOT", help="a recording, a folder of them, or tcp://host:port")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=console.port, default=0, help="port (default: any free one)")
    p.add_argument("--token", help="the secret every request must carry (?token= once, then a cookie)")
    p.add_argument("--max-watchers", type=console.count, default=16, metavar="N",
                   help="browsers watching at once (default 16)")
    console.add_idle_option(p)
    console.add_mask_options(p)
    console.add_plain_stream_option(p)
    p.set_defaults(run=run)


def is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False  # a name may resolve anywhere


def token_for(host, token):
    """(token, made): the token requests must carry, None on loopback without one; a bind
    elsewhere without one gets a fresh one, made=True."""
    if token is not None:
        if not token.strip() or len(token) < 8:
            raise UsageError("--token: at least 8 characters")
        return token, False
    if is_loopback(host):
        return None, False
    return secrets.token_urlsafe(24), True


def run(args):
    need("aiohttp", "web")
    # --mask-text is each recording's own: the server reads its catalogue as it shows it.
    masks = console.masks_of(args, text=False)
    if args.mask_text and sources.kind_of(args.root) == sources.LIVE:
        raise UsageError("--mask-text: a live source has no text index; give a recording")
    if args.max_watchers < 1:
        raise UsageError("--max-watchers: at least 1")
    token, made = token_for(args.host, args.token)
    if made:
        console.note("%s is not a loopback address: every request must carry the token printed "
                     "in the address below" % args.host)
    from fbrec.cli.web import server
    server.serve(args.root, args.host, args.port, token, made, args.max_watchers, args.idle,
                 masks, args.mask_text, args.compressed)
    return 0
