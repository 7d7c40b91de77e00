"""The one exception of the package."""


class FbrecError(Exception):
    """A failure the user can act on; its text is one line that names the file or peer."""


class UsageError(FbrecError):
    """A request that cannot be understood (exit status 2), not a job that failed."""

    status = 2


class Damage(str):
    """A report line about a missing or damaged file that a job passed over: the job went on,
    and what it made may be incomplete. The commands end with their own status for it."""


def os_reason(error):
    """What went wrong, in the system's own words where an OSError (or socket error) has them."""
    return getattr(error, "strerror", None) or error


def os_message(where, error):
    """'WHERE: what went wrong' for an OSError met at `where` (a path, a peer)."""
    return "%s: %s" % (where, os_reason(error))
