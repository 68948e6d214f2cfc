"""A typed user project sees the types of the installed tarvix: mypy and pyright accept its right
calls (user_project/app.py) and report each of its wrong ones (user_project/wrong.py), and
nothing else; the right calls run and the wrong ones fail at run time, so that the stub is held to
what the module does; and mypy's stubtest finds the stub and the module in agreement.

Run by `make test-types` (scripts/wheels types) in a fresh virtual environment where the cp314
wheel, with the stub package it carries, is installed as a user installs it, with both
checkers; a checker that could not be installed is skipped, saying so.
"""

import ast
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

USER_PROJECT = Path(__file__).with_name("user_project")
# "wrong:" must be reported by every checker, "wrong for NAME:" by that one (the others cannot tell).
WRONG_MARK = re.compile(r"#\s*wrong(?: for (?P<checker>\w+))?:\s*(?P<why>.*)$")


def wrong_calls():
    """(line, why, the one checker that must report it or None for all) of each marked line of
    wrong.py."""
    lines = (USER_PROJECT / "wrong.py").read_text().splitlines()
    return [(number, match["why"], match["checker"]) for number, text in enumerate(lines, 1)
            if (match := WRONG_MARK.search(text))]


WRONG_CALLS = wrong_calls()


def run(command, project):
    return subprocess.run(command, cwd=project, capture_output=True, text=True, timeout=600,
                          env={**os.environ, "PYRIGHT_PYTHON_IGNORE_WARNINGS": "1"})


def mypy_errors(project):
    """{(file name, line): [message]} of mypy's errors over the project."""
    result = run([sys.executable, "-m", "mypy", "--no-color-output", "--no-error-summary", "."], project)
    errors = {}
    for line in result.stdout.splitlines():
        if match := re.match(r"(?P<file>[^:]+):(?P<line>\d+): error: (?P<message>.*)", line):
            errors.setdefault((Path(match["file"]).name, int(match["line"])), []).append(match["message"])
    assert result.returncode == (1 if errors else 0), result.stdout + result.stderr
    return errors


def pyright_errors(project):
    """{(file name, line): [message]} of pyright's errors over the project."""
    result = run([sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable, "."], project)
    try:
        report = json.loads(result.stdout)
    except json.JSONDecodeError:
        pytest.fail(f"pyright printed no report:\n{result.stdout}{result.stderr}")
    errors = {}
    for diagnostic in report["generalDiagnostics"]:
        if diagnostic["severity"] == "error":
            place = (Path(diagnostic["file"]).name, diagnostic["range"]["start"]["line"] + 1)
            errors.setdefault(place, []).append(diagnostic["message"])
    return errors


CHECKERS = {"mypy": mypy_errors, "pyright": pyright_errors}


@pytest.fixture(scope="module")
def user_project(tmp_path_factory):
    """The user's project, copied outside the source tree."""
    project = tmp_path_factory.mktemp("user_project")
    shutil.copytree(USER_PROJECT, project, dirs_exist_ok=True)
    return project


def require(module):
    if importlib.util.find_spec(module) is None:
        pytest.skip(f"{module} could not be installed here (scripts/wheels types said why)")


@pytest.fixture(scope="module", params=CHECKERS)
def checker(request):
    require(request.param)
    return request.param


@pytest.fixture(scope="module")
def errors(checker, user_project):
    return CHECKERS[checker](user_project)


def test_right_calls_pass(errors):
    assert {place: messages for place, messages in errors.items() if place[0] == "app.py"} == {}


@pytest.mark.parametrize("line, why, reporter", WRONG_CALLS, ids=[why for _, why, _ in WRONG_CALLS])
def test_wrong_call_is_reported(checker, errors, line, why, reporter):
    if reporter not in (None, checker):
        pytest.skip(f"{checker} cannot tell: {why}")
    assert ("wrong.py", line) in errors, f"line {line} ({why}) not reported; errors: {errors}"


def test_nothing_else_is_reported(errors):
    elsewhere = {place for place in errors if place[0] != "app.py"}
    assert elsewhere <= {("wrong.py", line) for line, _, _ in WRONG_CALLS}, errors


def test_stub_matches_the_runtime(user_project):
    """The installed stub against the installed module: names, `__all__`, each parameter's kind and
    default, which classes are final."""
    require("mypy")
    result = run([sys.executable, "-m", "mypy.stubtest", "tarvix"], user_project)
    assert result.returncode == 0, result.stdout + result.stderr


def test_right_calls_run(user_project):
    result = run([sys.executable, "-c", "import app"], user_project)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("line, why", [(line, why) for line, why, _ in WRONG_CALLS],
                         ids=[why for _, why, _ in WRONG_CALLS])
def test_wrong_call_fails_at_run_time(line, why):
    """Each wrong call, after wrong.py's other statements (its imports and definitions), raises: a
    checker that reports it is right to."""
    tree = ast.parse((USER_PROJECT / "wrong.py").read_text())
    marked = {number for number, _, _ in WRONG_CALLS}
    namespace = {}
    for statement in tree.body:
        if statement.lineno not in marked:
            exec(compile(ast.Module([statement], []), "wrong.py", "exec"), namespace)
    call = next(statement for statement in tree.body if statement.lineno == line)
    with pytest.raises((TypeError, AttributeError)):
        exec(compile(ast.Module([call], []), "wrong.py", "exec"), namespace)
