"""The commands of the ``tamarack`` tool, one module each, in the order ``--help`` lists them.

A new command is a module here that defines ``COMMAND`` (a ``tamarack.cli.command.Command``)
and one line in ``COMMANDS``.
"""

from __future__ import annotations

from ..command import Command
from . import check_password, decrypt, dump, export, info, schema, tables

COMMANDS: list[Command] = [
    info.COMMAND,
    tables.COMMAND,
    schema.COMMAND,
    dump.COMMAND,
    export.COMMAND,
    decrypt.COMMAND,
    check_password.COMMAND,
]
