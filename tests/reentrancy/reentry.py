"""Python code that runs in the middle of a module call: garbage cycles whose collection calls
back into the module, and argument objects whose conversion does. Runs on Python 2.7 and 3."""

import gc
import weakref

# How a collected cycle runs its action: the callback of a weak reference to one of its objects,
# or the __del__ of an object that only the cycle holds. (Python 2.7 never collects a cycle
# whose own members have __del__, so the finalizer hangs off the cycle instead.)
HOW = ("weakref", "del")

_awaiting = set()  # weak references whose callbacks have not run yet


class _Node(object):
    pass


class _Finalized(object):
    def __init__(self, action):
        self.action = action

    def __del__(self):
        self.action()


def arm(action, how):
    """Leaves one unreachable cycle that runs action() when the collector frees it."""
    node = _Node()
    node.cycle = node
    if how == "del":
        node.payload = _Finalized(action)
    else:
        def fired(ref):
            _awaiting.discard(ref)
            action()
        _awaiting.add(weakref.ref(node, fired))


def collect_after(allocations):
    """Makes the next collection start after about `allocations` more container allocations.
    Gives what must be held until then: a tuple of two taken from the interpreter's free list
    counts for no collection, so it holds more than the list keeps, and the next ones are new.
    Nothing from here on may free such a tuple (max() would: its arguments travel as one)."""
    held = [(n, None) for n in range(2500)]
    gc.set_threshold(gc.get_count()[0] + allocations or 1)
    return held


class CollectionPoint(object):
    """Within the block, arm() leaves a cycle that the collector frees after about
    `allocations` more container allocations: sweeping the number moves the collection, and
    the action it runs, across the call under test."""

    def __init__(self, allocations):
        self.allocations = allocations

    def __enter__(self):
        self.saved = gc.get_threshold()
        gc.collect()
        gc.set_threshold(1 << 30)  # no collection until arm() says when
        return self

    def arm(self, action, how):
        arm(action, how)
        self.held = collect_after(self.allocations)

    def __exit__(self, *exc):
        self.held = None
        gc.set_threshold(*self.saved)
        gc.collect()
        return False


class Phase(object):
    """Where the program is: "setup" until `enter` runs, "call" until `leave`. Plain attribute
    writes of interned strings, so marking a phase never allocates a container."""

    def __init__(self):
        self.now = "setup"

    def enter(self):
        self.now = "call"

    def leave(self):
        self.now = "after"


class ConvertingInt(object):
    """An integer argument whose conversion (__index__ on Python 3, __int__ on 2.7) first runs
    `action`, so that Python code runs while the module's parser is busy with the call."""

    def __init__(self, value, action):
        self.value = value
        self.action = action

    def __index__(self):
        self.action()
        return self.value

    __int__ = __index__

    def __repr__(self):
        return "<%r after Python code>" % (self.value,)
