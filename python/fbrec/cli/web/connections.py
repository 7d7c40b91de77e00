"""The connections the web player holds: a bounded number, silent ones closed.

A connection that sends nothing, or nothing more after an answer, is closed after
KEEPALIVE_SECONDS (aiohttp's keep-alive timer, which also runs before the first request).
Beyond the cap, a newcomer closes the oldest connection that is between requests, so that
silent connections can never take every descriptor and shut out real pages. An accept that
fails all the same (no descriptor left: a burst of connections is accepted before any is let go)
is said in one line at most every REPORT_SECONDS; the event loop would log it with a traceback
at every retry, a second apart.
"""

from __future__ import absolute_import, division

import resource
import time

KEEPALIVE_SECONDS = 15.0
REPORT_SECONDS = 60.0
MAX_CONNECTIONS = 512
# Descriptors left for what requests open (recording and index files, an export's pipes), and
# for two listen queues' worth of connections: asyncio accepts a queue's worth in one go, and
# may take the next before the connections closed for the first have let go of theirs.
LISTEN_BACKLOG = 128
RESERVED_DESCRIPTORS = 64 + 2 * LISTEN_BACKLOG
_ACCEPT_FAILED = "out of system resource"  # asyncio's words for accept()'s EMFILE and ENFILE


def connection_cap():
    """The connections held at once: MAX_CONNECTIONS, fewer when descriptors are short."""
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if soft == resource.RLIM_INFINITY:
        return MAX_CONNECTIONS
    return max(8, min(MAX_CONNECTIONS, soft - RESERVED_DESCRIPTORS))


class Admission(object):
    """The listening socket's protocol factory around aiohttp's server, and the event loop's
    exception handler."""

    def __init__(self, server, cap, report):
        self.server = server
        self.cap = cap
        self.report = report
        self.reported = None  # when an accept that failed was last said
        self.failed = 0       # accepts failed since

    def __call__(self):
        live = [h for h in self.server.connections if h.transport is not None]
        if len(live) >= self.cap:
            # aiohttp marks a connection whose request (a WebSocket among them) is being
            # answered; the others wait for their next request, or their first.
            idle = [h for h in live if not getattr(h, "_request_in_progress", False)]
            for handler in idle[:len(live) - self.cap + 1]:
                handler.force_close()
        return self.server()

    def exception_handler(self, loop, context):
        if _ACCEPT_FAILED not in context.get("message", ""):
            loop.default_exception_handler(context)
            return
        self.failed += 1
        if self.reported is None or time.time() - self.reported >= REPORT_SECONDS:
            self.report("no descriptor for a new connection, %d times (%s); taking them again "
                        "as descriptors free" % (self.failed, context.get("exception") or "accept"))
            self.reported, self.failed = time.time(), 0
