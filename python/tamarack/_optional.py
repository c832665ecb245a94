"""The optional libraries: importing one, or an ImportError that says which extra brings it.

Each library has one extra of ``pyproject.toml`` named here, so every message about a missing
library gives the same install hint. A feature that needs a library only together with another
(``read_dataframe`` needs pyarrow and pandas) may name the extra that brings both.
"""

from __future__ import annotations

import importlib
from types import ModuleType

# Top-level module -> (the name messages use, the extra that installs it).
_LIBRARIES: dict[str, tuple[str, str]] = {
    "pyarrow": ("pyarrow", "arrow"),
    "pandas": ("pandas", "pandas"),
    "dask": ("Dask", "dask"),
    "tqdm": ("tqdm", "progress"),
    "duckdb": ("DuckDB", "sql"),
    "xlsxwriter": ("XlsxWriter", "excel"),
    "pyspark": ("PySpark", "spark"),
}


def install_hint(module: str, feature: str, extra: str | None = None) -> str:
    """``FEATURE needs LIBRARY: pip install 'tamarack[EXTRA]'`` for ``module``."""
    name, default_extra = _LIBRARIES.get(module.partition(".")[0], (module, module))
    return f"{feature} needs {name}: pip install 'tamarack[{extra or default_extra}]'"


def require(module: str, feature: str, *, extra: str | None = None) -> ModuleType:
    """Import ``module`` (an optional library, or a submodule of one), or raise ImportError
    with the install hint for ``feature``."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(install_hint(module, feature, extra)) from error


def available(module: str) -> ModuleType | None:
    """``module`` when it can be imported, else None (for what runs the same without it)."""
    try:
        return importlib.import_module(module)
    except ImportError:
        return None
