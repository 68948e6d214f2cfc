"""The benchmark's verdicts (bench/harness.py, bench/kinds.py): a target is MET or NOT MET only where
the whole interval of its figure lies on one side of it, and UNSURE where the noise could put the
figure on either side. The decision alone, on figures made up here; nothing is timed."""

import math
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))
import harness  # noqa: E402
import kinds  # noqa: E402

UNSURE = harness.UNSURE


def at_least(threshold):
    return lambda ratio: ratio >= threshold


def at_most(threshold):
    return lambda ratio: ratio <= threshold


@pytest.mark.parametrize("passes, value, bounds, expected", [
    (at_least(1.2), 1.5, (1.4, 1.6), True),
    (at_least(1.2), 1.0, (0.9, 1.1), False),
    (at_least(1.2), 1.25, (1.1, 1.4), UNSURE),  # the median passes, the interval reaches below
    (at_least(1.2), 1.15, (1.0, 1.3), UNSURE),  # the median fails, the interval reaches above
    (at_least(1.2), 1.3, (1.2, 1.4), True),  # the target itself passes
    (at_least(1.2), 1.5 * (1 - 0.997), (1.5 * 0.003, 1.5 * 1.997), UNSURE),  # ±99.7 % on a loaded machine
    (at_least(1.2), 1.5, (-math.inf, math.inf), UNSURE),  # fewer than three rounds: no interval known
    (at_most(1.25), 1.0, (0.9, 1.1), True),
    (at_most(1.25), 1.2, (1.1, 1.3), UNSURE),
    (at_most(1.25), 1.4, (1.3, 1.5), False),
    (at_least(1.2), 1.3, None, True),  # no interval (a peak of memory): the value alone decides
    (at_least(1.2), 1.1, None, False),
    (at_least(1.2), None, None, None),  # the figure is missing
    (at_least(1.2), None, (1.0, 2.0), None),
])
def test_decide(passes, value, bounds, expected):
    assert harness.decide(passes, value, bounds) == expected


@pytest.mark.parametrize("decisions, expected", [
    ([], True),
    ([True, True], True),
    ([True, UNSURE], UNSURE),
    ([UNSURE, False, True], False),  # one sure failure fails the target, whatever the noise elsewhere
    ([False, None], None),  # a missing figure leaves it not judged
    ([UNSURE, None], None),
])
def test_combined(decisions, expected):
    assert harness.combined(decisions) == expected


@pytest.mark.parametrize("summary, expected", [
    ({"ratio": 2.0, "ratio_interval": 0.1}, (1.8, 2.2)),
    ({"ratio": 2.0, "ratio_interval": None}, None),  # tarvix's own figures
    ({"ratio": None, "ratio_interval": 0.1}, None),
    (None, None),  # a peer not timed
])
def test_ratio_bounds(summary, expected):
    assert harness.ratio_bounds(summary) == pytest.approx(expected)


def test_lowest_bounds_are_those_of_the_lowest_ratio_in_every_round():
    summaries = [{"ratio": 1.5, "ratio_interval": 0.1}, {"ratio": 1.3, "ratio_interval": 0.2}]
    assert harness.lowest_bounds(summaries) == pytest.approx((1.04, 1.56))
    assert harness.lowest_bounds([*summaries, {"ratio": 1.4, "ratio_interval": None}]) is None
    assert harness.lowest_bounds([]) is None


def test_judged_figure_carries_its_spread():
    figure = harness.judged("canada", 1.25, at_least(1.2), " (ujson)", (1.0, 1.5))
    assert figure == {"document": "canada", "figure": "1.25 (ujson)", "met": UNSURE, "spread": pytest.approx(0.2)}
    assert harness.judged("canada", None, at_least(1.2))["met"] is None


def targets_of_every_kind():
    """A judgement with one target met, one not met, one unsure on two figures, one missing one."""
    return harness.judge([
        ("met", [harness.judged("a", 1.5, at_least(1.2), bounds=(1.4, 1.6))]),
        ("not met", [harness.judged("a", 1.0, at_least(1.2), bounds=(0.9, 1.1))]),
        ("unsure", [harness.judged("a", 1.25, at_least(1.2), bounds=(1.0, 1.5)),
                    harness.judged("b", 1.21, at_least(1.2), bounds=(1.1, 1.32)),
                    harness.judged("c", 1.5, at_least(1.2), bounds=(1.4, 1.6))]),
        ("missing", [harness.judged("a", None, at_least(1.2))]),
    ])


def test_judge_and_the_count_of_verdicts():
    judgement = targets_of_every_kind()
    assert [target["met"] for target in judgement] == [True, False, UNSURE, None]
    assert harness.verdict_word(judgement[2]) == "UNSURE (±20.0%)"  # the widest interval among the unsure
    assert harness.verdict_count(judgement, "document") == (
        "targets met on every document: 1 of 4; not met: 1; could not be judged, the noise too large: 1 "
        "(2 figures whose 95% interval spans the target); not judged, a figure missing: 1")


def test_print_verdict_marks_each_unsure_figure(capsys):
    harness.print_verdict(targets_of_every_kind(), "verdict", "nothing")
    lines = capsys.readouterr().out.splitlines()
    assert "  UNSURE (±20.0%) unsure" in lines
    assert sum("<- UNSURE (±" in line for line in lines) == 2
    assert sum("<- not met" in line for line in lines) == 1


@pytest.mark.parametrize("values, expected", [
    ([(1.3, (1.2, 1.4)), (1.5, (1.45, 1.55)), (1.1, (1.05, 1.15))], UNSURE),  # medians of the bounds 1.2, 1.4
    ([(1.3, (1.28, 1.32)), (1.5, (1.45, 1.55)), (1.1, (1.05, 1.15))], True),  # 1.28, 1.32
    ([(1.3, (1.28, 1.32)), (1.5, (1.0, 2.0)), (1.1, (1.05, 1.15))], UNSURE),  # 1.05, 1.32: one wide kind
    ([(1.3, (1.2, 1.4)), (1.5, None), (None, None)], True),  # a kind without an interval: the median alone
])
def test_kinds_median_judged_over_the_medians_of_the_bounds(values, expected):
    assert kinds.median_figure(values, 1.25)["met"] == expected
