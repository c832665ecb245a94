"""Every real file of the corpus, read through the public API and compared value for value with
its expected contents."""

from __future__ import annotations

from pathlib import Path

import pytest

import _tamarack as tk
from conftest import corpus_files, load_expected
from expected_values import assert_value_matches

FILES = corpus_files()


def open_database(corpus_dir: Path, name: str, expected: dict) -> tk.SqlceDatabase:
    path = str(corpus_dir / f"{name}.sdf")
    if expected.get("password"):
        return tk.SqlceDatabase(path, expected["password"])
    return tk.SqlceDatabase(path)


@pytest.mark.parametrize("name", FILES)
def test_header_probe_matches_manifest(corpus_dir: Path, name: str) -> None:
    expected = load_expected(name)
    path = str(corpus_dir / f"{name}.sdf")
    version = tk.SqlceDatabase.get_format_version_from_file(path)
    assert version.value == expected["version"]
    assert version != tk.FormatVersion.UNKNOWN
    assert tk.SqlceDatabase.get_encryption_mode_from_file(path).value == expected["enc_field"]


@pytest.mark.parametrize("name", FILES)
def test_tables_and_schemas(corpus_dir: Path, name: str) -> None:
    expected = load_expected(name)
    db = open_database(corpus_dir, name, expected)
    assert db.list_tables() == list(expected["tables"])
    for table, contents in expected["tables"].items():
        schema = [
            [c.ordinal, c.name, c.type_name, c.declared_size, c.precision, c.scale]
            for c in db.table_schema(table)
        ]
        assert schema == contents["schema"], table


@pytest.mark.parametrize("name", FILES)
def test_rows_match_value_for_value(corpus_dir: Path, name: str) -> None:
    expected = load_expected(name)
    db = open_database(corpus_dir, name, expected)
    for table, contents in expected["tables"].items():
        column_names = [column[1] for column in contents["schema"]]
        assert db.row_count(table) == contents["row_count"], table
        rows = db.read_table(table)
        iterated = list(db.iterate_table(table))
        assert len(rows) == len(iterated) == len(contents["rows"]), table
        for index, (row, same_row, expected_row) in enumerate(
            zip(rows, iterated, contents["rows"], strict=True)
        ):
            assert list(row) == column_names, f"{table}[{index}] key order"
            for column, tagged in zip(column_names, expected_row, strict=True):
                where = f"{name}:{table}[{index}].{column}"
                assert_value_matches(row[column], tagged, where)
                assert_value_matches(same_row[column], tagged, where + " (iterated)")


@pytest.mark.parametrize("name", [n for n in FILES if "encrypted" in n])
def test_encrypted_files_verify_and_export(corpus_dir: Path, name: str, tmp_path: Path) -> None:
    expected = load_expected(name)
    path = str(corpus_dir / f"{name}.sdf")
    password = expected["password"]
    mode = tk.EncryptionMode(expected["mode"])
    assert tk.SqlceDatabase.verify_password(path, password)
    assert not tk.SqlceDatabase.verify_password(path, password + "x")
    assert tk.SqlceDatabase.verify_password_with_mode(path, password, mode)
    db = tk.SqlceDatabase(path, password)
    assert db.resolved_encryption_mode() == mode
    assert db.get_encryption_mode().value == expected["enc_field"]

    plain = db.export_decrypted()
    copy = tmp_path / "plain.sdf"
    copy.write_bytes(plain)
    assert len(plain) == Path(path).stat().st_size
    assert tk.SqlceDatabase.get_encryption_mode_from_file(str(copy)) == tk.EncryptionMode.NONE
    assert password.encode("utf-16-le") not in plain
    reopened = tk.SqlceDatabase(str(copy))
    for table, contents in expected["tables"].items():
        assert len(reopened.read_table(table)) == len(contents["rows"]), table


@pytest.mark.parametrize("name", [n for n in FILES if "encrypted" not in n][:3])
def test_export_of_plain_file_is_byte_identical(corpus_dir: Path, name: str) -> None:
    path = corpus_dir / f"{name}.sdf"
    assert tk.SqlceDatabase(str(path)).export_decrypted() == path.read_bytes()
