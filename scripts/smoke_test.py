"""Smoke test of an installed tamarack, run by the interpreter of the environment it is in:

    python scripts/smoke_test.py FILE.sdf

FILE.sdf is the built-in example (scripts/make_example.py). Checks that the package comes from
site-packages, not from a source tree, and that the API and the ``tamarack`` command work.
"""

from __future__ import annotations

import importlib.metadata
import json
import os
import subprocess
import sys
import sysconfig
from pathlib import Path


def main(path: str) -> None:
    import _tamarack
    import tamarack

    site = Path(sysconfig.get_paths()["platlib"]).resolve()
    for module in (tamarack, _tamarack):
        assert Path(module.__file__ or "").resolve().is_relative_to(site), module.__file__
    assert tamarack.__version__ == importlib.metadata.version("tamarack")
    assert (site / "_tamarack-stubs" / "__init__.pyi").is_file() and (site / "tamarack" / "py.typed").is_file()

    db = tamarack.open(path)
    assert db.list_tables() == ["Customers", "Orders", "Products"], db.list_tables()
    products = db.read_table("Products")
    assert len(products) == db.row_count("Products") > 0
    photo = products[0]["Photo"]
    assert isinstance(photo, tamarack.LazyLob) and not photo.is_text and len(photo.read()) == photo.size
    assert sum(1 for _ in db.iterate_table("Orders")) == db.row_count("Orders")
    assert sum(table.rows for table in tamarack.to_sqlite(db, ":memory:")) > 0

    script = Path(sys.executable).with_name("tamarack.exe" if os.name == "nt" else "tamarack")
    help_text = subprocess.run([script, "--help"], capture_output=True, text=True, check=True).stdout
    assert "export" in help_text and "exit status" in help_text
    info = subprocess.run([script, "info", path], capture_output=True, text=True, check=True).stdout
    assert "format version:" in info and "Products" in info
    facts = json.loads(subprocess.run([script, "info", path, "--json"], capture_output=True, check=True).stdout)
    assert [table["name"] for table in facts["tables"]] == db.list_tables()
    print(f"smoke test passed: tamarack {tamarack.__version__} from {site}")


if __name__ == "__main__":
    main(sys.argv[1])
