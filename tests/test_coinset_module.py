"""The module ionarc.coinset itself: attributes, signatures, dispatch,
error translation and loading."""

import subprocess
import sys
import textwrap

import pytest

from ionarc import coinset
from reliability import skip_forced_unwind_under_sanitizer

HYP = {"pz": 1.0, "px": 0.0, "py": 0.0, "ke": 1.0}
HIT = {"t": 1.0, "x": 0.0, "y": 0.0, "as_": {"p": HYP}}


def test_module_attributes():
    assert coinset.__all__ == ["zip_to_hits", "combine", "as_minsqsum", "filter_duphits"]
    assert coinset.__doc__ is None
    public = {n for n in dir(coinset) if not n.startswith("_")}
    assert public == set(coinset.__all__)


SIGNATURES = {
    "zip_to_hits": [
        "(t: List[float], x: List[float], y: List[float]) -> List[ionarc.Hit]",
        "(t: List[float], x: List[float], y: List[float], flag: List[int]) -> List[ionarc.Hit]",
    ],
    "combine": [
        "(hits: List[ionarc.Hit], r: int) -> List[ionarc.CombinedHit]",
        "(hits: List[ionarc.Hit], r: int, white_list: Set[str]) -> List[ionarc.CombinedHit]",
    ],
    "as_minsqsum": [
        "(hit: ionarc.CombinedHit) -> ionarc.CombinedHit",
        "(hit: ionarc.CombinedHit, white_list: Set[str]) -> ionarc.CombinedHit",
        "(hits: List[ionarc.CombinedHit]) -> List[ionarc.CombinedHit]",
        "(hits: List[ionarc.CombinedHit], white_list: Set[str]) -> List[ionarc.CombinedHit]",
    ],
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_overloaded_docstrings(name):
    blocks = [f"{i}. {name}{sig}\n" for i, sig in enumerate(SIGNATURES[name], 1)]
    expected = f"{name}(*args, **kwargs)\nOverloaded function.\n\n" + "\n".join(blocks)
    assert getattr(coinset, name).__doc__ == expected


def test_single_overload_docstring_and_mismatch_text():
    sig = "(hits: List[ionarc.CombinedHit]) -> List[ionarc.CombinedHit]"
    assert coinset.filter_duphits.__doc__ == f"filter_duphits{sig}\n"
    with pytest.raises(TypeError) as err:
        coinset.filter_duphits([], [])
    assert str(err.value) == (
        "filter_duphits(): incompatible function arguments. The following argument types are "
        f"supported:\n    1. {sig}\n\nInvoked with: [], []"
    )


def test_mismatch_text_lists_every_overload_and_keywords():
    with pytest.raises(TypeError) as err:
        coinset.combine([HIT], r="2")
    lines = str(err.value).split("\n")
    assert lines[0] == (
        "combine(): incompatible function arguments. The following argument types are supported:"
    )
    assert lines[1:3] == [f"    {i}. {s}" for i, s in enumerate(SIGNATURES["combine"], 1)]
    assert lines[-1] == f"Invoked with: [{HIT!r}]; kwargs: r='2'"


@pytest.mark.parametrize(
    "call",
    [
        lambda: coinset.combine(hits=[HIT], r=1, white_list={"p"}),
        lambda: coinset.combine([HIT], 1, white_list={"p"}),
        lambda: coinset.combine([HIT], True, {"p"}),
    ],
    ids=["keywords", "mixed", "bool-r"],
)
def test_combine_with_white_list_reachable(call):
    (group,) = call()
    assert group["as_"] == {"p": HYP}


@pytest.mark.parametrize("r", [2.0, None, "1", 2**31])
def test_r_must_be_an_int32(r):
    with pytest.raises(TypeError):
        coinset.combine([HIT], r)


@pytest.mark.parametrize("container", [list, tuple])
def test_as_minsqsum_record_in_record_out(container):
    comb = {"comb": [HIT], "as_": {"p": HYP}}
    assert coinset.as_minsqsum(comb) == {"comb": [dict(HIT)], "as_": {"p": HYP}}
    assert coinset.as_minsqsum(container([comb])) == [{"comb": [dict(HIT)], "as_": {"p": HYP}}]
    assert coinset.as_minsqsum(hits=container([comb]), white_list={"q"}) == []
    assert coinset.as_minsqsum(hit=comb, white_list={"q"})["as_"] == {}


def test_unknown_keyword_is_a_mismatch():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        coinset.filter_duphits(hit=[])


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: coinset.combine([HIT], 0), IndexError, "basic_string::erase"),
        (lambda: coinset.combine([], 0), IndexError, "basic_string::erase"),
        (lambda: coinset.combine([HIT], 0, set()), IndexError, "basic_string::erase"),
    ],
    ids=["r0", "r0-empty", "r0-white-list"],
)
def test_native_errors_translated(call, exc, message):
    with pytest.raises(exc) as err:
        call()
    assert str(err.value) == message


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def test_import_without_pyspark_fails_cleanly():
    proc = run_python(
        """
        import sys
        sys.modules["pyspark"] = None  # as if not installed
        try:
            import ionarc.coinset
        except ImportError as e:
            print("ImportError:", e)
        print("alive", "ionarc.coinset" in sys.modules)
        """
    )
    assert proc.returncode == 0, proc.stderr
    first, alive = proc.stdout.strip().split("\n")[0], proc.stdout.strip().split("\n")[-1]
    assert first.startswith("ImportError: ModuleNotFoundError: No module named ")
    assert alive == "alive False"


def test_row_lookup_error_propagates_and_is_retried():
    proc = run_python(
        """
        import pyspark.sql as sql
        Row = sql.Row
        del sql.Row
        from ionarc import coinset
        try:
            coinset.combine([[1.0]], 1)
        except AttributeError as e:
            print("AttributeError")
        sql.Row = Row
        print(coinset.combine([Row(t=1.0, x=0.0, y=0.0, as_={"p": dict(pz=1.0, px=0.0, py=0.0, ke=0.0)})], 1)[0]["as_"])
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["AttributeError", "{'p':", "{'pz':", "1.0,", "'px':", "0.0,",
                                   "'py':", "0.0,", "'ke':", "0.0}}"]


def test_daemon_thread_inside_a_call_ends_quietly_at_exit():
    skip_forced_unwind_under_sanitizer()
    # The worker is inside the native part of combine when the script ends and
    # finishes it while the interpreter finalises: asking for the lock back
    # then ends the thread, which must not take the process down with it.
    proc = run_python(
        """
        import sys
        import threading
        import time
        import types

        from ionarc.coinset import combine

        class LastHit(dict):
            def __getitem__(self, key):
                if key == "as_":  # the last field read before the native part
                    converted.set()
                return super().__getitem__(key)

        class SlowToGo:
            # Dropped during finalisation; the lock is free while it sleeps.
            def __del__(self, sleep=time.sleep):
                sleep(0.5)

        converted = threading.Event()
        hyp = {name: {"pz": 1.0, "px": 0.0, "py": 0.0, "ke": 1.0} for name in ("p", "d")}
        hits = [{"t": float(i), "x": 0.0, "y": 0.0, "as_": hyp} for i in range(299)]
        hits.append(LastHit(t=299.0, x=0.0, y=0.0, as_=hyp))
        threading.Thread(target=combine, args=(hits, 2), daemon=True).start()
        converted.wait()
        # Held by a module of its own: the worker keeps __main__ alive.
        sys.modules["slow_to_go"] = types.ModuleType("slow_to_go")
        sys.modules["slow_to_go"].obj = SlowToGo()
        """
    )
    assert (proc.returncode, proc.stderr) == (0, "")
