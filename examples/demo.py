"""ionarc demo: a short coincidence analysis on events made up here.

Run with ``python examples/demo.py``; it needs nothing but the installed package.
"""

from __future__ import annotations


def coinset_demo() -> None:
    """Coincidence analysis of simulated events with ionarc.coinset."""
    print("coinset demo: not written yet")


def lma_demo() -> None:
    """Write a small LMA run and read it back with ionarc.wavedeck."""
    print("wavedeck demo: not written yet")


def main() -> None:
    coinset_demo()
    lma_demo()


if __name__ == "__main__":
    main()
