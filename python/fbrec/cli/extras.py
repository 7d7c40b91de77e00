"""The one way the command layer imports an optional dependency."""

from __future__ import absolute_import

import importlib

from fbrec.errors import FbrecError

# What pip installs for each module the commands may need.
PACKAGE_OF = {"PIL": "Pillow", "av": "av", "numpy": "numpy", "pygame": "pygame", "mss": "mss",
              "aiohttp": "aiohttp", "cryptography": "cryptography",
              "distributed": "distributed"}


def need(module, extra):
    """Imports and returns `module`; when it is missing, FbrecError naming the extra to install."""
    try:
        return importlib.import_module(module)
    except ImportError:
        top = module.split(".")[0]
        raise FbrecError('this needs %s: pip install ".[%s]" (or pip install %s)'
                         % (PACKAGE_OF.get(top, top), extra, PACKAGE_OF.get(top, top)))


def optional(module):
    """Imports and returns `module`, or None when it is not installed: for a dependency that
    only makes something faster."""
    try:
        return importlib.import_module(module)
    except ImportError:
        return None
