"""Fail on an import circle inside the Python package.

Only the imports that run when a module is imported count: those at module
level (also under a module-level ``if``/``try``, but not under
``if TYPE_CHECKING:``).  Importing ``a.b.c`` runs ``a`` and ``a.b`` first, so
it counts as an import of each of them, except of the packages that hold the
importing module (they are already being imported).  Imports inside
functions are the way to depend on a module later, at call time, and are
left out.
"""

from __future__ import annotations

import ast
import sys
from pathlib import Path
from typing import Dict, Iterator, List, Set


def module_name(root: Path, path: Path) -> str:
    parts = list(path.relative_to(root.parent).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def top_level(body: List[ast.stmt]) -> Iterator[ast.stmt]:
    for node in body:
        if isinstance(node, ast.If):
            test = node.test
            name = test.id if isinstance(test, ast.Name) else test.attr if isinstance(test, ast.Attribute) else ""
            if name != "TYPE_CHECKING":
                yield from top_level(node.body)
            yield from top_level(node.orelse)
        elif isinstance(node, ast.Try):
            for block in (node.body, node.orelse, node.finalbody, *(h.body for h in node.handlers)):
                yield from top_level(block)
        else:
            yield node


def imported(name: str, is_package: bool, tree: ast.Module, known: Set[str]) -> Set[str]:
    found: Set[str] = set()

    def add(target: str) -> None:
        parts = target.split(".")
        for i in range(1, len(parts) + 1):
            prefix = ".".join(parts[:i])
            if prefix in known and prefix != name and not name.startswith(prefix + "."):
                found.add(prefix)

    package = name if is_package else name.rpartition(".")[0]
    for node in top_level(tree.body):
        if isinstance(node, ast.Import):
            for alias in node.names:
                add(alias.name)
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")
                base = base[: len(base) - (node.level - 1)]
                origin = ".".join(base + ([node.module] if node.module else []))
            else:
                origin = node.module or ""
            add(origin)
            for alias in node.names:  # from package import submodule
                add(f"{origin}.{alias.name}")
    return found


def cycles(graph: Dict[str, Set[str]]) -> List[List[str]]:
    found: List[List[str]] = []
    state: Dict[str, int] = {}
    stack: List[str] = []

    def visit(node: str) -> None:
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                found.append(stack[stack.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            visit(node)
    return found


def main(argv: List[str]) -> int:
    root = Path(argv[1] if len(argv) > 1 else "src/ionarc").resolve()
    paths = {module_name(root, p): p for p in sorted(root.rglob("*.py"))}
    known = set(paths)
    graph = {name: imported(name, path.name == "__init__.py", ast.parse(path.read_text(), str(path)), known)
             for name, path in paths.items()}
    found = cycles(graph)
    for circle in found:
        print("layout: import circle: " + " -> ".join(circle), file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
