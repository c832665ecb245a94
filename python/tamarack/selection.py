"""Choosing the tables that an export or a dump writes: ``tables`` (only these) and ``exclude``
(all but these).

A database opened with a choice (``tamarack.open(path, tables=[...], exclude=[...])``) is the
same database object, whose ``list_tables`` gives only the chosen tables, in the file's order,
and whose ``foreign_keys`` leave out the keys that refer to a table not chosen (each noted in
``left_out_keys``): every output walks ``list_tables`` and its keys, so every output writes the
chosen tables and stays whole (no foreign key names a table it lacks). The other calls still
answer for every table of the file.

Every name given must be a table of the file, compared exactly as elsewhere; a name that is not
raises ``NoSuchTableError`` (with the table of that name in other letter case, when there is
one), before anything is written.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from dataclasses import dataclass

from _tamarack import ForeignKey, NoSuchTableError, SqlceDatabase

from .salvage import SalvagedDatabase


@dataclass(frozen=True)
class TableChoice:
    """Which tables to write: ``tables`` (None: every table) less ``exclude``."""

    tables: tuple[str, ...] | None = None
    exclude: tuple[str, ...] = ()

    @classmethod
    def of(cls, tables: Iterable[str] | None, exclude: Iterable[str] | None) -> TableChoice:
        return cls(None if tables is None else tuple(tables), tuple(exclude or ()))

    @property
    def everything(self) -> bool:
        return self.tables is None and not self.exclude

    def resolve(self, names: Sequence[str]) -> list[str]:
        """The chosen tables among ``names`` (the file's), in their order; ``NoSuchTableError``
        for a name given that is not one of them."""
        known = set(names)
        for name in (*(self.tables or ()), *self.exclude):
            if name not in known:
                raise no_such_table(name, names)
        wanted = known if self.tables is None else set(self.tables)
        return [name for name in names if name in wanted and name not in self.exclude]


def no_such_table(name: str, names: Sequence[str]) -> NoSuchTableError:
    """The error of a table that the file does not have, naming one that differs only in case."""
    close = [other for other in names if other.casefold() == name.casefold()]
    hint = f" (did you mean {close[0]}?)" if close else ""
    return NoSuchTableError(f"no such table: {name}{hint}")


class ChosenTables:
    """What a database opened with a ``TableChoice`` answers differently (a base of the two
    classes below, before the database class itself)."""

    _choice: TableChoice | None = None
    left_out_keys: list[str]
    """One line per foreign key left out because it refers to a table not chosen."""

    def choose(self, choice: TableChoice, *, check_now: bool = True) -> None:
        """List only the tables of ``choice``; with ``check_now`` a name the file lacks raises
        ``NoSuchTableError`` here, else from ``list_tables``."""
        self.left_out_keys = []
        self._choice = choice
        if check_now:
            self.list_tables()

    def list_tables(self) -> list[str]:
        every: list[str] = super().list_tables()  # type: ignore[misc]
        return every if self._choice is None else self._choice.resolve(every)

    def foreign_keys(self, table_name: str) -> list[ForeignKey]:
        keys: list[ForeignKey] = super().foreign_keys(table_name)  # type: ignore[misc]
        if self._choice is None:
            return keys
        chosen = set(self.list_tables())
        kept = []
        for key in keys:
            if key.referred_table in chosen:
                kept.append(key)
                continue
            note = (
                f"foreign key {key.name} of table {table_name} left out: it refers to {key.referred_table}, "
                "which is not exported"
            )
            if note not in self.left_out_keys:
                self.left_out_keys.append(note)
        return kept


class ChosenDatabase(ChosenTables, SqlceDatabase):
    """A database of which only some tables are written."""


class ChosenSalvagedDatabase(ChosenTables, SalvagedDatabase):
    """A salvaged database of which only some tables are written."""
