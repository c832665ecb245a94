"""Test-only faults for the batch's worker processes: a worker that hangs or dies on one input,
to show that such a file fails alone.

``fault`` is handed to the pool as its ``before_file`` seam (``functools.partial(fault,
hang=(...), crash=(...))``). Run as a script, this is the ``tamarack`` command with that fault
in its workers, for tests that need a process they can signal:

    python batch_faults.py "hang=NAME;crash=NAME" ARGUMENT...
"""

from __future__ import annotations

import os
import sys
import time
from collections.abc import Collection
from functools import partial


def fault(source: str, *, hang: Collection[str] = (), crash: Collection[str] = ()) -> None:
    """Hang for good, or end the process, when ``source`` has one of the names given."""
    name = os.path.basename(source)
    if name in hang:
        while True:
            time.sleep(3600)
    if name in crash:
        os._exit(70)


def _main(faults: str, argv: list[str]) -> int:
    import batch_faults  # by its module name, so that the worker processes can import it too

    from tamarack.cli.program import main

    chosen: dict[str, list[str]] = {"hang": [], "crash": []}
    for entry in filter(None, faults.split(";")):
        action, _, name = entry.partition("=")
        chosen[action].append(name)
    before_file = partial(batch_faults.fault, hang=tuple(chosen["hang"]), crash=tuple(chosen["crash"]))
    return main(argv, batch_before_file=before_file)


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1], sys.argv[2:]))
