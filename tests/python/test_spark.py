"""The Spark data source (tamarack.spark) in a real local Spark: the real files value for value,
Spark SQL over Chinook, fleets, shares of a large table, damaged and encrypted files.

One local[2] session serves every test (starting Spark takes seconds); tests that change its
state (views) use names of their own."""

from __future__ import annotations

import datetime
import json
import os
import re
import shutil
import sys
import uuid
from decimal import Decimal as D
from pathlib import Path
from typing import Any

import pytest

import _tamarack as tk
import tamarack
import sdfwriter as w
from conftest import CORPUS, corpus_files, load_expected
from expected_values import LongValue, decode, long_value_digest
from sdf_fixtures import make, save

pytest.importorskip("pyarrow")


@pytest.fixture(scope="session")
def spark() -> Any:
    """A local[2] SparkSession whose Python workers run this interpreter (the one that has
    tamarack). Skipped without PySpark or Java, unless TAMARACK_REQUIRE_SERVERS is set (the CI
    installs both): then their absence fails."""
    required = bool(os.environ.get("TAMARACK_REQUIRE_SERVERS"))
    try:
        from pyspark.sql import SparkSession
    except ImportError:
        if required:
            raise
        pytest.skip("PySpark is not installed (pip install 'tamarack[spark]')")
    if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
        if required:
            raise RuntimeError("Spark needs Java: scripts/test_packages.sh installs openjdk-17-jre-headless")
        pytest.skip("Spark needs Java (openjdk-17-jre-headless)")
    os.environ["PYSPARK_PYTHON"] = sys.executable
    session = (
        SparkSession.builder.master("local[2]")
        .appName("tamarack-tests")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.python.worker.reuse", "true")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    import tamarack.spark

    tamarack.spark.register(session)
    yield session
    session.stop()


def sdf(spark: Any, path: Any, table: str, **options: Any) -> Any:
    reader = spark.read.format("sdf").option("table", table)
    for key, value in options.items():
        reader = reader.option(key, value)
    return reader.load(path if isinstance(path, list) else str(path))


def spark_error(spark: Any) -> tuple[type[BaseException], ...]:
    """What a failed Spark job raises in the driver."""
    from py4j.protocol import Py4JJavaError
    from pyspark.errors import PySparkException

    return (PySparkException, Py4JJavaError, ValueError, FileNotFoundError)


# -- types ------------------------------------------------------------------------------------------

GUID = uuid.UUID("0f8fad5b-d9cb-469f-a165-70867728950e")
WHEN = datetime.datetime(2024, 2, 29, 23, 59, 58, 3000)
KINDS = w.Table(
    "Kinds",
    [
        w.int_("Id", nullable=False), w.tinyint("Tiny"), w.smallint("Small"), w.bigint("Big"), w.bit("Flag"),
        w.real("Single"), w.float_("Double"), w.money("Cash"), w.numeric("Rate", 12, 3), w.datetime_("When"),
        w.uniqueidentifier("Guid"), w.nvarchar("Name", 30), w.nchar("Code", 4), w.ntext("Notes"),
        w.image("Picture"), w.varbinary("Blob", 20), w.binary("Fixed", 3),
    ],
    rows=[
        (1, 255, -32768, -(2**63), True, 1.5, -2.25, D("-922337203685477.5808"), D("123456789.125"), WHEN,
         GUID, "Łódź", "ab", "n" * 5000, b"\x89PNG" * 2000, b"\x00\x01", b"xyz"),
        {"Id": 2},
    ],
)
# (column, Spark type, value of row 1)
EXPECTED_TYPES = [
    ("Id", "int", 1), ("Tiny", "smallint", 255), ("Small", "smallint", -32768), ("Big", "bigint", -(2**63)),
    ("Flag", "boolean", True), ("Single", "float", 1.5), ("Double", "double", -2.25),
    ("Cash", "decimal(19,4)", D("-922337203685477.5808")), ("Rate", "decimal(12,3)", D("123456789.125")),
    ("When", "timestamp_ntz", WHEN), ("Guid", "string", str(GUID)), ("Name", "string", "Łódź"),
    ("Code", "string", "ab  "), ("Notes", "string", "n" * 5000), ("Picture", "binary", b"\x89PNG" * 2000),
    ("Blob", "binary", b"\x00\x01"), ("Fixed", "binary", b"xyz"),
]


@pytest.fixture(scope="module")
def kinds(tmp_path_factory: pytest.TempPathFactory) -> str:
    return make(tmp_path_factory.mktemp("spark-kinds"), KINDS, name="kinds.sdf")[0]


def test_types_hold_every_value_exactly(spark: Any, kinds: str) -> None:
    frame = sdf(spark, kinds, "Kinds")
    assert [(f.name, f.dataType.simpleString()) for f in frame.schema] == [(c, t) for c, t, _ in EXPECTED_TYPES]
    assert all(f.nullable for f in frame.schema), "NOT NULL is metadata, never a non-nullable field"
    metadata = {f.name: f.metadata for f in frame.schema}
    assert metadata["Id"]["tamarack.not_null"] is True and "tamarack.not_null" not in metadata["Tiny"]
    assert metadata["Cash"]["tamarack.sql_type"] == "money" and metadata["Name"]["tamarack.sql_size"] == 30
    first, second = sorted(frame.collect(), key=lambda row: row["Id"])
    for column, _, value in EXPECTED_TYPES:
        got = first[column]
        assert (bytes(got) if isinstance(got, bytearray) else got) == value, column
    assert [v for k, v in second.asDict().items() if k != "Id"] == [None] * (len(EXPECTED_TYPES) - 1)


def test_columns_and_path_column(spark: Any, kinds: str) -> None:
    frame = sdf(spark, kinds, "Kinds", columns='["Guid", "Id"]', pathColumn="source")
    assert frame.columns == ["Guid", "Id", "source"]
    assert sorted((tuple(r) for r in frame.collect()), key=lambda r: r[1]) == [(str(GUID), 1, kinds), (None, 2, kinds)]
    assert sdf(spark, kinds, "Kinds", columns="Tiny, Id").columns == ["Tiny", "Id"]
    assert sdf(spark, kinds, "Kinds", pathColumn="true").columns[-1] == "path"


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"table": ""}, "needs the table"),
        ({"missingTable": "maybe"}, "missingTable must be error or skip"),
        ({"salvage": "yes"}, "salvage must be true or false"),
        ({"rowsPerPartition": "0"}, "rowsPerPartition must be at least 1"),
        ({"colums": "Id"}, "unknown option of the sdf source: colums"),
        ({"columns": "Id,Nope"}, "has no column Nope"),
        ({"pathColumn": "Name"}, "pathColumn Name is also a column"),
        ({"table": "Nope"}, "no table Nope in"),
    ],
)
def test_bad_options_fail_with_what_is_wrong(spark: Any, kinds: str, options: dict[str, str], message: str) -> None:
    table = options.pop("table", "Kinds")
    with pytest.raises(spark_error(spark), match=re.escape(message)):
        sdf(spark, kinds, table, **options).collect()


# -- the real files ---------------------------------------------------------------------------------

_SURROGATE = re.compile("[\ud800-\udfff]")


def check_value(actual: Any, tagged: Any, type_name: str, where: str) -> None:
    expected = decode(tagged)
    if isinstance(actual, bytearray):
        actual = bytes(actual)
    if isinstance(expected, LongValue):
        assert isinstance(actual, str if expected.is_text else bytes), where
        assert len(actual) == expected.length and long_value_digest(actual) == expected.sha256_prefix, where
    elif type_name == "money" and expected is not None:
        # the document holds the float of the dict path; Spark has the exact decimal(19,4)
        assert isinstance(actual, D) and float(actual) == expected, f"{where}: {actual!r} != {expected!r}"
    elif isinstance(expected, uuid.UUID):
        assert actual == str(expected), where
    elif isinstance(expected, str):
        assert actual == _SURROGATE.sub("\ufffd", expected), where
    elif isinstance(expected, float) and expected != expected:
        assert actual != actual, where
    else:
        assert actual == expected and type(actual) is type(expected), f"{where}: {actual!r} != {expected!r}"


def password_options(tmp_path: Path, expected: dict) -> dict[str, str]:
    if not expected.get("password"):
        return {}
    secret = tmp_path / "password.txt"
    secret.write_text(expected["password"] + "\n", encoding="utf-8")
    secret.chmod(0o600)
    return {"passwordFile": str(secret)}


@pytest.mark.parametrize("name", corpus_files())
def test_corpus_value_for_value(spark: Any, corpus_dir: Path, tmp_path: Path, name: str) -> None:
    expected = load_expected(name)
    path = corpus_dir / f"{name}.sdf"
    options = password_options(tmp_path, expected)
    for table, contents in expected["tables"].items():
        schema = contents["schema"]
        # Rows come back in storage order: one file is read by shares in page order.
        rows = sdf(spark, path, table, **options).collect()
        assert len(rows) == len(contents["rows"]), f"{name}:{table}"
        for index, (row, expected_row) in enumerate(zip(rows, contents["rows"], strict=True)):
            assert list(row.asDict()) == [column[1] for column in schema], table
            for column, tagged in zip(schema, expected_row, strict=True):
                check_value(row[column[1]], tagged, column[2], f"{name}:{table}[{index}].{column[1]}")


def not_null_columns(script: str, table: str) -> set[str]:
    body = re.search(rf"CREATE TABLE \[{table}\]\s*\((.*?)\n\);", script, re.S)
    assert body, table
    return set(re.findall(r"^\s*\[(\w+)\][^\n]*NOT NULL", body.group(1), re.M))


def test_spark_sql_over_chinook_gives_the_creation_scripts_answers(spark: Any, corpus_dir: Path) -> None:
    path = corpus_dir / "chinook-40.sdf"
    script = (corpus_dir / "chinook-40.schema.sql").read_text(encoding="utf-8-sig")
    expected = load_expected("chinook-40")["tables"]
    for table in ("Artist", "Album", "Track"):
        frame = sdf(spark, path, table)
        declared = {f.name for f in frame.schema if f.metadata.get("tamarack.not_null")}
        assert declared == not_null_columns(script, table), table
        frame.createOrReplaceTempView(f"chinook_{table.lower()}")
    answers = spark.sql(
        """
        SELECT
          (SELECT count(*) FROM chinook_album a LEFT ANTI JOIN chinook_artist r ON a.ArtistId = r.ArtistId),
          (SELECT count(*) FROM chinook_track t LEFT ANTI JOIN chinook_album a ON t.AlbumId = a.AlbumId
             WHERE t.AlbumId IS NOT NULL),
          (SELECT count(*) - count(DISTINCT TrackId) FROM chinook_track),
          (SELECT count(*) FROM chinook_track WHERE Name IS NULL OR MediaTypeId IS NULL OR UnitPrice IS NULL)
        """
    ).collect()[0]
    # the foreign keys Album -> Artist and Track -> Album hold, the primary key is unique, the
    # NOT NULL columns hold no NULL
    assert tuple(answers) == (0, 0, 0, 0)
    top = spark.sql(
        """
        SELECT r.Name, count(*) AS tracks, sum(t.UnitPrice) AS price
        FROM chinook_track t JOIN chinook_album a ON t.AlbumId = a.AlbumId
             JOIN chinook_artist r ON a.ArtistId = r.ArtistId
        GROUP BY r.Name ORDER BY tracks DESC, r.Name LIMIT 5
        """
    ).collect()
    artists = {row[0]: row[1] for row in expected["Artist"]["rows"]}
    albums = {row[0]: row[2] for row in expected["Album"]["rows"]}
    by_artist: dict[str, list[D]] = {}
    for row in expected["Track"]["rows"]:
        if row[2] is not None:
            by_artist.setdefault(artists[albums[row[2]]], []).append(decode(row[8]))
    wanted = sorted(((n, len(p), sum(p)) for n, p in by_artist.items()), key=lambda x: (-x[1], x[0]))[:5]
    assert [tuple(r) for r in top] == wanted


# -- fleets ------------------------------------------------------------------------------------------


def items(rows: int, first: int = 0, rate: tuple[int, int] = (8, 2), **layout: Any) -> w.Table:
    return w.Table(
        "Items",
        [w.int_("Id", nullable=False), w.nvarchar("Name", 20), w.numeric("Rate", *rate)],
        rows=[(first + i, f"item {first + i}", D(i % 100) / 4) for i in range(rows)],
        **layout,
    )


def test_a_fleet_directory_with_its_source_files(spark: Any, tmp_path: Path) -> None:
    fleet = tmp_path / "fleet"
    one, _ = make(tmp_path, items(40), name="one.sdf")
    for n in range(6):
        folder = fleet / f"site-{n % 2}" / f"device-{n}"
        folder.mkdir(parents=True)
        shutil.copyfile(one, folder / ("DB.SDF" if n == 5 else "db.sdf"))
    (fleet / "notes.txt").write_text("not a database")
    frame = sdf(spark, fleet, "Items", pathColumn="source")
    assert frame.rdd.getNumPartitions() == 1  # small files share a partition
    assert frame.count() == 240
    sources = {r["source"]: r["n"] for r in frame.groupBy("source").count().withColumnRenamed("count", "n").collect()}
    assert len(sources) == 6 and set(sources.values()) == {40}
    assert any(s.endswith("DB.SDF") for s in sources) and all(os.path.isabs(s) for s in sources)
    # a glob and a list of paths name the same files
    assert sdf(spark, str(fleet / "site-*" / "*"), "Items").count() == 240
    assert sdf(spark, [str(fleet / "site-0"), one], "Items").count() == 160


def test_a_fleet_whose_files_differ(spark: Any, tmp_path: Path) -> None:
    fleet = tmp_path / "fleet"
    fleet.mkdir()
    make(fleet, items(10), name="a.sdf")
    make(fleet, items(10, first=10, rate=(12, 3)), name="b.sdf")  # wider numeric: its values fit
    make(fleet, w.Table("Other", [w.int_("Id")], rows=[(1,)]), name="c.sdf")
    frame = sdf(spark, fleet, "Items", missingTable="skip")
    assert frame.rdd.getNumPartitions() == 1
    assert frame.schema["Rate"].dataType.simpleString() == "decimal(8,2)"
    assert sorted(r["Id"] for r in frame.collect()) == list(range(20))
    with pytest.raises(spark_error(spark), match=re.escape(f"no table Items in {fleet / 'c.sdf'}")):
        sdf(spark, fleet, "Items").collect()
    (fleet / "c.sdf").unlink()
    make(fleet, w.Table("Items", [w.int_("Id"), w.nvarchar("Name", 20), w.numeric("Rate", 12, 3)],
                        rows=[(99, "big", D("123456789.5"))]), name="d.sdf")
    with pytest.raises(spark_error(spark), match=re.escape(f"column Rate of table Items of {fleet / 'd.sdf'}")):
        sdf(spark, fleet, "Items").collect()


MIB = 1024 * 1024


@pytest.mark.parametrize(("sizes", "cores", "runs"), [
    ([], 4, []),
    ([10_000] * 6, 2, [6]),  # a few small files: one partition
    ([0, 0, 0], 4, [3]),
    ([5 * MIB] * 3, 2, [1, 2]),  # no more partitions than cores
    ([3 * MIB] * 100, 4, [25] * 4),
    ([4 * MIB] * 20, 64, [2] * 10),  # about 8 MiB each, however many cores
    ([MIB, MIB, 14 * MIB], 4, [2, 1]),  # runs of about equal bytes
])
def test_small_files_are_grouped_in_runs(sizes: list[int], cores: int, runs: list[int]) -> None:
    pytest.importorskip("pyspark", reason="tamarack.spark needs PySpark")
    import tamarack.spark as source

    files = [(f"f{i}.sdf", size) for i, size in enumerate(sizes)]
    grouped = source.group_small_files(files, cores)
    assert [len(run) for run in grouped] == runs
    assert [path for run in grouped for path in run] == [path for path, _ in files]  # in order, each once


@pytest.mark.parametrize("error", [
    tamarack.SdfIOError(2, "No such file or directory", "/fleet/a.sdf"),
    tamarack.InvalidSdfError("page 7 fails its checksum"),
    tamarack.InvalidPasswordError("wrong password"),
], ids=["io", "damage", "password"])
def test_a_file_error_raised_again_names_the_file_and_keeps_its_kind(error: Exception) -> None:
    pytest.importorskip("pyspark", reason="tamarack.spark needs PySpark")
    import tamarack.spark as source

    named = source._naming_file(error, "table Items of /fleet/a.sdf")
    assert type(named) is type(error)
    assert "table Items of /fleet/a.sdf: " in str(named)
    if isinstance(error, OSError):
        assert (named.errno, named.filename) == (error.errno, error.filename)


def test_a_fleet_of_small_and_large_files_is_planned_in_file_order(tmp_path: Path) -> None:
    pytest.importorskip("pyspark", reason="tamarack.spark needs PySpark")
    import tamarack.spark as source

    make(tmp_path, items(10), name="a.sdf")
    make(tmp_path, w.Table("Items", [w.int_("Id"), w.nvarchar("Text", 2000)],
                           rows=[(i, "x" * 1800) for i in range(4800)]), name="b.sdf")  # cut: over 8 MiB
    for name in ("c.sdf", "d.sdf"):
        make(tmp_path, items(10), name=name)
    options = source._parse_options({"path": str(tmp_path), "table": "Items", "rowsPerPartition": "2000"})
    plan = [(p.paths, p.index, p.count) for p in source.SdfReader(options, None, 2).partitions()]
    a, b, c, d = (str(tmp_path / f"{n}.sdf") for n in "abcd")
    assert plan == [([a, c, d], 0, 1), ([b], 0, 3), ([b], 1, 3), ([b], 2, 3)]


def test_a_fleet_of_small_files_in_fewer_partitions_than_files(spark: Any, tmp_path: Path) -> None:
    fleet = tmp_path / "fleet"
    fleet.mkdir()
    # three files of about 4.4 MB: more than 8 MiB together, so one run per core
    for n in range(3):
        make(fleet, w.Table("T", [w.int_("Id"), w.nvarchar("Text", 2000)],
                            rows=[(n * 10_000 + i, "x" * 1800) for i in range(2400)]), name=f"d{n}.sdf")
    make(fleet, w.Table("Other", [w.int_("Id")], rows=[(1,)]), name="e.sdf")
    frame = sdf(spark, fleet, "T", pathColumn="true", missingTable="skip", columns="Id")
    assert frame.rdd.getNumPartitions() == 2
    rows = frame.collect()
    assert sorted(r["Id"] for r in rows) == [n * 10_000 + i for n in range(3) for i in range(2400)]
    assert all(r["path"] == str(fleet / f"d{r['Id'] // 10_000}.sdf") for r in rows)
    (fleet / "d1.sdf").write_bytes(b"not a database" * 1000)
    with pytest.raises(spark_error(spark), match=re.escape(f"table T of {fleet / 'd1.sdf'}: ")):
        sdf(spark, fleet, "T", missingTable="skip", columns="Id").collect()


def test_a_large_file_is_read_in_shares(spark: Any, tmp_path: Path) -> None:
    rows = 20_000
    path, _ = make(tmp_path, items(rows), name="large.sdf")
    frame = sdf(spark, path, "Items", rowsPerPartition="3000")
    # the file is small, so it is cut only when it is big enough to be opened on the driver
    assert frame.rdd.getNumPartitions() == 1
    import tamarack.spark as source

    source._SMALL_FILE_BYTES, saved = 0, source._SMALL_FILE_BYTES
    try:
        plan = source.SdfReader(source._parse_options({"path": path, "table": "Items", "rowsPerPartition": "3000"}), None)
        partitions = plan.partitions()
    finally:
        source._SMALL_FILE_BYTES = saved
    assert [(p.index, p.count) for p in partitions] == [(i, 7) for i in range(7)]
    db = tk.SqlceDatabase(path)
    import pyarrow

    shares = [pyarrow.table(db.read_arrow("Items", share=(p.index, p.count))) for p in partitions]
    assert sum(len(s) for s in shares) == rows and min(len(s) for s in shares) > 0
    assert pyarrow.concat_tables(shares).column("Id").to_pylist() == list(range(rows))


def test_a_damaged_large_file_read_in_shares_fails_naming_the_file(spark: Any, tmp_path: Path) -> None:
    # Past the size that is opened on the driver and cut (about 2 rows a page).
    table = w.Table("T", [w.int_("Id"), w.nvarchar("Text", 2000)], rows=[(i, "x" * 1800) for i in range(4800)])
    path, written = make(tmp_path, table, name="large.sdf")
    frame = sdf(spark, path, "T", rowsPerPartition="1000")
    assert frame.rdd.getNumPartitions() == 5
    assert sorted(r["Id"] for r in frame.select("Id").collect()) == list(range(4800))
    lost = written.layout.tables["T"].data_pages[100]
    bad = save(tmp_path, w.damage.set_map_entry(written, lost, 0), "bad.sdf")
    with pytest.raises(spark_error(spark), match=re.escape(
            f"table T of {bad}: invalid .sdf structure: table T: its page list names logical id {lost}, "
            "which the page map does not place")):
        sdf(spark, bad, "T", rowsPerPartition="1000").collect()


@pytest.mark.parametrize(
    ("rows", "cores", "rows_per_partition", "shares"),
    [
        (3_000_000, 4, None, 4),  # one share per core
        (3_000_000, 64, None, 22),  # no share below MIN_SHARE_ROWS
        (100_000, 4, None, 1),
        (0, 4, None, 1),
        (3_000_000, 4, "1000000", 3),  # the option wins over the cores
        (3_000_001, 4, "1000000", 4),
    ],
)
def test_how_many_shares_a_table_is_cut_into(rows: int, cores: int, rows_per_partition: str | None, shares: int) -> None:
    pytest.importorskip("pyspark", reason="tamarack.spark needs PySpark")
    import tamarack.spark as source

    options = {"path": "x.sdf", "table": "T"} | ({"rowsPerPartition": rows_per_partition} if rows_per_partition else {})
    assert source.SdfReader(source._parse_options(options), None, cores)._shares(rows) == shares


# -- damaged and encrypted files ----------------------------------------------------------------------


def test_a_damaged_file_with_and_without_salvage(spark: Any, tmp_path: Path) -> None:
    table = w.Table("T", [w.int_("Id"), w.nvarchar("Text", 400)], rows=[(i, "t" * 300) for i in range(6)],
                    row_fragments={3: 3})
    path = save(tmp_path, w.damage.break_row_chain(w.build(w.Database([table])), "T", 3, "missing_slot"), "bad.sdf")
    with pytest.raises(spark_error(spark), match=re.escape("row continuation chain could not be fully resolved (row 3 of table T)")):
        sdf(spark, path, "T").collect()
    assert sorted(r["Id"] for r in sdf(spark, path, "T", salvage="true").collect()) == [0, 1, 2, 4, 5]


def test_an_encrypted_file_with_its_password_file(spark: Any, tmp_path: Path) -> None:
    secret = "s3cret-Pässwort"
    path, _ = make(tmp_path, items(5), name="locked.sdf", encryption=w.AES128_SHA256, password=secret)
    password_file = tmp_path / "password.txt"
    password_file.write_text(secret + "\n", encoding="utf-8")
    frame = sdf(spark, path, "Items", passwordFile=str(password_file))
    assert frame.count() == 5
    assert secret not in frame._jdf.queryExecution().toString()
    password_map = tmp_path / "passwords.json"
    password_map.write_text(json.dumps({"locked.sdf": secret}), encoding="utf-8")
    password_map.chmod(0o600)
    assert sdf(spark, path, "Items", passwordMap=str(password_map)).count() == 5
    password_file.write_text("Zq9-not-it\n", encoding="utf-8")
    with pytest.raises(spark_error(spark), match="InvalidPasswordError") as wrong:
        sdf(spark, path, "Items", passwordFile=str(password_file)).collect()
    assert "Zq9-not-it" not in str(wrong.value)
    with pytest.raises(spark_error(spark), match="takes no password option") as refused:
        sdf(spark, path, "Items", password=secret).collect()
    assert secret not in str(refused.value)


def test_shares_of_a_table_and_their_limits(tmp_path: Path) -> None:
    import pyarrow

    path, _ = make(tmp_path, items(3000, rows_per_page=50), name="pages.sdf")
    db = tk.SqlceDatabase(path)
    whole = pyarrow.table(db.read_arrow("Items")).column("Id").to_pylist()
    for count in (1, 2, 7, 60, 61, 500):
        parts = [pyarrow.table(db.read_arrow("Items", share=(i, count))).column("Id").to_pylist() for i in range(count)]
        assert [v for part in parts for v in part] == whole, count
    for share in ((0, 0), (-1, 2), (2, 2), (0, 2**24 + 1)):
        with pytest.raises(ValueError, match="share must be"):
            db.read_arrow("Items", share=share)


def _paged(rows: int = 40) -> w.Table:
    return w.Table("T", [w.int_("Id"), w.nvarchar("Text", 100)], rows=[(i, "x" * 50) for i in range(rows)],
                   rows_per_page=4)


# Damage that a strict whole read reports (a page missing from the list, row heads short of the
# stored count, a page that fails verification): the shares of the table, which no one adds up,
# must not read short in silence. (shares that fail, or "all"; the message; rows a salvage reads)
@pytest.mark.parametrize(("damage", "failing", "message", "salvaged"), [
    (lambda f, t: w.damage.set_map_entry(f, t.data_pages[5], 0), "all",
     "table T: its page list names logical id {unplaced}, which the page map does not place", 36),
    (lambda f, t: w.damage.free_row_slot(f, "T", 13), {2},
     "table T: its root page stores 40 rows but its pages hold 39; the pages of the others are missing", 39),
    (lambda f, t: w.damage.set_stored_row_count(f, "T", 45), {2}, "its root page stores 45 rows but its pages hold 40", 40),
    (lambda f, t: w.damage.set_page_kind(f, t.data_pages_physical[2], 0), {0, 2},
     "of table T: kind 0x00 found, 0x40 expected", 36),
], ids=["unmapped page", "freed row head", "count above the heads", "page of another kind"])
def test_shares_of_a_damaged_table_do_not_read_short(tmp_path: Path, damage: Any, failing: Any, message: str,
                                                     salvaged: int) -> None:
    _, written = make(tmp_path, _paged(), shuffle_pages=False)
    layout = written.layout.tables["T"]
    path = save(tmp_path, damage(written, layout), "bad.sdf")
    db = tk.SqlceDatabase(path)
    with pytest.raises(tk.InvalidSdfError):
        sum(batch.num_rows for batch in db.read_arrow("T"))  # what the whole read says
    outcomes: list[int | str] = []
    for index in range(3):
        try:
            outcomes.append(sum(batch.num_rows for batch in db.read_arrow("T", share=(index, 3))))
        except tk.InvalidSdfError as error:
            outcomes.append(str(error))
    expected = set(range(3)) if failing == "all" else failing
    assert {i for i, o in enumerate(outcomes) if isinstance(o, str)} == expected, outcomes
    assert all(message.format(unplaced=layout.data_pages[5]) in o for o in outcomes if isinstance(o, str)), outcomes
    # a salvage still reads what is left, its loss noted
    salvage = tamarack.open(path, salvage=True)
    assert len(salvage.read_table("T")) == salvaged and salvage.losses


def test_a_damaged_row_in_a_share_is_named_by_its_place_in_the_share(tmp_path: Path) -> None:
    table = w.Table("T", [w.int_("Id"), w.nvarchar("Text", 400)], rows=[(i, "t" * 300) for i in range(40)],
                    row_fragments={30: 3}, rows_per_page=4)
    path = save(tmp_path, w.damage.break_row_chain(w.build(w.Database([table])), "T", 30, "missing_slot"), "bad.sdf")
    db = tk.SqlceDatabase(path)
    outcomes = []
    for index in range(4):
        try:
            outcomes.append(sum(batch.num_rows for batch in db.read_arrow("T", share=(index, 4))))
        except tk.InvalidSdfError as error:
            outcomes.append(str(error))
    failed = [o for o in outcomes if isinstance(o, str)]
    assert len(failed) == 1, outcomes
    assert re.search(r"could not be fully resolved \(row \d+ from page index \d+ of table T\)$", failed[0]), failed[0]
    assert sum(o for o in outcomes if isinstance(o, int)) < 40
