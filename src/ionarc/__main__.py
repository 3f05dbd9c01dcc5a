"""The command line: ``python -m ionarc run run.toml``.

Runs :func:`ionarc.pipeline.run` on a run description and prints its summary.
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
                       description="Read the run's LMA files, find pulses, hits, hypotheses and the best "
                                   "combinations of every event, and write them as Parquet.")
    r.add_argument("description", help="the run description (TOML)")
    r.add_argument("-o", "--output", help="Parquet file to write instead of the description's output")
    r.add_argument("-j", "--threads", type=int, help="threads (default: every core)")
    r.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    r.add_argument("--skip-damaged", action="store_true",
                   help="go on past damaged files (their intact events are analysed) and write a report of them "
                        "beside the output")
    return p


def main(argv: Optional[List[str]] = None) -> int:
    """Run the command line; return the exit status."""
    args = _parser().parse_args(argv)
    from . import pipeline

    try:
        summary = pipeline.run(args.description, output=args.output, threads=args.threads,
                               progress=False if args.quiet else True,
                               on_damage="skip" if args.skip_damaged else None)
    except KeyboardInterrupt:
        print("ionarc run: interrupted", file=sys.stderr)
        return 130
    except (OSError, ValueError, TypeError, IndexError, OverflowError) as e:
        print(f"ionarc run: error: {e}", file=sys.stderr)
        return 1
    print(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
