"""The command line: ``python -m ionarc run run.toml``, ``python -m ionarc convert run.toml pulses.parquet``.

``run`` runs :func:`ionarc.pipeline.run` on a run description and prints its
summary; ``convert`` writes a run's pulses (or hits, ``--hits``) as a table
file and beside it the description of the run from it
(:func:`ionarc.tables.convert`).
Exit status 0 on success, 1 when the run fails on its input (a damaged or
missing file, a bad description: the message says what and where), 2 for a
bad command line.
"""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python -m ionarc", description="ionarc: coincidence analysis of LMA runs.")
    sub = p.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    r = sub.add_parser("run", help="analyse a whole run described in a TOML file",
                       description="Read the run's files (LMA, or pulse or hit tables), find pulses, hits, "
                                   "hypotheses and the best combinations of every event, and write them as "
                                   "Parquet.")
    r.add_argument("description", help="the run description (TOML)")
    r.add_argument("-o", "--output", help="Parquet file to write instead of the description's output")
    r.add_argument("-j", "--threads", type=int, help="threads (default: every core)")
    r.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    r.add_argument("--skip-damaged", action="store_true",
                   help="go on past damaged files (their intact events are analysed) and write a report of them "
                        "beside the output")
    c = sub.add_parser("convert", help="write a run's pulses or hits as a table file, once",
                       description="Write the pulses (or hits) of a described run as a Parquet, Arrow IPC or "
                                   "HDF5 table, and beside it the description (TOML) of the same run from "
                                   "that table.")
    c.add_argument("description", help="the run description (TOML)")
    c.add_argument("table", help="the table file written (.parquet, .arrow, .h5)")
    c.add_argument("--hits", action="store_true", help="the hits rather than the pulse times")
    c.add_argument("--layout", help="wide or long (Parquet, Arrow); ragged or padded (HDF5)")
    c.add_argument("-d", "--describe", help="the description written (default: the table's name with .toml)")
    c.add_argument("-j", "--threads", type=int, help="threads (default: every core)")
    return p


def main(argv: Optional[List[str]] = None) -> int:
    """Run the command line; return the exit status."""
    args = _parser().parse_args(argv)
    from . import pipeline

    try:
        if args.command == "convert":
            import os

            from . import tables
            from ._internal.toml import toml_text

            d = tables.convert(args.description, args.table, level="hits" if args.hits else "pulses",
                               layout=args.layout, threads=args.threads)
            target = args.describe or os.path.splitext(args.table)[0] + ".toml"
            with open(target, "w", encoding="utf-8") as f:
                f.write(toml_text(d))
            print(f"{args.table} written; {target} describes the run from it")
            return 0
        summary = pipeline.run(args.description, output=args.output, threads=args.threads,
                               progress=False if args.quiet else True,
                               on_damage="skip" if args.skip_damaged else None)
    except KeyboardInterrupt:
        print(f"ionarc {args.command}: interrupted", file=sys.stderr)
        return 130
    except (OSError, ValueError, TypeError, IndexError, OverflowError) as e:
        print(f"ionarc {args.command}: error: {e}", file=sys.stderr)
        return 1
    print(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
