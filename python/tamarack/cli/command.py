"""What a command of the ``tamarack`` tool is: a name, a summary, its arguments, its action."""

from __future__ import annotations

import argparse
from collections.abc import Callable
from dataclasses import dataclass

from .options import Session


@dataclass(frozen=True)
class Command:
    name: str
    summary: str
    """One line, shown by ``tamarack --help`` and as the description of ``tamarack NAME --help``."""
    add_arguments: Callable[[argparse.ArgumentParser], None]
    """Adds the command's own arguments (the common options are added for every command)."""
    run: Callable[[Session, argparse.Namespace], int]
    """Does the work; returns the exit status. Failures are raised and reported by the caller."""
    input_file: Callable[[argparse.Namespace], str | None] = lambda args: getattr(args, "file", None)
    """The input file the command's errors are about (``FILE``), when it has one."""
