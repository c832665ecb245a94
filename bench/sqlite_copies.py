"""The rows of the generated files as SQLite stores them, for the sqlite3 side of a comparison."""

from __future__ import annotations



def sqlite_value_row(row: tuple) -> tuple:
    """The same row in SQLite's own types: datetime as ISO text, money as REAL (as tamarack
    returns it), numeric as text, uniqueidentifier as its 16 bytes."""
    out = list(row)
    out[2] = row[2].isoformat(sep=" ", timespec="milliseconds")
    out[3] = float(row[3])
    out[5] = int(row[5])
    if len(row) > 8:
        out[8] = str(row[8])
        out[9] = row[9].bytes_le
    return tuple(out)

SQLITE_TYPES = {
    "Id": "INTEGER", "Name": "TEXT", "Created": "TEXT", "Price": "REAL", "Score": "REAL",
    "Active": "INTEGER", "Counter": "INTEGER", "Note": "TEXT", "Amount": "TEXT", "Guid": "BLOB",
}
