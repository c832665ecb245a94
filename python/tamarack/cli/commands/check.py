"""``tamarack check FILE``: an integrity check of the whole file; exit status 0 only when sound."""

from __future__ import annotations

import argparse

from _tamarack import InvalidSdfError, NotAnSdfError, ProblemKind, Severity

from ..command import Command
from ..errors import EXIT_DAMAGED, EXIT_OK
from ..options import Session
from ..text import print_json, show

JSON_HELP = """\
--json prints one object:
  {"file": str, "ok": bool, "problems": [{"kind": str, "table": str | null,
   "page": int | null, "slot": int | null, "message": str}, ...]}
A file that cannot even be opened gives one problem of kind "open".
Kinds "unused_page_damaged" (a page whose checksum fails that no table reads)
and "constraint_violation" (stored data that breaks its declaration) are
listed but do not make the file unsound on their own: "ok" and the exit status
count the other kinds.
"""

LISTED_ONLY = frozenset(str(kind) for kind in ProblemKind if kind.severity is Severity.NOTE)
"""Problem kinds that are listed without failing the check: the library's notes."""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.epilog = JSON_HELP + "\n" + (parser.epilog or "")
    parser.add_argument("file", metavar="FILE")
    parser.add_argument("--json", action="store_true", help="print the result as one JSON object")


def run(session: Session, args: argparse.Namespace) -> int:
    problems: list[dict[str, object]]
    try:
        db = session.open(args.file)
    except NotAnSdfError:
        raise
    except InvalidSdfError as error:
        problems = [{"kind": "open", "table": None, "page": None, "slot": None, "message": str(error)}]
    else:
        problems = [
            {"kind": str(p.kind), "table": p.table, "page": p.page, "slot": p.slot, "message": p.message}
            for p in db.check()
        ]
    sound = all(problem["kind"] in LISTED_ONLY for problem in problems)
    if args.json:
        print_json({"file": args.file, "ok": sound, "problems": problems})
    elif not problems:
        print(f"{show(args.file)}: ok")
    else:
        for problem in problems:
            where = [f"table {show(str(problem['table']))}"] if problem["table"] is not None else []
            if problem["page"] is not None:
                where.append(f"page {problem['page']}")
            if problem["slot"] is not None:
                where.append(f"slot {problem['slot']}")
            place = f" ({', '.join(where)})" if where else ""
            print(f"{problem['kind']}{place}: {show(str(problem['message']))}")
        verdict = "ok, " if sound else ""
        print(f"{show(args.file)}: {verdict}{len(problems)} problem{'' if len(problems) == 1 else 's'}")
    return EXIT_OK if sound else EXIT_DAMAGED


COMMAND = Command("check", "an integrity check of the whole file (exit status 0 only when sound)", add_arguments, run)
