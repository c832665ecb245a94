"""A PySpark data source for .sdf files: one table of one file or of a whole fleet of files as a
Spark DataFrame, read on the executors (PySpark 4 is optional: ``pip install 'tamarack[spark]'``).

    import tamarack.spark
    tamarack.spark.register(spark)
    orders = spark.read.format("sdf").option("table", "Orders").load("/shared/devices/")

The path is given as to ``tamarack export --to``: a file, a directory (searched recursively for
``*.sdf`` in any letter case) or a glob pattern; ``load([...])`` takes several. Options:

- ``table`` (required): the table to read.
- ``columns``: the columns to read, in order, as a JSON array of names or names separated by
  commas (Spark's Python sources are not told which columns a query uses: naming them here
  spares decoding the others).
- ``pathColumn``: the name of an extra string column holding each row's source file (its
  absolute path); ``true`` names it ``path``.
- ``passwordFile``: a file whose first line is the password of every encrypted file;
  ``passwordMap``: a JSON object file from file names or paths to passwords, as the batch export's
  ``--password-map`` (the map wins). Only these paths are options: a ``password`` option is
  refused, since Spark shows a source's options in ``explain()`` and keeps them in the plan. Each
  executor reads the files itself, so they must be at the same paths on every node.
- ``salvage``: ``true`` reads what can still be read from damaged files (``tamarack.salvage``),
  each loss logged as a warning of the ``tamarack.spark`` logger on the executor; a file is never
  cut into shares.
- ``missingTable``: ``error`` (the default) fails naming a file without the table; ``skip``
  gives no rows for it.
- ``rowsPerPartition``: a file whose table holds more rows is read as several partitions, each
  one run of the table's pages, so that one large file keeps every core busy. By default a table
  is cut into shares of at least 131072 rows, no more shares than the session has cores. The
  shares are checked as a whole read is: a page the page map does not place, or row heads short
  of the table's stored row count, fail the job naming the file.

Files under 8 MiB are not opened on the driver: they are grouped, in order, into runs of about
equal bytes read as one partition each, as few runs as hold about 8 MiB each and no more than the
session's cores (a Spark task costs about the same whatever it reads). An error of a file is
raised led by ``table T of PATH: ``.

Types are those of the Arrow read (``SqlceDatabase.read_arrow``) where Spark has them, and
otherwise the nearest type that holds every value exactly: tinyint (0-255) is ``smallint``,
datetime ``timestamp_ntz`` (naive, as stored), money ``decimal(19,4)``, numeric(p,s)
``decimal(p,s)``, uniqueidentifier its canonical text (Spark has no UUID type), ntext and
nvarchar ``string``, image and binary ``binary``. Every field is nullable; each field's metadata
holds ``tamarack.sql_type``, ``tamarack.sql_size`` where the type has one and
``tamarack.not_null`` for a column declared NOT NULL (real files hold NULLs there).

The schema comes from the first file that has the table (or from ``.schema(...)`` when given);
another file's values are cast to it where they fit, and a file whose columns or values do not
fit fails naming the file.
"""

from __future__ import annotations

import json
import logging
import os
import queue
import re
import threading
from collections.abc import Generator, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from _tamarack import InvalidPasswordError, InvalidSdfError, SdfIOError

from . import batch
from ._optional import require
from .database import native_path, open_database

_pyspark_datasource = require("pyspark.sql.datasource", "tamarack.spark", extra="spark")
_spark_types = require("pyspark.sql.types", "tamarack.spark", extra="spark")
_pa = require("pyarrow", "tamarack.spark", extra="spark")

DataSource = _pyspark_datasource.DataSource
DataSourceReader = _pyspark_datasource.DataSourceReader
InputPartition = _pyspark_datasource.InputPartition

FORMAT = "sdf"
"""The name ``spark.read.format`` takes."""

# The fewest rows of a share when the cut follows the cores: below that a task's own cost (its
# Python worker's round trips, opening the file) outweighs what it reads.
MIN_SHARE_ROWS = 131_072
# The cores to plan for when the session's are not known.
_DEFAULT_CORES = 8

# A file smaller than this is one partition without being opened on the driver: its table
# cannot hold more rows than rowsPerPartition of any useful size.
_SMALL_FILE_BYTES = 8 * 1024 * 1024

# Rows of the batches handed to Spark: larger batches than the Arrow read's default, since each
# batch costs Spark a round of its own (measured in bench/bench_spark.py: 131072 reads a 3M-row
# table about a third faster than 65536, and larger gains nothing).
_BATCH_ROWS = 131_072

_LOG = logging.getLogger("tamarack.spark")

_SURROGATE = re.compile("[\ud800-\udfff]")


class SdfSourceError(ValueError):
    """A read the source cannot make: a bad option, a file without the table, a file whose
    columns or values do not fit the DataFrame's schema."""


def register(spark: Any) -> None:
    """Register the ``sdf`` format with a SparkSession.

    The source registered knows the session's default parallelism (its executor cores), so that
    a large file is cut into as many shares as there are cores to read them. The planning runs
    in a Python worker that cannot ask the session itself: the number travels in the class."""
    try:
        cores = int(spark.sparkContext.defaultParallelism)
    except Exception:  # noqa: BLE001 - a Spark Connect session has no context to ask
        cores = None

    class SessionSdfDataSource(SdfDataSource):
        default_parallelism = cores

    spark.dataSource.register(SessionSdfDataSource)


# ---- options ----------------------------------------------------------------------------------


@dataclass(frozen=True)
class _Options:
    paths: list[str]
    table: str
    columns: list[str] | None
    path_column: str | None
    password_file: str | None
    password_map: str | None
    salvage: bool
    skip_missing: bool
    rows_per_partition: int | None


_KNOWN = {
    "path", "paths", "table", "columns", "pathcolumn", "passwordfile", "passwordmap", "salvage",
    "missingtable", "rowsperpartition",
}


def _flag(options: Mapping[str, str], name: str) -> bool:
    value = str(options.get(name, "false")).strip().lower()
    if value not in ("true", "false"):
        raise SdfSourceError(f"option {name} must be true or false, not {value!r}")
    return value == "true"


def _parse_options(options: Mapping[str, str]) -> _Options:
    # Spark hands the options over with their keys in lower case.
    given = {str(key).lower(): value for key, value in options.items()}
    if "password" in given:
        # Never echo the value: it is the secret.
        raise SdfSourceError(
            "the sdf source takes no password option (Spark shows a source's options in explain() "
            "and keeps them in the plan): write the password to a file readable only by you and "
            "pass its path as passwordFile, or a JSON map of passwords as passwordMap"
        )
    unknown = sorted(set(given) - _KNOWN)
    if unknown:
        raise SdfSourceError("unknown option of the sdf source: " + ", ".join(unknown))
    paths: list[str] = []
    if "paths" in given:
        loaded = json.loads(given["paths"])
        paths.extend(str(p) for p in (loaded if isinstance(loaded, list) else [loaded]))
    if "path" in given:
        paths.append(str(given["path"]))
    if not paths:
        raise SdfSourceError("the sdf source needs a path: .load(PATH), a file, directory or glob")
    table = given.get("table")
    if not table:
        raise SdfSourceError('the sdf source needs the table to read: .option("table", NAME)')
    columns = _parse_columns(given.get("columns"))
    path_column = given.get("pathcolumn") or None
    if path_column is not None and path_column.lower() == "false":
        path_column = None
    elif path_column is not None and path_column.lower() == "true":
        path_column = "path"
    missing = str(given.get("missingtable", "error")).strip().lower()
    if missing not in ("error", "skip"):
        raise SdfSourceError(f"option missingTable must be error or skip, not {missing!r}")
    rows_per_partition = None
    if given.get("rowsperpartition"):
        try:
            rows_per_partition = int(given["rowsperpartition"])
        except ValueError:
            raise SdfSourceError("option rowsPerPartition must be a whole number") from None
        if rows_per_partition < 1:
            raise SdfSourceError("option rowsPerPartition must be at least 1")
    return _Options(
        paths=paths,
        table=str(table),
        columns=columns,
        path_column=path_column,
        password_file=given.get("passwordfile") or None,
        password_map=given.get("passwordmap") or None,
        salvage=_flag(given, "salvage"),
        skip_missing=missing == "skip",
        rows_per_partition=rows_per_partition,
    )


def _parse_columns(text: str | None) -> list[str] | None:
    if text is None or not text.strip():
        return None
    if text.lstrip().startswith("["):
        try:
            names = json.loads(text)
        except json.JSONDecodeError as error:
            raise SdfSourceError(f"option columns is not a JSON array of names ({error})") from None
        if not isinstance(names, list) or not all(isinstance(n, str) for n in names):
            raise SdfSourceError("option columns is not a JSON array of names")
        return names
    return [name.strip() for name in text.split(",")]


def _read_password_file(name: str) -> str:
    """The first line of a password file, without its line end; the error never holds a line."""
    try:
        with open(name, encoding="utf-8-sig") as handle:
            line = handle.readline()
    except OSError as error:
        raise SdfSourceError(f"cannot read password file {name}: {error.strerror}") from None
    except UnicodeDecodeError:
        raise SdfSourceError(f"password file {name} is not UTF-8 text") from None
    return line.removesuffix("\n").removesuffix("\r")


def _passwords(options: _Options) -> batch.Passwords:
    default = _read_password_file(options.password_file) if options.password_file else None
    by_file = None
    if options.password_map:
        try:
            by_file, warnings = batch.PasswordMap.load(options.password_map)
        except batch.BatchError as error:
            raise SdfSourceError(str(error)) from None
        for warning in warnings:
            _LOG.warning("%s", warning)
    return batch.Passwords(default=default, by_file=by_file)


def _files(options: _Options) -> list[str]:
    inputs, missing = batch.find_inputs(options.paths)
    if missing:
        raise FileNotFoundError(f"{missing[0].argument}: {missing[0].reason}")
    if not inputs:
        raise FileNotFoundError("no .sdf file found in: " + ", ".join(options.paths))
    # The executors open the files by these names, in whatever directory they run.
    return [os.path.abspath(item.path) for item in inputs]


def _open(path: str, options: _Options, passwords: batch.Passwords) -> Any:
    return open_database(native_path(path), lambda: passwords.for_file(path), salvage=options.salvage)


def _has_table(db: Any, table: str) -> bool:
    return table in db.list_tables()


def _missing_table(table: str, path: str) -> SdfSourceError:
    return SdfSourceError(f"no table {table} in {path} (option missingTable=skip passes over such files)")


def _check_columns(db: Any, table: str, path: str, names: Sequence[str]) -> None:
    """Raises SdfSourceError naming the file when its table lacks any of the columns ``names``."""
    available = {c.name for c in db.table_schema(table)}
    absent = [n for n in names if n not in available]
    if absent:
        raise SdfSourceError(f"table {table} of {path} has no column {', '.join(absent)}")


def _naming_file(error: Exception, where: str) -> Exception:
    """The same error, of the same type, its message led by ``where``; an I/O error keeps its
    errno and file name."""
    if isinstance(error, OSError) and error.errno is not None:
        return type(error)(error.errno, f"{where}: {error.strerror}", error.filename)
    return type(error)(f"{where}: {error}")


# ---- types ------------------------------------------------------------------------------------


def _field_metadata(field: Any) -> dict[str, Any]:
    """The field's tamarack metadata, as Spark field metadata."""
    raw = field.metadata or {}
    out: dict[str, Any] = {}
    for key, value in raw.items():
        name, text = key.decode(), value.decode()
        if name == "tamarack.not_null":
            out[name] = text == "true"
        elif name == "tamarack.sql_size":
            out[name] = int(text) if text.lstrip("-").isdigit() else text
        elif name.startswith("tamarack."):
            out[name] = text
    return out


def _is_uuid(arrow_type: Any) -> bool:
    return getattr(arrow_type, "extension_name", None) == "arrow.uuid"


def spark_type(arrow_type: Any) -> Any:
    """The Spark type that keeps every value of a column the Arrow read types ``arrow_type``."""
    t, types = _spark_types, _pa.types
    if _is_uuid(arrow_type):
        return t.StringType()
    if types.is_uint8(arrow_type) or types.is_int16(arrow_type):
        return t.ShortType()  # tinyint is 0-255: Spark's byte is signed
    if types.is_int32(arrow_type):
        return t.IntegerType()
    if types.is_int64(arrow_type):
        return t.LongType()
    if types.is_boolean(arrow_type):
        return t.BooleanType()
    if types.is_float32(arrow_type):
        return t.FloatType()
    if types.is_float64(arrow_type):
        return t.DoubleType()
    if types.is_decimal(arrow_type):
        return t.DecimalType(arrow_type.precision, arrow_type.scale)
    if types.is_timestamp(arrow_type):
        return t.TimestampNTZType()
    if types.is_string(arrow_type) or types.is_large_string(arrow_type):
        return t.StringType()
    if types.is_binary(arrow_type) or types.is_large_binary(arrow_type) or types.is_fixed_size_binary(arrow_type):
        return t.BinaryType()
    raise SdfSourceError(f"no Spark type for the Arrow type {arrow_type}")


def spark_schema(arrow_schema: Any, path_column: str | None = None) -> Any:
    """The Spark schema of a table whose Arrow schema is ``arrow_schema``, with the path column
    last when named."""
    t = _spark_types
    fields = [t.StructField(f.name, spark_type(f.type), True, _field_metadata(f)) for f in arrow_schema]
    if path_column is not None:
        if path_column in arrow_schema.names:
            raise SdfSourceError(f"pathColumn {path_column} is also a column of the table: choose another name")
        fields.append(t.StructField(path_column, t.StringType(), True))
    return t.StructType(fields)


def _uuid_text(column: Any) -> Any:
    """Canonical text (8-4-4-4-12 lower-case hex digits) of a uuid column, NULL kept."""
    pc = require("pyarrow.compute", "tamarack.spark", extra="spark")
    storage = column.storage if hasattr(column, "storage") else column
    storage = _pa.concat_arrays([storage]) if storage.offset else storage  # offset 0 buffers
    data = storage.buffers()[1]
    digits = (data.to_pybytes()[: 16 * len(storage)] if data is not None else b"").hex().encode()
    hexes = _pa.FixedSizeBinaryArray.from_buffers(_pa.binary(32), len(storage), [None, _pa.py_buffer(digits)])
    text = hexes.cast(_pa.binary()).cast(_pa.string())
    parts = [pc.utf8_slice_codeunits(text, a, b) for a, b in ((0, 8), (8, 12), (12, 16), (16, 20), (20, 32))]
    joined = pc.binary_join_element_wise(*parts, "-")
    return pc.if_else(storage.is_valid(), joined, _pa.scalar(None, _pa.string()))


def _convert(column: Any, target: Any, where: str) -> Any:
    """``column`` as the Arrow type Spark takes for ``target``; SdfSourceError when its values
    do not fit."""
    if column.type == target:
        return column
    if _is_uuid(column.type):
        column = _uuid_text(column)
        if column.type == target:
            return column
    try:
        return column.cast(target, safe=True)
    except (_pa.ArrowInvalid, _pa.ArrowNotImplementedError, _pa.ArrowTypeError) as error:
        raise SdfSourceError(f"{where}: its values do not fit {target} ({error})") from None


# ---- partitions and reading -------------------------------------------------------------------


class SdfPartition(InputPartition):  # type: ignore[misc,valid-type]
    """One file, one share of a large file's table (share ``index`` of ``count``), or a group of
    small files (``paths``, read one after another)."""

    def __init__(self, path: str, index: int = 0, count: int = 1, paths: Sequence[str] | None = None) -> None:
        self.paths = list(paths) if paths else [path]
        self.path = self.paths[0]
        self.index = index
        self.count = count


def group_small_files(files: Sequence[tuple[str, int]], cores: int) -> list[list[str]]:
    """Small files (path, size in bytes) in runs of consecutive files, one partition each: as few
    runs as hold the files at about _SMALL_FILE_BYTES each (the size below which a file is never
    cut), and no more than the cores that read them, nor than the files. Each run holds about as
    many bytes as the others; the order of the files is kept."""
    if not files:
        return []
    total = sum(size for _, size in files)
    groups = max(1, min(len(files), cores, -(-total // _SMALL_FILE_BYTES)))
    runs: list[list[str]] = [[] for _ in range(groups)]
    before = 0
    for path, size in files:
        # the run that holds the middle of the file's bytes among all of them
        middle = (2 * before + size) * groups // (2 * total) if total else 0
        runs[min(groups - 1, middle)].append(path)
        before += size
    return [run for run in runs if run]


class SdfReader(DataSourceReader):  # type: ignore[misc,valid-type]
    """Plans the partitions on the driver and reads each on an executor."""

    def __init__(self, options: _Options, schema: Any, cores: int | None = None, group_files: bool = True) -> None:
        self.options = options
        self.schema = schema
        self.cores = cores or _DEFAULT_CORES
        self.group_files = group_files

    def _shares(self, rows: int) -> int:
        if self.options.rows_per_partition is not None:
            return max(1, -(-rows // self.options.rows_per_partition))
        return max(1, min(self.cores, rows // MIN_SHARE_ROWS))

    def partitions(self) -> Sequence[SdfPartition]:
        options = self.options
        passwords = _passwords(options)
        files = [(path, os.path.getsize(path)) for path in _files(options)]
        small = [(path, size) for path, size in files if size < _SMALL_FILE_BYTES]
        # Each Spark task costs its own round of the Python worker, whatever it reads: a fleet of
        # small files is read in a few tasks of many files each, a run's partition taking the
        # place of its first file.
        runs = group_small_files(small, self.cores) if self.group_files else [[path] for path, _ in small]
        run_at = {run[0]: run for run in runs}
        parts: list[SdfPartition] = []
        for path, size in files:
            if size < _SMALL_FILE_BYTES:
                if (run := run_at.pop(path, None)) is not None:
                    parts.append(SdfPartition(path, paths=run))
                continue
            count = 1
            if not options.salvage:  # a salvage reads each file whole
                db = _open(path, options, passwords)
                try:
                    if _has_table(db, options.table):
                        count = self._shares(db.row_count(options.table))
                finally:
                    db.close()
            parts.extend(SdfPartition(path, index, count) for index in range(count))
        return parts

    def read(self, partition: SdfPartition) -> Iterator[Any]:
        to_arrow_schema = require("pyspark.sql.pandas.types", "tamarack.spark", extra="spark").to_arrow_schema
        target = to_arrow_schema(self.schema, timezone="UTC")
        passwords = _passwords(self.options)
        for path in partition.paths:
            try:
                yield from self._read_file(path, partition, target, passwords)
            except (InvalidSdfError, InvalidPasswordError, SdfIOError) as error:
                # Spark shows the error of one task of many: it names the file.
                raise _naming_file(error, f"table {self.options.table} of {path}") from None

    def _read_file(self, path: str, partition: SdfPartition, target: Any, passwords: batch.Passwords) -> Iterator[Any]:
        options = self.options
        db = _open(path, options, passwords)
        try:
            if not _has_table(db, options.table):
                if options.skip_missing:
                    return
                raise _missing_table(options.table, path)
            names = [f.name for f in target if f.name != options.path_column]
            _check_columns(db, options.table, path, names)
            where = f"table {options.table} of {path}"
            batches = (
                self._salvaged_batches(db, names, where)
                if options.salvage
                else self._batches(db, names, partition)
            )
            try:
                for data in batches:
                    yield self._fit(data, target, path, where)
            finally:
                batches.close()  # its thread ends before the database closes
        finally:
            db.close()

    def _batches(self, db: Any, names: list[str], partition: SdfPartition) -> Generator[Any, None, None]:
        share = (partition.index, partition.count) if partition.count > 1 else None
        # Spark runs one task per core: each decodes on its own thread.
        stream = db.read_arrow(self.options.table, names, _BATCH_ROWS, threads=1, share=share)
        yield from _read_ahead(_pa.record_batch(chunk) for chunk in stream)

    def _salvaged_batches(self, db: Any, names: list[str], where: str) -> Generator[Any, None, None]:
        from _tamarack import LazyLob

        schema = _pa.schema(db.read_arrow(self.options.table, names))
        rows: list[list[Any]] = []

        def flush() -> Any:
            columns = [_python_column([row[i] for row in rows], schema.field(i).type) for i in range(len(names))]
            rows.clear()
            return _pa.RecordBatch.from_arrays(columns, names=names)

        for row in db.iterate_table(self.options.table, money_as_decimal=True):
            values = []
            for name in names:
                value = row[name]
                if isinstance(value, LazyLob):
                    value = _readable_lob(value)
                values.append(value)
            rows.append(values)
            if len(rows) >= _BATCH_ROWS:
                yield flush()
        for loss in db.losses:
            _LOG.warning("salvage of %s lost: %s", where, loss)
        if rows:
            yield flush()

    def _fit(self, data: Any, target: Any, path: str, where: str) -> Any:
        columns = []
        for field in target:
            if field.name == self.options.path_column:
                # one value repeated, made in C++ (a Python list of the rows takes longer than
                # decoding them)
                columns.append(_pa.repeat(_pa.scalar(path, _pa.string()), data.num_rows))
            else:
                columns.append(_convert(data.column(field.name), field.type, f"column {field.name} of {where}"))
        return _pa.RecordBatch.from_arrays(columns, schema=target)


def _read_ahead(batches: Iterator[Any], depth: int = 2) -> Iterator[Any]:
    """``batches``, the next ``depth`` made on a thread of their own while the caller hands the
    ones before over to Spark: decoding a batch releases the interpreter lock, and so does
    pyarrow's writing of one, so the two overlap. The thread's error is raised here, after the
    batches before it; closing this generator stops the thread and waits for it."""
    slots: queue.Queue[tuple[str, Any]] = queue.Queue(maxsize=depth)
    stopping = threading.Event()

    def put(item: tuple[str, Any]) -> bool:
        while not stopping.is_set():
            try:
                slots.put(item, timeout=0.1)
                return True
            except queue.Full:
                continue
        return False

    def work() -> None:
        try:
            for data in batches:
                if not put(("batch", data)):
                    return
            put(("end", None))
        except BaseException as error:  # noqa: BLE001 - handed to the reading thread
            put(("error", error))

    thread = threading.Thread(target=work, name="tamarack-spark-read-ahead", daemon=True)
    thread.start()
    try:
        while True:
            kind, value = slots.get()
            if kind == "end":
                return
            if kind == "error":
                raise value
            yield value
    finally:
        stopping.set()
        thread.join()


def _readable_lob(value: Any) -> Any:
    try:
        return value.read()
    except UnicodeDecodeError:
        return b"".join(value.read_chunks()).decode("utf-16-le", errors="surrogatepass")


def _python_column(values: list[Any], arrow_type: Any) -> Any:
    """Row values of the dict path as an Arrow column of the Arrow read's type for them."""
    if _is_uuid(arrow_type):
        return _pa.array([None if v is None else str(v) for v in values], _pa.string())
    if _pa.types.is_string(arrow_type) or _pa.types.is_large_string(arrow_type):
        values = [v if not isinstance(v, str) else _SURROGATE.sub("\ufffd", v) for v in values]
    return _pa.array(values, arrow_type)


class SdfDataSource(DataSource):  # type: ignore[misc,valid-type]
    """The ``sdf`` format: see the module's documentation."""

    default_parallelism: int | None = None
    # Whether small files share partitions (a subclass turns it off to compare: bench_spark.py).
    group_small_files: bool = True

    @classmethod
    def name(cls) -> str:
        return FORMAT

    def schema(self) -> Any:
        options = _parse_options(self.options)
        passwords = _passwords(options)
        for path in _files(options):
            db = _open(path, options, passwords)
            try:
                if not _has_table(db, options.table):
                    if options.skip_missing:
                        continue
                    raise _missing_table(options.table, path)
                columns = options.columns
                if columns is not None:
                    _check_columns(db, options.table, path, columns)
                return spark_schema(_pa.schema(db.read_arrow(options.table, columns)), options.path_column)
            finally:
                db.close()
        raise SdfSourceError(f"no file of {', '.join(options.paths)} has a table {options.table}")

    def reader(self, schema: Any) -> SdfReader:
        return SdfReader(_parse_options(self.options), schema, self.default_parallelism, self.group_small_files)
