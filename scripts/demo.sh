#!/usr/bin/env bash
# The main job on a built-in example: build and install tamarack, write a small shop database
# (example-out/shop.sdf, made by scripts/make_example.py with the project's test-file writer),
# show what is in it and export it to SQLite (example-out/shop.sqlite).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install.sh

python="$root/.venv/bin/python"
tamarack="$root/.venv/bin/tamarack"
out="example-out"  # relative to the checkout, ignored by git
mkdir -p "$out"

echo "== Writing the example database"
"$python" scripts/make_example.py "$out/shop.sdf"

echo
echo "== tamarack info example-out/shop.sdf"
"$tamarack" info "$out/shop.sdf"

echo
echo "== tamarack schema example-out/shop.sdf Products"
"$tamarack" schema "$out/shop.sdf" Products

echo
echo "== tamarack export example-out/shop.sdf example-out/shop.sqlite"
"$tamarack" export --force "$out/shop.sdf" "$out/shop.sqlite"

query='SELECT p.Name, SUM(o.Quantity) AS units, ROUND(SUM(o.Quantity * o.UnitPrice * (1 - o.Discount)), 2) AS revenue
FROM Orders o JOIN Products p ON p.ProductId = o.ProductId
GROUP BY p.ProductId ORDER BY revenue DESC LIMIT 5'

echo
echo "The SQLite copy is at: $out/shop.sqlite"
echo "Sample query (best sellers):"
echo "$query"
echo
"$python" - "$out/shop.sqlite" "$query" <<'PY'
import sqlite3
import sys
import unicodedata


def width(text):
    return sum(2 if unicodedata.east_asian_width(ch) in "WF" else 1 for ch in text)


connection = sqlite3.connect(sys.argv[1])
cursor = connection.execute(sys.argv[2])
names = [column[0] for column in cursor.description]
rows = cursor.fetchall()
numeric = [all(isinstance(row[i], (int, float)) for row in rows) for i in range(len(names))]
cells = [names, *[[f"{value:.2f}" if isinstance(value, float) else str(value) for value in row] for row in rows]]
widths = [max(width(row[i]) for row in cells) for i in range(len(names))]
for index, row in enumerate(cells):
    pad = [" " * (widths[i] - width(cell)) for i, cell in enumerate(row)]
    print("  ".join(p + cell if numeric[i] and index else cell + p for i, (cell, p) in enumerate(zip(row, pad))).rstrip())
    if index == 0:
        print("  ".join("-" * w for w in widths))
PY
echo
echo "Try also: $tamarack dump $out/shop.sdf Orders --format jsonl | head -3"
