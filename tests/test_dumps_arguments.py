"""dumps: argument binding and the checks of object_hook and check_circular."""

import functools

import pytest

from dumps_support import raises_exactly
from tarvix import dumps


def plain_function(value):
    return None


class CallableObject:
    def __call__(self, value):
        return None

    def method(self, value):
        return None


def hook_cast_error(type_name):
    return f"argument 'object_hook': '{type_name}' object cannot be cast as 'function'"


def flag_cast_error(type_name):
    return f"argument 'check_circular': '{type_name}' object cannot be cast as 'bool'"


def make_cycle_probe():
    """A value and a hook: the hook turns the value into a list holding it once, then into 1.

    With cycle checking the inner occurrence is refused before the hook sees it again; without, the
    hook is called twice and the result is [1]."""
    value = object()
    calls = []

    def hook(o):
        calls.append(o)
        return [o] if len(calls) == 1 else 1

    return value, hook


def encodes_with_cycle_check(flag):
    value, hook = make_cycle_probe()
    try:
        output = dumps(value, object_hook=hook, check_circular=flag)
    except ValueError as error:
        assert error.args == ("cycle detected",)
        return True
    assert output == b"[1]"
    return False


# ---------------------------------------------------------------- binding


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((), {}, "dumps() missing 1 required positional argument: 'value'"),
        ((), {"object_hook": None}, "dumps() missing 1 required positional argument: 'value'"),
        ((1, None, True, 4), {}, "dumps() takes from 1 to 3 positional arguments but 4 were given"),
        ((1, None, True, 4), {"bogus": 1}, "dumps() takes from 1 to 3 positional arguments but 4 were given"),
        ((), {"value": 1}, "dumps() got some positional-only arguments passed as keyword arguments: 'value'"),
        ((1,), {"value": 1}, "dumps() got some positional-only arguments passed as keyword arguments: 'value'"),
        ((1,), {"hook": None}, "dumps() got an unexpected keyword argument 'hook'"),
        ((1,), {"Object_hook": None}, "dumps() got an unexpected keyword argument 'Object_hook'"),
        ((1,), {"\u00e9": None}, "dumps() got an unexpected keyword argument '\u00e9'"),
        ((1,), {"\ud800": None}, "dumps() got an unexpected keyword argument '\ud800'"),
        ((), {"value": 1, "hook": None}, "dumps() got an unexpected keyword argument 'hook'"),
        ((1, None), {"object_hook": None}, "dumps() got multiple values for argument 'object_hook'"),
        ((1, None, True), {"check_circular": True}, "dumps() got multiple values for argument 'check_circular'"),
        # An unexpected keyword is reported as soon as binding reaches it, before a duplicate found later.
        ((1, None), {"hook": None, "object_hook": None}, "dumps() got an unexpected keyword argument 'hook'"),
        ((1, None), {"object_hook": None, "hook": None}, "dumps() got multiple values for argument 'object_hook'"),
    ],
)
def test_binding_errors(args, kwargs, message):
    error = raises_exactly(TypeError, message, dumps, *args, **kwargs)
    assert error.__context__ is None and error.__cause__ is None


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((), {}),
        ((None,), {}),
        ((None, True), {}),
        ((), {"object_hook": None, "check_circular": True}),
        ((), {"check_circular": True, "object_hook": None}),
        ((None,), {"check_circular": False}),
    ],
)
def test_optional_arguments_by_position_or_keyword(args, kwargs):
    assert dumps([1, {"a": None}], *args, **kwargs) == b'[1,{"a":null}]'


def test_hook_and_flag_bound_by_position():
    value, hook = make_cycle_probe()
    assert dumps(value, hook, False) == b"[1]"
    value, hook = make_cycle_probe()
    with pytest.raises(ValueError, match="^cycle detected$"):
        dumps(value, hook, True)


# ---------------------------------------------------------------- object_hook


@pytest.mark.parametrize(
    ("hook", "type_name"),
    [
        (print, "builtin_function_or_method"),
        ([].append, "builtin_function_or_method"),
        (CallableObject().method, "method"),
        (functools.partial(plain_function), "partial"),
        (CallableObject(), "CallableObject"),
        (CallableObject, "type"),
        (staticmethod(plain_function), "staticmethod"),
        (sorted, "builtin_function_or_method"),
        (0, "int"),
        (False, "bool"),
        ("f", "str"),
    ],
)
def test_hook_that_is_not_a_plain_function_is_refused(hook, type_name):
    # Refused even though the value needs no hook at all.
    raises_exactly(TypeError, hook_cast_error(type_name), dumps, 1, object_hook=hook)


def test_hook_type_name_is_the_qualified_name():
    class Inner:
        def __call__(self, value):
            return None

    raises_exactly(TypeError, hook_cast_error(Inner.__qualname__), dumps, 1, object_hook=Inner())
    assert "<locals>" in Inner.__qualname__


@pytest.mark.parametrize(
    "hook",
    [plain_function, lambda value: None, CallableObject.method.__get__(None, CallableObject)],
    ids=["def", "lambda", "unbound-method-function"],
)
def test_plain_functions_are_accepted_and_not_called_for_supported_values(hook):
    def refusing(value):
        raise AssertionError("the hook must not be called")

    assert dumps([1, "a"], object_hook=hook) == b'[1,"a"]'
    assert dumps([1, "a"], object_hook=refusing) == b'[1,"a"]'


def test_generator_and_coroutine_functions_have_the_function_type():
    def generator(value):
        yield value

    async def coroutine(value):
        return value

    assert dumps(1, object_hook=generator) == b"1"
    assert dumps(1, object_hook=coroutine) == b"1"


def test_none_hook_means_no_hook():
    assert dumps(1, object_hook=None) == dumps(1) == b"1"
    raises_exactly(ValueError, "cannot serialize type as JSON: <class 'set'>", dumps, {1}, object_hook=None)


# ---------------------------------------------------------------- check_circular


@pytest.mark.parametrize(
    ("flag", "type_name"),
    [(0, "int"), (1, "int"), (None, "NoneType"), (1.0, "float"), ("", "str"), ([], "list")],
)
def test_check_circular_must_be_a_bool(flag, type_name):
    raises_exactly(TypeError, flag_cast_error(type_name), dumps, 1, check_circular=flag)
    raises_exactly(TypeError, flag_cast_error(type_name), dumps, 1, None, flag)


def test_check_circular_default_and_bools():
    assert encodes_with_cycle_check(True)
    assert not encodes_with_cycle_check(False)
    value, hook = make_cycle_probe()
    with pytest.raises(ValueError, match="^cycle detected$"):
        dumps(value, object_hook=hook)


def test_bad_hook_is_reported_before_bad_flag():
    raises_exactly(TypeError, hook_cast_error("builtin_function_or_method"), dumps, 1, print, 0)
    raises_exactly(TypeError, hook_cast_error("int"), dumps, 1, check_circular=None, object_hook=5)


def numpy_like_bool(name="bool_", module="numpy", **namespace):
    """A class that presents itself as NumPy's boolean scalar type."""
    return type(name, (), {"__module__": module, **namespace})


class Boom(Exception):
    pass


def raise_boom(self):
    raise Boom("truth")


def raise_type_error(self):
    raise TypeError("no truth here")


@pytest.mark.parametrize("name", ["bool_", "bool"])
@pytest.mark.parametrize("truth", [True, False])
def test_numpy_named_bool_uses_its_truth_value(name, truth):
    flag = numpy_like_bool(name, __bool__=lambda self: truth)()
    assert encodes_with_cycle_check(flag) is truth


@pytest.mark.parametrize(
    "flag_type",
    [
        numpy_like_bool(module="numpy.core", __bool__=lambda self: True),
        numpy_like_bool(module="NumPy", __bool__=lambda self: True),
        numpy_like_bool(name="bool8", __bool__=lambda self: True),
        numpy_like_bool(name="Bool", __bool__=lambda self: True),
        numpy_like_bool(module=7, __bool__=lambda self: True),
    ],
    ids=["submodule", "case", "other-name", "name-case", "module-not-a-string"],
)
def test_other_bool_like_types_are_refused(flag_type):
    raises_exactly(TypeError, flag_cast_error(flag_type.__qualname__), dumps, 1, check_circular=flag_type())


def test_numpy_named_bool_without_truth_slot():
    flag_type = numpy_like_bool()
    raises_exactly(
        TypeError,
        f"argument 'check_circular': object of type '{flag_type}' does not define a '__bool__' conversion",
        dumps,
        1,
        check_circular=flag_type(),
    )


def test_numpy_named_bool_whose_truth_raises():
    flag = numpy_like_bool(__bool__=raise_boom)()
    with pytest.raises(Boom, match="^truth$") as info:
        dumps(1, check_circular=flag)
    assert not hasattr(info.value, "__notes__")
    raises_exactly(
        TypeError,
        "argument 'check_circular': no truth here",
        dumps,
        1,
        check_circular=numpy_like_bool(__bool__=raise_type_error)(),
    )


def test_numpy_bool_truth_error_comes_after_bad_hook():
    flag = numpy_like_bool(__bool__=raise_boom)()
    raises_exactly(TypeError, hook_cast_error("int"), dumps, 1, object_hook=1, check_circular=flag)


def test_real_numpy_bool_scalars():
    numpy = pytest.importorskip("numpy", reason="numpy is not installed")
    assert encodes_with_cycle_check(numpy.True_)
    assert not encodes_with_cycle_check(numpy.False_)
    assert not encodes_with_cycle_check(numpy.bool_(0))
    raises_exactly(TypeError, flag_cast_error("int64"), dumps, 1, check_circular=numpy.int64(1))
    raises_exactly(TypeError, flag_cast_error("ndarray"), dumps, 1, check_circular=numpy.array(True))
