"""The module keeps one frame store and one decoder state per process: whoever decodes owns
them. Two threads decoding at once would each play into the other's picture and read back
pictures that are silently wrong, so the store is held by one thread at a time and a second
thread is refused with FbrecError rather than made to wait: a reader cannot know when the other
is done (a Timeline keeps its position between calls), and waiting would still lose its state.

A thread holds the store while any object that claimed it there (a Player, a Writer, and so a
Timeline through its player) is alive; when they are gone, or their thread has ended, another
thread may claim it. A holder handed to another thread (a Writer fed by a thread of its own)
takes the store along. One thread may interleave several readers (the web player's worker does,
forgetting a timeline's position when it switches); that is its own business.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import

import threading
import weakref

from fbrec.errors import FbrecError

_lock = threading.Lock()
_owner = None                # the threading.Thread holding the store
_holders = weakref.WeakSet()  # what holds it there


def claim(holder=None, what="recordings"):
    """Takes the store for the calling thread on behalf of holder (kept only weakly); with no
    holder, only checks that no other thread holds it. FbrecError when another thread does."""
    global _owner, _holders
    here = threading.current_thread()
    with _lock:
        if holder is not None and holder in _holders:
            _owner = here  # handed on to this thread: still one reader, one thread at a time
            return
        if _owner is not here and _owner is not None and _owner.is_alive() and len(_holders):
            raise FbrecError(
                "cannot read %s in thread %r: the module's one frame store is in use by thread "
                "%r of this process; decode in one thread, or in separate processes"
                % (what, here.name, _owner.name))
        if _owner is not here:
            _owner, _holders = here, weakref.WeakSet()
        if holder is not None:
            _holders.add(holder)


def release(holder):
    """holder is done with the store (a closed Writer)."""
    with _lock:
        _holders.discard(holder)
