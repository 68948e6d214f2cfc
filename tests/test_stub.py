"""The type stub shipped beside the module agrees with the module's own text signatures, names and
docstrings. (`make test-types` holds it to the module with stubtest as well, where mypy is
installed.)"""

import ast
import inspect
import pathlib

import pytest

import tarvix

STUB = pathlib.Path(tarvix.__file__).with_name("tarvix.pyi")


def stub_parameters(function):
    """The parameters of a stub function as (name, kind, the default's repr, `empty`'s where there is
    none: 1 is not True), `cls` dropped."""
    arguments = function.args
    kinds = [(a.arg, inspect.Parameter.POSITIONAL_ONLY) for a in arguments.posonlyargs]
    kinds += [(a.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD) for a in arguments.args]
    defaults = [inspect.Parameter.empty] * (len(kinds) - len(arguments.defaults))
    defaults += [ast.literal_eval(default) for default in arguments.defaults]
    return [(name, kind, repr(default)) for (name, kind), default in zip(kinds, defaults) if name != "cls"]


def stub_tree():
    return ast.parse(STUB.read_text())


def stub_class(name):
    return next(node for node in stub_tree().body if isinstance(node, ast.ClassDef) and node.name == name)


def stub_definitions():
    definitions = {node.name: node for node in stub_tree().body if isinstance(node, ast.FunctionDef)}
    definitions["Fragment"] = next(node for node in stub_class("Fragment").body if isinstance(node, ast.FunctionDef))
    return definitions


def test_stub_is_installed_beside_the_module():
    assert STUB.is_file(), f"no stub at {STUB}"


@pytest.mark.parametrize("name", ["loads", "dumps", "Fragment"])
def test_stub_matches_text_signature(name):
    runtime = inspect.signature(getattr(tarvix, name))
    expected = [(p.name, p.kind, repr(p.default)) for p in runtime.parameters.values()]
    assert stub_parameters(stub_definitions()[name]) == expected


def test_stub_all_is_the_module_s():
    values = [node.value for node in stub_tree().body
              if isinstance(node, ast.AnnAssign) and getattr(node.target, "id", None) == "__all__"
              or isinstance(node, ast.Assign) and [getattr(target, "id", None) for target in node.targets] == ["__all__"]]
    assert [ast.literal_eval(value) for value in values] == [tarvix.__all__]


@pytest.mark.parametrize("name", ["loads", "dumps", "Fragment"])
def test_stub_docstring_starts_with_the_module_s(name):
    """The stub may say more than the module's docstring (what a user of json looks for), never
    other than it."""
    node = stub_class(name) if name == "Fragment" else stub_definitions()[name]
    assert ast.get_docstring(node, clean=True).startswith(inspect.cleandoc(getattr(tarvix, name).__doc__))
