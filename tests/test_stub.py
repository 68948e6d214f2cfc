"""The type stub shipped beside the module agrees with the module's own text signatures."""

import ast
import inspect
import pathlib

import pytest

import tarvix

STUB = pathlib.Path(tarvix.__file__).with_name("tarvix.pyi")


def stub_parameters(function):
    """The parameters of a stub function as (name, kind, has_default), `cls` dropped."""
    arguments = function.args
    kinds = [(a.arg, inspect.Parameter.POSITIONAL_ONLY) for a in arguments.posonlyargs]
    kinds += [(a.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD) for a in arguments.args]
    first_default = len(kinds) - len(arguments.defaults)
    parameters = [(name, kind, index >= first_default) for index, (name, kind) in enumerate(kinds)]
    return [p for p in parameters if p[0] != "cls"]


def stub_definitions():
    tree = ast.parse(STUB.read_text())
    definitions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    fragment = next(node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Fragment")
    definitions["Fragment"] = next(node for node in fragment.body if isinstance(node, ast.FunctionDef))
    return definitions


def test_stub_is_installed_beside_the_module():
    assert STUB.is_file(), f"no stub at {STUB}"


@pytest.mark.parametrize("name", ["loads", "dumps", "Fragment"])
def test_stub_matches_text_signature(name):
    runtime = inspect.signature(getattr(tarvix, name))
    expected = [(p.name, p.kind, p.default is not inspect.Parameter.empty) for p in runtime.parameters.values()]
    assert stub_parameters(stub_definitions()[name]) == expected
