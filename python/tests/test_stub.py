"""The stub of the C++ module names what the module has, with the same parameters."""

from __future__ import annotations

import ast
import inspect
import re
from pathlib import Path

import teskimgnet
from teskimgnet import _teskimgnet

STUB = Path(teskimgnet.__file__).with_name("_teskimgnet.pyi")


def stubbed() -> dict[str, dict[str, list[str] | None]]:
    """{class: {member: parameter names, or None for a property}}, and module constants under ""."""
    out: dict[str, dict[str, list[str] | None]] = {"": {}}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.AnnAssign):
            out[""][node.target.id] = None
        elif isinstance(node, ast.ClassDef):
            members = out.setdefault(node.name, {})
            for f in node.body:
                if isinstance(f, ast.FunctionDef):
                    prop = any(isinstance(d, ast.Name) and d.id == "property" for d in f.decorator_list)
                    members[f.name] = None if prop else [a.arg for a in f.args.args[1:]]
    return out


def bound_parameters(member) -> list[str]:
    # pybind11 writes the signature as the docstring's first line: name(self: T, a: int, ...) -> R
    params = re.match(r"\w+\((.*)\)", member.__doc__.splitlines()[0]).group(1)
    return [p.split(":")[0].strip() for p in params.split(", ")[1:] if p]


def test_the_stub_matches_the_module():
    stub = stubbed()
    assert set(stub[""]) == {n for n in vars(_teskimgnet) if n.isupper()}
    classes = {n for n, v in vars(_teskimgnet).items() if inspect.isclass(v)}
    assert set(stub) - {""} == classes
    for cls in classes:
        real = {n: v for n, v in vars(getattr(_teskimgnet, cls)).items() if not n.startswith("_") or n == "__init__"}
        assert set(stub[cls]) == set(real), cls
        for name, params in stub[cls].items():
            if params is None:
                assert isinstance(real[name], property), f"{cls}.{name}"
            else:
                assert params == bound_parameters(real[name]), f"{cls}.{name}"
