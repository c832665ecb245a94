"""The Excel export of a writer-made table beside XlsxWriter alone, in one run: tamarack's
``write_workbook`` (rows read from the file as Arrow batches, each value written as a typed cell,
XlsxWriter in constant-memory mode) against XlsxWriter in the same mode writing the same values,
with the same typed calls and formats, from a list of rows already in memory. What counts is the
ratio of the two times, and the peak memory each adds while writing (the reference's list is
made before its peak is taken): the export's must stay flat, at a tenth of the rows as at all.

    .venv/bin/python bench/bench_excel.py [--rows 1000000] [--repeats 1]

Each measurement runs in a child process of its own, so that one's memory does not count in the
other's.
"""

from __future__ import annotations

import argparse
import datetime
import decimal
import json
import os
import sys
import time
from pathlib import Path

from environment import OUT, child_env, common_arguments, machine_info, module_info, run_child, setup_paths

import generated
from measure import current_rss, peak_rss, reset_peak_rss
from report import print_table, write_results

TABLE = generated.MIXED_TABLE
SCRIPT = Path(__file__).resolve()


def export_child(source: Path, out: Path) -> dict:
    import tamarack
    from tamarack.excel import write_workbook

    db = tamarack.open(source)
    db.list_tables()
    base = current_rss()
    reset_peak_rss()
    start = time.perf_counter()
    (table,) = write_workbook(db, out)
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "rows": table.rows, "peak_growth": peak_rss() - base}


def reference_child(source: Path, out: Path) -> dict:
    """XlsxWriter alone: the same cells written from a list, with the same calls and formats."""
    import tamarack
    import xlsxwriter

    columns = [column.name for column in tamarack.open(source).table_schema(TABLE)]
    rows = [
        tuple(float(v) if isinstance(v, decimal.Decimal) else v for v in row.values())
        for row in tamarack.open(source).iterate_table(TABLE, money_as_decimal=True)
    ]
    base = current_rss()
    reset_peak_rss()
    start = time.perf_counter()
    workbook = xlsxwriter.Workbook(str(out), {"constant_memory": True, "strings_to_numbers": False,
                                              "strings_to_formulas": False, "strings_to_urls": False})  # fmt: skip
    bold = workbook.add_format({"bold": True})
    money = workbook.add_format({"num_format": "#,##0.0000"})
    date = workbook.add_format({"num_format": "yyyy-mm-dd hh:mm:ss.000"})
    sheet = workbook.add_worksheet(TABLE)
    for col, name in enumerate(columns):
        sheet.write_string(0, col, name, bold)
    sheet.freeze_panes(1, 0)
    for number, row in enumerate(rows, start=1):
        for col, value in enumerate(row):
            if value is None:
                continue
            if isinstance(value, bool):
                sheet.write_boolean(number, col, value)
            elif isinstance(value, str):
                sheet.write_string(number, col, value)
            elif isinstance(value, datetime.datetime):
                sheet.write_datetime(number, col, value, date)
            elif col == 3:
                sheet.write_number(number, col, value, money)
            else:
                sheet.write_number(number, col, value)
    workbook.close()
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "rows": len(rows), "peak_growth": peak_rss() - base}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--child", nargs=3, metavar=("KIND", "SOURCE", "OUT"), help=argparse.SUPPRESS)
    common_arguments(parser)
    args = parser.parse_args()
    entries = setup_paths(args.installed)
    if args.child:
        kind, source, out = args.child
        measure = export_child if kind == "export" else reference_child
        print(json.dumps(measure(Path(source), Path(out))))
        return
    env = child_env(entries)
    extra = ["--installed"] if args.installed else []
    small = generated.mixed_table_file(max(args.rows // 10, 1))[0]
    full = generated.mixed_table_file(args.rows)[0]
    out = OUT / "excel-bench.xlsx"
    runs: dict[str, list[dict]] = {"export": [], "reference": [], "export_tenth": []}
    for _ in range(args.repeats):  # interleaved, minimum of each
        runs["export"].append(run_child(SCRIPT, ["export", str(full), str(out), *extra], env))
        runs["reference"].append(run_child(SCRIPT, ["reference", str(full), str(out), *extra], env))
        runs["export_tenth"].append(run_child(SCRIPT, ["export", str(small), str(out), *extra], env))
    out.unlink(missing_ok=True)
    best = {kind: min(items, key=lambda item: item["seconds"]) for kind, items in runs.items()}
    results = {
        "rows": args.rows,
        "export_s": best["export"]["seconds"],
        "reference_s": best["reference"]["seconds"],
        "ratio": best["export"]["seconds"] / best["reference"]["seconds"],
        "export_peak_growth_mb": best["export"]["peak_growth"] / 2**20,
        "reference_peak_growth_mb": best["reference"]["peak_growth"] / 2**20,
        "export_tenth_peak_growth_mb": best["export_tenth"]["peak_growth"] / 2**20,
        "module": module_info(),
        "machine": machine_info(),
    }
    print_table(
        f"Excel workbook of {args.rows:,} rows x 8 columns (minimum of {args.repeats})",
        ["export s", "XlsxWriter from a list s", "export / XlsxWriter", "export peak MB",
         f"export peak MB at {args.rows // 10:,} rows", "XlsxWriter peak MB (list not counted)"],
        [[results["export_s"], results["reference_s"], results["ratio"], results["export_peak_growth_mb"],
          results["export_tenth_peak_growth_mb"], results["reference_peak_growth_mb"]]],
    )  # fmt: skip
    write_results("bench_excel", results)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main()
