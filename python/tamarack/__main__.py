"""``python -m tamarack``: the same as the ``tamarack`` command."""

import sys

from .cli import main

sys.exit(main())
