"""Recording, inspecting, serving, searching and watching sessions of the fbext tile stream.

A library layer (python/fbrec/*.py: the standard library and fbext only, Python 2.7 and 3) under
a command layer (the fbrec.cli subpackage: Python 3, its heavy dependencies optional extras).
What each module does is in the README's source map, which a test keeps naming every module.
"""

__version__ = "0.1.0"
