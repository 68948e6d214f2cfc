import functools
import gc
import importlib.metadata
import importlib.util
import os
import subprocess
import sys
import sysconfig
import tomllib
import weakref

import pytest

import tarvix
from conftest import ROOT
from helpers_decode import raised_by

loads, dumps, Fragment = tarvix.loads, tarvix.dumps, tarvix.Fragment


# ---------------------------------------------------------------------------- module attributes


def test_module_attributes():
    assert tarvix.__all__ == ["loads", "dumps", "Fragment"]
    assert type(tarvix.__all__) is list
    assert tarvix.__doc__ == ""
    public = {name for name in vars(tarvix) if not name.startswith("__")}
    assert public == {"loads", "dumps", "Fragment"}


def test_version_is_in_the_installed_distribution_metadata():
    # the module itself has no __version__ (see above); the version is the distribution's
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    assert importlib.metadata.version("tarvix") == project["version"]


@pytest.mark.parametrize(
    "function, signature, doc",
    [
        (loads, "(json, /, object_hook=None)", "Deserialize a JSON-encoded value."),
        (dumps, "(value, /, object_hook=None, check_circular=True)", "Serialize a value as JSON."),
    ],
    ids=["loads", "dumps"],
)
def test_functions(function, signature, doc):
    assert function.__text_signature__ == signature
    assert function.__doc__ == doc
    assert function.__module__ == "tarvix"
    assert function.__self__ is tarvix
    assert function.__name__ == function.__qualname__
    assert type(function).__name__ == "builtin_function_or_method"


def test_reimport_returns_the_same_module(monkeypatch):
    monkeypatch.delitem(sys.modules, "tarvix")
    again = importlib.import_module("tarvix")
    assert again is tarvix
    # loading the extension file once more runs its initialisation function again
    found = importlib.util.find_spec("tarvix")
    assert importlib.util.module_from_spec(found) is tarvix
    assert tarvix.__all__ == ["loads", "dumps", "Fragment"]
    assert tarvix.Fragment is Fragment


def test_second_interpreter_is_refused_and_the_first_keeps_working():
    interpreters = pytest.importorskip("_interpreters", reason="no sub-interpreter support in this interpreter")
    # the legacy configuration lets single-phase extension modules reach their own initialisation
    interpreter = interpreters.create(interpreters.new_config("legacy"))
    try:
        failure = interpreters.exec(interpreter, "import tarvix")
    finally:
        interpreters.destroy(interpreter)
    assert failure is not None, "the second interpreter imported the module"
    assert failure.type.__name__ == "ImportError"
    # the module's own refusal, or on a free-threaded interpreter the interpreter's, which refuses
    # every module of this kind before it is loaded
    assert ("sub-interpreters" in failure.msg or "subinterpreters" in failure.msg) and "not" in failure.msg, failure.msg
    assert loads('[1, {"a": 2}]') == [1, {"a": 2}]
    assert dumps([Fragment(b"1")]) == b"[1]"


FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
IMPORT_AND_REPORT = """
import sys, warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import tarvix
print(sys._is_gil_enabled(), [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)])
"""


@pytest.mark.skipif(not FREE_THREADED, reason="needs a free-threaded interpreter")
@pytest.mark.parametrize(("gil_setting", "gil_enabled", "warned"), [(None, True, True), ("0", False, False), ("1", True, False)])
def test_import_into_a_free_threaded_interpreter(gil_setting, gil_enabled, warned):
    # The module declares that it relies on the GIL: by default the interpreter turns the GIL on
    # when importing it, and says so; PYTHON_GIL=0 keeps it off.
    environment = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    if gil_setting is not None:
        environment["PYTHON_GIL"] = gil_setting
    result = subprocess.run([sys.executable, "-c", IMPORT_AND_REPORT], capture_output=True, text=True, env=environment,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    enabled, messages = result.stdout.strip().split(" ", 1)
    assert enabled == str(gil_enabled)
    assert ("The global interpreter lock (GIL) has been enabled to load module 'tarvix'" in messages) == warned, messages


# ---------------------------------------------------------------------------- argument binding


def hook(d):
    return d


BINDING_ERRORS = [
    # loads
    (loads, (), {}, "loads() missing 1 required positional argument: 'json'"),
    (loads, (), {"object_hook": None}, "loads() missing 1 required positional argument: 'json'"),
    (loads, ("1", None, 3), {}, "loads() takes from 1 to 2 positional arguments but 3 were given"),
    (loads, ("1", None, 3, 4), {"hook": 1}, "loads() takes from 1 to 2 positional arguments but 4 were given"),
    (loads, (), {"json": "1"}, "loads() got some positional-only arguments passed as keyword arguments: 'json'"),
    (loads, (), {"json": "1", "object_hook": None},
     "loads() got some positional-only arguments passed as keyword arguments: 'json'"),
    (loads, ("1",), {"hook": None}, "loads() got an unexpected keyword argument 'hook'"),
    (loads, (), {"json": "1", "hook": None}, "loads() got an unexpected keyword argument 'hook'"),
    (loads, (), {"hook": None, "json": "1"}, "loads() got an unexpected keyword argument 'hook'"),
    (loads, ("1",), {"Object_hook": None}, "loads() got an unexpected keyword argument 'Object_hook'"),
    (loads, ("1",), {"object_hook\udc80": None}, "loads() got an unexpected keyword argument 'object_hook\udc80'"),
    (loads, ("1", None), {"object_hook": None}, "loads() got multiple values for argument 'object_hook'"),
    (loads, ("1", None), {"x": None, "object_hook": None}, "loads() got an unexpected keyword argument 'x'"),
    (loads, ("1", None), {"object_hook": None, "x": None}, "loads() got multiple values for argument 'object_hook'"),
    # dumps
    (dumps, (), {}, "dumps() missing 1 required positional argument: 'value'"),
    (dumps, (), {"check_circular": True}, "dumps() missing 1 required positional argument: 'value'"),
    (dumps, (1, None, True, 4), {}, "dumps() takes from 1 to 3 positional arguments but 4 were given"),
    (dumps, (), {"value": 1}, "dumps() got some positional-only arguments passed as keyword arguments: 'value'"),
    (dumps, (1,), {"indent": 2}, "dumps() got an unexpected keyword argument 'indent'"),
    (dumps, (1, None), {"object_hook": None}, "dumps() got multiple values for argument 'object_hook'"),
    (dumps, (1, None, True), {"check_circular": True}, "dumps() got multiple values for argument 'check_circular'"),
    # the Fragment constructor
    (Fragment, (), {}, "Fragment.__new__() missing 1 required positional argument: 'bytes'"),
    (Fragment, (), {"validate": True}, "Fragment.__new__() missing 1 required positional argument: 'bytes'"),
    (Fragment, (b"1", True, 3), {}, "Fragment.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    (Fragment, (), {"bytes": b"1"},
     "Fragment.__new__() got some positional-only arguments passed as keyword arguments: 'bytes'"),
    (Fragment, (b"1",), {"valid": True}, "Fragment.__new__() got an unexpected keyword argument 'valid'"),
    (Fragment, (b"1", True), {"validate": True}, "Fragment.__new__() got multiple values for argument 'validate'"),
]


@pytest.mark.parametrize(
    "function, args, kwargs, message",
    BINDING_ERRORS,
    ids=[f"{f.__name__}-{i}" for i, (f, *_) in enumerate(BINDING_ERRORS)],
)
def test_binding_errors(function, args, kwargs, message):
    exception = raised_by(function, *args, **kwargs)
    assert type(exception) is TypeError
    assert exception.args == (message,)
    assert not hasattr(exception, "__notes__")


class IdentityName(str):
    """A keyword name that only equals itself, so that one call can pass the same text many times."""

    __hash__ = object.__hash__

    def __eq__(self, other):
        return self is other


class LoudName(str):
    """A keyword name whose own methods must not decide the binding."""

    def __str__(self):
        return "shown"

    __hash__ = object.__hash__

    def __eq__(self, other):
        return self is other


def name_list(name, count):
    names = [f"'{name}'"] * count
    return names[0] if count == 1 else " and ".join(names) if count == 2 else ", ".join(names[:-1]) + ", and " + names[-1]


@pytest.mark.parametrize("count", [1, 2, 3, 6, 7, 8, 64, 1000])
@pytest.mark.parametrize(
    "function, name, args, shown",
    [(loads, "json", (), "loads()"), (dumps, "value", (), "dumps()"), (Fragment, "bytes", (), "Fragment.__new__()")],
)
def test_any_number_of_positional_only_names_by_keyword(function, name, args, shown, count):
    keywords = {IdentityName(name): index for index in range(count)}
    assert len(keywords) == count
    exception = raised_by(function, *args, **keywords)
    assert type(exception) is TypeError
    assert exception.args == (f"{shown} got some positional-only arguments passed as keyword arguments: "
                              f"{name_list(name, count)}",)


def test_repeated_names_of_other_parameters():
    # the second of two names spelling the same optional parameter fills its slot twice
    twice = {IdentityName("object_hook"): None, IdentityName("object_hook"): None}
    assert str(raised_by(loads, "1", **twice)) == "loads() got multiple values for argument 'object_hook'"
    twice = {IdentityName("validate"): True, IdentityName("validate"): True}
    assert str(raised_by(Fragment, b"1", **twice)) == "Fragment.__new__() got multiple values for argument 'validate'"
    # a positional-only name met many times, then an unknown one: the unknown one is reported
    keywords = {IdentityName("json"): index for index in range(50)} | {"nope": 1}
    assert str(raised_by(loads, **keywords)) == "loads() got an unexpected keyword argument 'nope'"


def test_keyword_names_are_matched_by_their_text():
    assert loads("[{}]", **{LoudName("object_hook"): lambda d: 1}) == [1]
    assert dumps([1], **{LoudName("check_circular"): False}) == b"[1]"
    assert dumps(Fragment(b"x", **{LoudName("validate"): False})) == b"x"
    # the unexpected-keyword message shows str() of the name object
    assert str(raised_by(loads, "1", **{LoudName("hook"): 1})) == "loads() got an unexpected keyword argument 'shown'"


def test_binding_comes_before_any_argument_check():
    # wrong types everywhere: the binding failure is reported
    exception = raised_by(loads, 1, 2, 3)
    assert str(exception) == "loads() takes from 1 to 2 positional arguments but 3 were given"
    exception = raised_by(Fragment, "x", 1, foo=2)
    assert str(exception) == "Fragment.__new__() got an unexpected keyword argument 'foo'"


def test_optional_parameters_by_position_and_by_keyword():
    assert loads('[{"a": 1}]', hook) == [{"a": 1}]
    assert loads('[{"a": 1}]', object_hook=hook) == [{"a": 1}]
    assert dumps([1], None, False) == b"[1]"
    assert dumps([1], object_hook=None, check_circular=False) == b"[1]"
    assert dumps([1], check_circular=True, object_hook=hook) == b"[1]"
    assert dumps(Fragment(b"x", False)) == b"x"


VECTORCALL_KEYWORD_ERRORS = [
    (loads, ("1",), ("json", "json"),
     "loads() got some positional-only arguments passed as keyword arguments: 'json' and 'json'"),
    (loads, ("1",), ("json", "json", "json"),
     "loads() got some positional-only arguments passed as keyword arguments: 'json', 'json', and 'json'"),
    (dumps, (1,), ("value", "value", "value", "value"),
     "dumps() got some positional-only arguments passed as keyword arguments: 'value', 'value', 'value', and 'value'"),
    (loads, ("1",), ("object_hook", "object_hook"), "loads() got multiple values for argument 'object_hook'"),
    (loads, ("1",), (1,), "loads() got an unexpected keyword argument '1'"),
]


@pytest.mark.parametrize("function, args, names, message", VECTORCALL_KEYWORD_ERRORS)
def test_keyword_names_that_python_syntax_cannot_pass(function, args, names, message):
    testcapi = pytest.importorskip("_testcapi", reason="needs _testcapi to make raw vector calls")
    values = (None,) * len(names)
    exception = raised_by(testcapi.pyobject_vectorcall, function, args + values, names)
    assert type(exception) is TypeError
    assert exception.args == (message,)


# ---------------------------------------------------------------------------- argument conversion


class CallableInstance:
    def __call__(self, d):
        return d


class Methods:
    def method(self, d):
        return d


REFUSED_HOOKS = [
    (len, "builtin_function_or_method"),
    (print, "builtin_function_or_method"),
    (Methods().method, "method"),
    (dict, "type"),
    (functools.partial(hook), "partial"),
    (CallableInstance(), "CallableInstance"),
    (1, "int"),
    ("hook", "str"),
    (staticmethod(hook), "staticmethod"),
]


@pytest.mark.parametrize("function", [loads, dumps])
@pytest.mark.parametrize("refused, type_name", REFUSED_HOOKS, ids=[name for _, name in REFUSED_HOOKS])
def test_hook_must_be_a_plain_function(function, refused, type_name):
    exception = raised_by(function, "{}", object_hook=refused)
    assert type(exception) is TypeError
    assert exception.args == (f"argument 'object_hook': '{type_name}' object cannot be cast as 'function'",)
    assert exception.__cause__ is None
    assert not hasattr(exception, "__notes__")


def test_dumps_hook_error_comes_before_the_flag_error():
    exception = raised_by(dumps, 1, object_hook=print, check_circular=0)
    assert str(exception) == "argument 'object_hook': 'builtin_function_or_method' object cannot be cast as 'function'"


REFUSED_FLAGS = [(0, "int"), (1, "int"), (None, "NoneType"), ("true", "str"), (1.0, "float"), ([], "list")]


@pytest.mark.parametrize("refused, type_name", REFUSED_FLAGS, ids=[repr(v) for v, _ in REFUSED_FLAGS])
def test_flags_must_be_booleans(refused, type_name):
    for call, name in ((lambda: dumps(1, check_circular=refused), "check_circular"),
                       (lambda: Fragment(b"1", validate=refused), "validate")):
        exception = raised_by(call)
        assert type(exception) is TypeError
        assert exception.args == (f"argument '{name}': '{type_name}' object cannot be cast as 'bool'",)


@pytest.mark.parametrize(
    "refused, type_name",
    [("[]", "str"), (bytearray(b"1"), "bytearray"), (memoryview(b"1"), "memoryview"), (None, "NoneType"), (1, "int")],
)
def test_fragment_needs_bytes(refused, type_name):
    exception = raised_by(Fragment, refused)
    assert type(exception) is TypeError
    assert exception.args == (f"argument 'bytes': '{type_name}' object cannot be cast as 'bytes'",)


def cyclic_list():
    value = []
    value.append(value)
    return value


def check_circular_is(flag):
    """What dumps does with a value that contains itself under the flag: True refuses the cycle."""
    exception = raised_by(dumps, cyclic_list(), check_circular=flag)
    return str(exception) == "cycle detected"


def fragment_validates(flag):
    try:
        Fragment(b"", validate=flag)
    except ValueError:
        return True
    return False


def numpy_like(name, module="numpy", **namespace):
    """An instance of a class that presents itself as NumPy's boolean scalar type."""
    return type(name, (), {"__module__": module, **namespace})()


def raising(exception):
    def method(self):
        raise exception

    return method


@pytest.mark.parametrize("convert", [check_circular_is, fragment_validates], ids=["check_circular", "validate"])
def test_python_booleans(convert):
    assert convert(True) is True
    assert convert(False) is False


@pytest.mark.parametrize("convert", [check_circular_is, fragment_validates], ids=["check_circular", "validate"])
def test_numpy_booleans(convert):
    numpy = pytest.importorskip("numpy", reason="numpy is not installed")
    assert convert(numpy.True_) is True
    assert convert(numpy.False_) is False
    assert convert(numpy.bool_(1)) is True


@pytest.mark.parametrize("convert", [check_circular_is, fragment_validates], ids=["check_circular", "validate"])
def test_boolean_scalars_recognised_by_module_and_type_name(convert):
    assert convert(numpy_like("bool_", __bool__=lambda self: True)) is True
    assert convert(numpy_like("bool_", __bool__=lambda self: False)) is False
    assert convert(numpy_like("bool", __bool__=lambda self: False)) is False


class ModuleNameTwin(str):
    """A key in a class's dict that collides with "__module__", so that looking the module name
    up runs its __eq__, which runs `action` once."""

    action = None

    def __hash__(self):
        return hash("__module__")

    def __eq__(self, other):
        action, ModuleNameTwin.action = ModuleNameTwin.action, None
        if action is not None:
            action()
        return NotImplemented


class Truthy:
    def __bool__(self):
        return True


def boolean_scalar_dropping_its_class():
    """A NumPy-like boolean scalar whose class is taken from it and collected while the class's
    module name is read; returns the scalar and a record of whether the class was still alive."""
    # The twin comes first, so that the lookup meets it before the real name.
    cls = type("bool_", (), {ModuleNameTwin("twin"): 0, "__module__": "numpy", "__bool__": lambda self: True})
    flag, alive, seen = cls(), weakref.ref(cls), []
    del cls

    def drop_the_class():
        flag.__class__ = Truthy
        gc.collect()
        seen.append(alive() is not None)

    ModuleNameTwin.action = drop_the_class
    return flag, seen


@pytest.mark.parametrize("convert", [check_circular_is, fragment_validates], ids=["check_circular", "validate"])
def test_boolean_scalar_type_outlives_its_examination(convert):
    flag, seen = boolean_scalar_dropping_its_class()
    assert convert(flag) is True
    assert seen == [True]


@pytest.mark.parametrize(
    "value, type_name",
    [
        (numpy_like("Bool", __bool__=lambda self: False), "Bool"),
        (numpy_like("bool_", module="numpy.core", __bool__=lambda self: False), "bool_"),
        (numpy_like("bool_", module="numpyx", __bool__=lambda self: False), "bool_"),
    ],
)
def test_other_scalar_types_are_refused(value, type_name):
    exception = raised_by(Fragment, b"", validate=value)
    assert exception.args == (f"argument 'validate': '{type_name}' object cannot be cast as 'bool'",)


def test_numpy_non_boolean_scalars_are_refused():
    numpy = pytest.importorskip("numpy", reason="numpy is not installed")
    for value, type_name in ((numpy.int64(1), "int64"), (numpy.float64(0), "float64"), (numpy.array(True), "ndarray")):
        exception = raised_by(dumps, 1, check_circular=value)
        assert exception.args == (f"argument 'check_circular': '{type_name}' object cannot be cast as 'bool'",)


class TypeErrorSubclass(TypeError):
    pass


def test_truth_value_failures_of_boolean_scalars():
    missing = raised_by(Fragment, b"", validate=numpy_like("bool_"))
    assert type(missing) is TypeError
    assert missing.args == ("argument 'validate': object of type '<class 'numpy.bool_'>' does not define a '__bool__' conversion",)

    cause = KeyError("k")
    inner = TypeError("bad truth")
    inner.__cause__ = cause
    wrapped = raised_by(dumps, 1, check_circular=numpy_like("bool_", __bool__=raising(inner)))
    assert type(wrapped) is TypeError
    assert wrapped.args == ("argument 'check_circular': bad truth",)
    assert wrapped.__cause__ is cause

    # only exceptions of class exactly TypeError are rewritten
    for error in (ValueError("v"), TypeErrorSubclass("t"), ZeroDivisionError("z")):
        assert raised_by(Fragment, b"1", validate=numpy_like("bool_", __bool__=raising(error))) is error

    wrong_result = raised_by(Fragment, b"1", validate=numpy_like("bool_", __bool__=lambda self: 0))
    assert type(wrong_result) is TypeError
    assert wrong_result.args[0].startswith("argument 'validate': ")
