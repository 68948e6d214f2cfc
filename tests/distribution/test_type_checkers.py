"""A typed user project sees the types of the installed tarvix: mypy and pyright accept its right
calls (user_project/app.py) and report each of its wrong ones (user_project/wrong.py), and
nothing else.

Run by `make test-types` (scripts/wheels types) in a fresh virtual environment where the cp314
wheel, with the stub package it carries, is installed as a user installs it, with both
checkers; a checker that could not be installed is skipped, saying so.
"""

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
WRONG_MARK = re.compile(r"#\s*wrong:\s*(.*)$")


def wrong_calls():
    """(line, why) of each marked line of wrong.py."""
    lines = (USER_PROJECT / "wrong.py").read_text().splitlines()
    return [(number, match.group(1)) for number, text in enumerate(lines, 1) if (match := WRONG_MARK.search(text))]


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


@pytest.fixture(scope="module", params=CHECKERS)
def errors(request, user_project):
    if importlib.util.find_spec(request.param) is None:
        pytest.skip(f"{request.param} could not be installed here (scripts/wheels types said why)")
    return CHECKERS[request.param](user_project)


def test_right_calls_pass(errors):
    assert {place: messages for place, messages in errors.items() if place[0] == "app.py"} == {}


@pytest.mark.parametrize("line, why", wrong_calls(), ids=[why for _, why in wrong_calls()])
def test_wrong_call_is_reported(errors, line, why):
    assert ("wrong.py", line) in errors, f"line {line} ({why}) not reported; errors: {errors}"


def test_nothing_else_is_reported(errors):
    elsewhere = {place for place in errors if place[0] != "app.py"}
    assert elsewhere <= {("wrong.py", line) for line, _ in wrong_calls()}, errors
