"""The one exception of the package."""


class FbrecError(Exception):
    """A failure the user can act on; its text is one line that names the file or peer."""
