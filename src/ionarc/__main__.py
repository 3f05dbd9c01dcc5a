"""The command line: ``python -m ionarc COMMAND``.

``run run.toml``
    Runs :func:`ionarc.pipeline.run` on a run description and prints its
    summary. An output that exists already is refused unless ``--overwrite``
    is given.
``simulate DIR --events N``
    Writes the demo's simulated run (:func:`ionarc.pipeline.simulate`): the
    LMA files and their description ``DIR/run.toml``, ready for
    ``python -m ionarc run DIR/run.toml``. A run that exists already in
    ``DIR`` is refused unless ``--overwrite`` is given.
``convert run.toml pulses.parquet``
    Writes a run's pulses (or hits, ``--hits``) as a table file and beside it
    the description of the run from it (:func:`ionarc.tables.convert`).
``--version``
    Prints the version.

Exit status 0 on success, 1 when a command fails on its input (a damaged or
missing file, a bad description, an output that exists: the message says
what and where), 2 for a bad command line, 130 when interrupted.
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import List, Optional


def _positive(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if n < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {n}")
    return n


def _parser() -> argparse.ArgumentParser:
    from . import __version__

    p = argparse.ArgumentParser(prog="python -m ionarc", description="ionarc: coincidence analysis of LMA runs.")
    p.add_argument("--version", action="version", version=f"ionarc {__version__}")
    sub = p.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    r = sub.add_parser("run", help="analyse a whole run described in a TOML file",
                       description="Read the run's files (LMA, or pulse or hit tables), find pulses, hits, "
                                   "hypotheses and the best combinations of every event, and write them as "
                                   "Parquet.")
    r.add_argument("description", help="the run description (TOML)")
    r.add_argument("-o", "--output", help="Parquet file to write instead of the description's output")
    r.add_argument("-j", "--threads", type=_positive, help="threads (default: every core)")
    r.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    r.add_argument("--overwrite", action="store_true", help="replace the output if it exists")
    r.add_argument("--skip-damaged", action="store_true",
                   help="go on past damaged files (their intact events are analysed) and write a report of them "
                        "beside the output")
    s = sub.add_parser("simulate", help="write the demo's simulated run and its description",
                       description="Simulate HD+ -> H+ + D+ break-ups seen by a square delay-line detector and "
                                   "write them as zero-suppressed LMA files, run_000.lma ..., with their run "
                                   "description run.toml; `python -m ionarc run DIR/run.toml` analyses them.")
    s.add_argument("directory", metavar="DIR", help="directory to write the run to (created if needed)")
    s.add_argument("-n", "--events", type=_positive, default=20_000, help="events of the run (default 20000)")
    s.add_argument("--files", type=_positive, default=1, help="LMA files the events are shared over (default 1)")
    s.add_argument("--seed", type=int, default=7,
                   help="seed of the simulation and of the analysis (default 7, the run of examples/demo.py)")
    s.add_argument("-j", "--threads", type=_positive, help="threads (default: every core)")
    s.add_argument("--overwrite", action="store_true", help="replace a run that exists in DIR")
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


def _run(args: argparse.Namespace) -> str:
    from . import pipeline

    summary = pipeline.run(args.description, output=args.output, threads=args.threads,
                           progress=False if args.quiet else True, overwrite=args.overwrite,
                           on_damage="skip" if args.skip_damaged else None)
    return str(summary)


def _simulate(args: argparse.Namespace) -> str:
    from . import pipeline

    names = ["run.toml"] + [f"run_{i:03d}.lma" for i in range(args.files)]
    there = [n for n in names if os.path.lexists(os.path.join(args.directory, n))]
    if there and not args.overwrite:
        raise FileExistsError(f"{os.path.join(args.directory, there[0])}: a run exists in {args.directory}; "
                              "give --overwrite to replace it")
    run, truth = pipeline.simulate(args.directory, args.events, files=args.files, seed=args.seed,
                                   threads=args.threads)
    description = os.path.join(args.directory, "run.toml")
    size = sum(os.path.getsize(f) for f in run.files)
    return (f"{args.events:,} events ({int(truth.hits.sum()):,} hits) written to {len(run.files)} LMA "
            f"file{'s' if len(run.files) != 1 else ''} ({size / 1e6:.1f} MB) and their description {description}; "
            f"analyse them with: python -m ionarc run {description}")


def _convert(args: argparse.Namespace) -> str:
    from . import tables
    from ._internal.toml import toml_text

    d = tables.convert(args.description, args.table, level="hits" if args.hits else "pulses",
                       layout=args.layout, threads=args.threads)
    target = args.describe or os.path.splitext(args.table)[0] + ".toml"
    with open(target, "w", encoding="utf-8") as f:
        f.write(toml_text(d))
    return f"{args.table} written; {target} describes the run from it"


def main(argv: Optional[List[str]] = None) -> int:
    """Run the command line; return the exit status."""
    args = _parser().parse_args(argv)
    try:
        message = {"run": _run, "simulate": _simulate, "convert": _convert}[args.command](args)
    except KeyboardInterrupt:
        print(f"ionarc {args.command}: interrupted", file=sys.stderr)
        return 130
    except (OSError, ValueError, TypeError, IndexError, OverflowError) as e:
        print(f"ionarc {args.command}: error: {e}", file=sys.stderr)
        return 1
    print(message)
    return 0


if __name__ == "__main__":
    sys.exit(main())
