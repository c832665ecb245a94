"""Schema diagrams (``tamarack schema FILE --format mermaid|dot|svg|png``): the real Chinook file
against the script it was created from, the cardinality of each kind of foreign key, names that
neither syntax takes as they are, drawn by the real Graphviz, and the errors of the command."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import sdfwriter as w
import tamarack
from conftest import CORPUS
from tamarack.cli.program import main
from tamarack.diagram import draw, read_diagram, to_dot, to_mermaid
from test_keys import CHINOOK_SCRIPT, ChinookScript, _orders_key_and, _shop

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

MERMAID_RELATION = re.compile(r'^    "([^"]*)" (\|\||\|o)--(o\||o\{) "([^"]*)" : "([^"]*)"$', re.M)
DOT_EDGE = re.compile(r'^    "([^"]*)"(?::c\d+)? -> "([^"]*)"(?::c\d+)? \[label=<([^>]*)>', re.M)


def need_graphviz() -> None:
    if shutil.which("dot") is None:
        if os.environ.get("TAMARACK_REQUIRE_SERVERS"):
            pytest.fail("Graphviz's dot is not installed (scripts/test_packages.sh installs it)")
        pytest.skip("Graphviz's dot is not installed (Debian's graphviz)")


def drawn_svg(dot_source: str) -> str:
    return draw(dot_source, "svg").decode("utf-8")


@pytest.fixture(scope="module")
def chinook() -> tuple[tamarack.SqlceDatabase, ChinookScript]:
    if not CHINOOK_SCRIPT.is_file():
        pytest.skip(f"real-file corpus not present at {CORPUS}")
    return tamarack.open(CORPUS / "chinook-40.sdf"), ChinookScript(CHINOOK_SCRIPT.read_text(encoding="utf-8"))


def test_chinook_diagrams_show_every_table_and_foreign_key_of_its_script(chinook, capsys) -> None:
    db, script = chinook
    expected_keys = {
        (name, table, target) for table, keys in script.foreign_keys.items() for name, _, target, *_ in keys
    }
    assert len(script.not_null) == 11 and len(expected_keys) == 11

    assert main(["schema", str(CORPUS / "chinook-40.sdf"), "--format", "mermaid"]) == 0
    mermaid = capsys.readouterr().out
    assert mermaid.startswith("erDiagram\n")
    assert set(re.findall(r'^    "([^"]*)" \{$', mermaid, re.M)) == set(script.not_null)
    relations = MERMAID_RELATION.findall(mermaid)
    assert {(name, child, parent) for parent, _, _, child, name in relations} == expected_keys
    assert len(relations) == 11
    # Every column with its type, its key marks from the script.
    for table, (_, key_columns) in script.primary_keys.items():
        block = re.search(rf'^    "{table}" \{{\n(.*?)^    \}}$', mermaid, re.M | re.S)
        assert block is not None
        lines = block.group(1).splitlines()
        assert [line.split()[1] for line in lines] == [c.name for c in db.table_schema(table)]
        fk_columns = {c for _, columns, *_ in script.foreign_keys.get(table, []) for c in columns}
        for line in lines:
            _, column, *marks = line.split(maxsplit=2)
            expected = ", ".join(m for m, on in (("PK", column in key_columns), ("FK", column in fk_columns)) if on)
            assert (marks[0] if marks else "") == expected, line
    assert '"Invoice" {\n        int InvoiceId PK\n        int CustomerId FK\n' in mermaid
    assert "        numeric(10-2) Total\n" in mermaid

    assert main(["schema", str(CORPUS / "chinook-40.sdf"), "--format", "dot"]) == 0
    dot = capsys.readouterr().out
    assert set(re.findall(r'^    "([^"]*)" \[label=', dot, re.M)) == set(script.not_null)
    assert {(name, child, parent) for child, parent, name in DOT_EDGE.findall(dot)} == expected_keys


def test_chinook_drawn_by_graphviz_has_its_11_tables_and_11_edges(chinook, tmp_path: Path) -> None:
    need_graphviz()
    out = tmp_path / "chinook.svg"
    assert main(["schema", str(CORPUS / "chinook-40.sdf"), "--format", "svg", "-o", str(out)]) == 0
    svg = out.read_text(encoding="utf-8")
    assert svg.count('class="node"') == 11 and svg.count('class="edge"') == 11
    assert ">FK_InvoiceLineTrackId<" in svg and ">numeric(10,2) not null<" in svg
    png = tmp_path / "chinook.png"
    assert main(["schema", str(CORPUS / "chinook-40.sdf"), "--format", "png", "-o", str(png)]) == 0
    assert png.read_bytes().startswith(PNG_SIGNATURE) and png.stat().st_size > 10_000


def _pair(child_key: list[str], child_nullable: bool) -> list[w.Table]:
    """Parent (Id) and Child (Id, ParentId): a foreign key on ``child_key`` to the parent's key;
    Child's primary key is its Id."""
    parent_index, parent_key = w.primary_key("PK_Parent", ["Id"])
    child_index, child_pk = w.primary_key("PK_Child", ["Id"])
    return [
        w.Table("Parent", [w.int_("Id", nullable=False)], rows=[(1,)], indexes=[parent_index],
                constraints=[parent_key]),
        w.Table("Child", [w.int_("Id", nullable=False), w.int_("ParentId", nullable=child_nullable)],
                rows=[(1, 1)], indexes=[child_index],
                constraints=[child_pk, w.foreign_key("FK_Child_Parent", child_key, "Parent", "PK_Parent")]),
    ]  # fmt: skip


CARDINALITIES = [
    # (foreign key columns, NOT NULL?, Mermaid markers, DOT arrowhead at Parent, arrowtail at Child)
    (["ParentId"], True, "||--o{", "teetee", "crowodot"),   # each child has one parent, a parent many
    (["ParentId"], False, "|o--o{", "teeodot", "crowodot"),  # a child may have no parent
    (["Id"], True, "||--o|", "teetee", "teeodot"),          # the child's key: one child per parent at most
]  # fmt: skip


@pytest.mark.parametrize("key, not_null, markers, head, tail", CARDINALITIES)
def test_cardinality_follows_nullability_and_uniqueness(
    tmp_path: Path, key: list[str], not_null: bool, markers: str, head: str, tail: str
) -> None:
    path = tmp_path / "pair.sdf"
    w.write(w.Database(_pair(key, child_nullable=not not_null)), path)
    diagram = read_diagram(tamarack.open(path))
    assert f'    "Parent" {markers} "Child" : "FK_Child_Parent"\n' in to_mermaid(diagram)
    assert f"arrowtail={tail}, arrowhead={head}];" in to_dot(diagram)


ODD_NAMES = [
    'Say "hi"', "back\\slash\\", "new\nline", "{braces} & <angles>", "Ünïcødé 表", "node", "x\\x22", "#7",
]


def test_names_neither_syntax_takes_as_they_are_stay_apart_and_draw(tmp_path: Path) -> None:
    """Quotes, backslashes (one at the end), line ends, markup and keywords as table and column
    names: the DOT goes through the real Graphviz with one node per table and every name shown;
    Mermaid gets every table as one quoted name and every column as one word."""
    tables = [
        w.Table(name, [w.int_(name, nullable=False), w.nvarchar("Plain", 10)], rows=[(1, "a")])
        for name in ODD_NAMES
    ]
    path = tmp_path / "odd.sdf"
    w.write(w.Database(tables), path)
    diagram = read_diagram(tamarack.open(path))

    mermaid = to_mermaid(diagram)
    entities = re.findall(r'^    "([^"\n]*)" \{$', mermaid, re.M)
    assert len(entities) == len(ODD_NAMES) == len(set(entities))
    assert '"Say #quot;hi#quot;"' in mermaid and '"new\\x0aline"' in mermaid
    assert '"{braces} & #lt;angles#gt;"' in mermaid and '"#35;7"' in mermaid
    attribute = re.compile(r'^        [A-Za-z][A-Za-z0-9_()-]* [A-Za-z_][A-Za-z0-9_-]*( "[^"\n]*")?$')
    columns = [line for line in mermaid.splitlines() if line.startswith("        ")]
    assert len(columns) == 2 * len(ODD_NAMES) and all(attribute.match(line) for line in columns), columns

    dot = to_dot(diagram)
    ids = re.findall(r'^    ("(?:[^"\\]|\\[^"\n])*") \[label=', dot, re.M)
    assert len(ids) == len(ODD_NAMES) == len(set(ids))
    need_graphviz()
    svg = drawn_svg(dot)
    assert svg.count('class="node"') == len(ODD_NAMES)
    for shown in ("Say &quot;hi&quot;", "back\\slash\\", "new\\x0aline", "{braces} &amp; &lt;angles&gt;", "Ünïcødé 表"):
        assert f">{shown}<" in svg


def test_a_table_with_damaged_keys_is_drawn_without_them(tmp_path: Path, capsys) -> None:
    _shop(tmp_path / "damaged.sdf", **_orders_key_and(w.foreign_key("FK_x", ["Customer"], "Gone", "PK_Gone")))
    assert main(["schema", str(tmp_path / "damaged.sdf"), "--format", "mermaid"]) == 0
    out, err = capsys.readouterr()
    assert "table Orders: its keys are left out of the diagram" in err and "refers to table Gone" in err
    assert set(re.findall(r'^    "([^"]*)" \{$', out, re.M)) == {"Customers", "Notes", "Orders"}
    assert "int Id PK" in out and "--" not in out  # Customers keeps its key; no relationship is left


def test_one_table_is_drawn_with_its_neighbours(chinook, capsys) -> None:
    assert main(["schema", str(CORPUS / "chinook-40.sdf"), "Album", "--format", "mermaid"]) == 0
    out = capsys.readouterr().out
    assert re.findall(r'^    "([^"]*)" \{$', out, re.M) == ["Album", "Artist", "Track"]
    assert [r[4] for r in MERMAID_RELATION.findall(out)] == ["FK_AlbumArtistId", "FK_TrackAlbumId"]


def _cli(*args: str, path: str | None = None) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ)
    if path is not None:
        env["PATH"] = path
    import sys

    return subprocess.run([sys.executable, "-m", "tamarack", *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, env=env, timeout=120)  # fmt: skip


COMMAND_ERRORS = [
    ("svg without Graphviz", ["--format", "svg"], True, 1, "needs Graphviz's dot program, which is not installed"),
    ("-o without a diagram", ["-o", "x.txt"], False, 2, "-o writes a diagram"),
    ("--json beside a diagram", ["--json", "--format", "dot"], False, 2, "--json and --format dot"),
    ("an output that exists", ["--format", "mermaid", "-o", "{existing}"], False, 1, "already exists"),
]  # fmt: skip


@pytest.mark.parametrize("case, args, hide_dot, status, message", COMMAND_ERRORS, ids=[c[0] for c in COMMAND_ERRORS])
def test_command_errors(tmp_path: Path, case: str, args: list[str], hide_dot: bool, status: int, message: str) -> None:
    path = tmp_path / "pair.sdf"
    w.write(w.Database(_pair(["ParentId"], child_nullable=False)), path)
    existing = tmp_path / "existing.mmd"
    existing.write_text("keep")
    args = [a.replace("{existing}", str(existing)) for a in args]
    empty = tmp_path / "no-programs"
    empty.mkdir()
    done = _cli("schema", str(path), *args, path=str(empty) if hide_dot else None)
    assert (done.returncode, done.stdout) == (status, "")
    assert message in done.stderr.splitlines()[-1], done.stderr  # one line (after the usage)
    assert existing.read_text() == "keep"
