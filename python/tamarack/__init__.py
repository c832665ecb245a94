"""Read SQL Server Compact (.sdf) database files directly, on any platform.

The native reader is the extension module ``_tamarack``; this package re-exports it and adds
what users of the data expect around it: ``open`` (a database, with or without a password),
``to_sqlite`` (a whole database into a SQLite file), ``dump_table`` (one table as CSV or JSON
Lines), ``read_arrow`` (one table as a pyarrow Table), ``read_dataframe`` (one table as a pandas
DataFrame), ``to_parquet`` (one Parquet file per table), ``to_postgresql`` (a whole database into
PostgreSQL), ``write_sql_script`` (a SQL script that rebuilds it), ``to_excel`` (an Excel workbook), ``connect``
(a DuckDB connection with every table a view) and the ``tamarack`` command.
"""

from _tamarack import (
    ColumnSchema,
    EncryptionMode,
    FormatVersion,
    IntegrityProblem,
    InvalidPasswordError,
    InvalidSdfError,
    LazyLob,
    LazyLobChunkIterator,
    NoSuchTableError,
    NotAnSdfError,
    PasswordRequiredError,
    PasswordTooLongError,
    ProblemKind,
    SdfIOError,
    Severity,
    SqlceDatabase,
    TableRowIterator,
    UnsupportedEncryptionModeError,
)

from ._version import __version__
from .arrow import ParquetTable, read_arrow, to_parquet
from .database import is_encrypted, open, page_count
from .dataframe import read_dataframe
from .dump import CsvOptions, dump_table
from .excel import ExcelTable, to_excel
from .postgresql_export import PostgresTable, to_postgresql
from .sql import connect
from .sql_script import write_sql_script
from .sqlite_export import ExportedTable, ExportProgress, to_sqlite
from .values import Row, RowValue

__all__ = [
    "ColumnSchema",
    "CsvOptions",
    "EncryptionMode",
    "ExcelTable",
    "ExportProgress",
    "ExportedTable",
    "FormatVersion",
    "IntegrityProblem",
    "InvalidPasswordError",
    "InvalidSdfError",
    "LazyLob",
    "LazyLobChunkIterator",
    "NoSuchTableError",
    "NotAnSdfError",
    "PasswordRequiredError",
    "PasswordTooLongError",
    "SdfIOError",
    "ParquetTable",
    "ProblemKind",
    "Severity",
    "PostgresTable",
    "Row",
    "RowValue",
    "SqlceDatabase",
    "TableRowIterator",
    "UnsupportedEncryptionModeError",
    "__version__",
    "connect",
    "dump_table",
    "is_encrypted",
    "open",
    "page_count",
    "read_arrow",
    "read_dataframe",
    "to_parquet",
    "to_excel",
    "to_postgresql",
    "to_sqlite",
    "write_sql_script",
]
