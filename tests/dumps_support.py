"""Helpers shared by the encoder tests (test_dumps*.py)."""

import sys

import pytest


def raises_exactly(exception_class, message, function, *args, **kwargs):
    """Call function and check that it raises exactly exception_class with the single argument message."""
    with pytest.raises(BaseException) as info:
        function(*args, **kwargs)
    assert type(info.value) is exception_class, repr(info.value)
    assert info.value.args == (message,)
    return info.value


class HookFailure(Exception):
    """Raised by test hooks and conversions, to be recognised when it comes out of dumps."""


class OneShotHook:
    """A hook that gives its replies in turn, one per call, and records what it was given."""

    def __init__(self, *replies):
        self.replies = list(replies)
        self.seen = []

    def as_function(self):
        # dumps accepts only plain functions as hooks, so the bound method is wrapped in one.
        return lambda value: self(value)

    def __call__(self, value):
        self.seen.append(value)
        return self.replies.pop(0)


def refcounts(*objects):
    """The current reference counts of objects (the call's own references cancel out in comparisons)."""
    return [sys.getrefcount(o) for o in objects]


def self_list():
    """A list that holds itself."""
    a = [1]
    a.append(a)
    return a


def self_dict():
    """A dict that holds itself."""
    d = {"a": 1}
    d["k"] = d
    return d
