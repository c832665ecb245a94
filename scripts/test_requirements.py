"""Prints the project's test requirements, one a line: the ``test`` extra of pyproject.toml, the
one list that every Python of the test stages installs (scripts/bootstrap.sh for 3.13,
scripts/test_pythons.sh, scripts/test_emulated_python.sh). Run by the project's Python (3.11 or
newer, for tomllib); the list it prints is for any of them."""

from __future__ import annotations

import sys
import tomllib
from pathlib import Path


def main() -> None:
    pyproject = Path(__file__).resolve().parents[1] / "pyproject.toml"
    with pyproject.open("rb") as file:
        extras = tomllib.load(file)["project"]["optional-dependencies"]
    sys.stdout.write("".join(f"{requirement}\n" for requirement in extras["test"]))


if __name__ == "__main__":
    main()
