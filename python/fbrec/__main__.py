import sys

from fbrec.cli import main

sys.exit(main())
