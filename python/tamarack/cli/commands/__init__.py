"""The commands of the ``tamarack`` tool, one module each, in the order ``--help`` lists them.

A new command is a module here that defines ``COMMAND`` (a ``tamarack.cli.command.Command``)
and one line in ``COMMANDS``.
"""

from __future__ import annotations

from ..command import Command
from . import browse, check, check_password, ddl, decrypt, dump, export, info, recover, schema, sql, tables

COMMANDS: list[Command] = [
    info.COMMAND,
    tables.COMMAND,
    schema.COMMAND,
    ddl.COMMAND,
    dump.COMMAND,
    export.COMMAND,
    browse.COMMAND,
    decrypt.COMMAND,
    check_password.COMMAND,
    check.COMMAND,
    recover.COMMAND,
    sql.COMMAND,
]
