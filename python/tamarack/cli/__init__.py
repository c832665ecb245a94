"""The ``tamarack`` command: get data out of .sdf files.

Run ``tamarack --help`` for the commands, ``tamarack COMMAND --help`` for one command. Errors are
one line on stderr (``tamarack: error: ...``) and an exit status that tells their kind (see
``tamarack.cli.errors``); ``--debug`` adds the traceback.

Each command is one module of ``tamarack.cli.commands``, listed once in ``COMMANDS`` there.
"""

from .program import build_parser, main

__all__ = ["build_parser", "main"]
