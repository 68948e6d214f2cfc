"""The benchmark's verdicts (bench/harness.py, bench/kinds.py, bench/scaling.py): a target is MET or NOT MET only where
the whole interval of its figure lies on one side of it, and UNSURE where the noise could put the
figure on either side. The decision alone, on figures made up here; nothing is timed."""

import math
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))
import harness  # noqa: E402
import kinds  # noqa: E402
import scaling  # noqa: E402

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


def encode_timing(median_ms, ratio, ratio_interval):
    return {"median_ms": median_ms, "ratio": ratio, "ratio_interval": ratio_interval}


def ordered_kind(as_dicts):
    """An OrderedDict kind's result: tarvix's encode at 3 ms, its encode of the same dicts AS_DICTS."""
    result = {"group": "containers", "items": 1000, "repeats_strings": True, "against_dicts": True,
              "decode": {}, "encode": {"tarvix": encode_timing(3.0, 1.0, None),
                                       "msgspec": encode_timing(3.6, 1.2, 0.01)}}
    if as_dicts is not None:
        result["as_dicts"] = as_dicts
    return result


@pytest.mark.parametrize("as_dicts, value, bounds, met", [
    # the dicts' time over the OrderedDicts', turned over: OrderedDicts 2.5x, 1.25x the dicts' time
    (encode_timing(1.2, 0.4, 0.1), 2.5, (1 / 0.44, 1 / 0.36), False),
    (encode_timing(2.4, 0.8, 0.05), 1.25, (1 / 0.84, 1 / 0.76), True),
    (encode_timing(2.1, 0.7, 0.1), 1 / 0.7, (1 / 0.77, 1 / 0.63), UNSURE),  # 1.30 to 1.59
    (encode_timing(2.1, 0.7, 1.5), 1 / 0.7, (1 / 1.75, math.inf), UNSURE),  # an interval past zero: no bound above
    (encode_timing(2.1, 0.7, None), 1 / 0.7, None, True),  # fewer than three rounds: the median alone
    (None, None, None, None),  # tarvix's encode failed its check: not timed
])
def test_ordered_dicts_judged_against_the_same_entries_in_dicts(as_dicts, value, bounds, met):
    result = ordered_kind(as_dicts)
    assert kinds.ordered_over_dicts(result) == (pytest.approx(value), pytest.approx(bounds))
    [figure] = kinds.ordered_figures({"odict2": result})
    assert figure["met"] == met


def test_a_kind_encoded_alone_has_no_decode_figure():
    results = {"odict2": ordered_kind(encode_timing(2.4, 0.8, 0.05)),
               "dict2": {**ordered_kind(None), "against_dicts": False,
                         "decode": {"tarvix": encode_timing(3.0, 1.0, None), "json": encode_timing(6.0, 2.0, 0.01)}}}
    judgements = kinds.verdict(results)
    decoded = [figure["document"] for target in judgements["decode"] for figure in target["figures"]]
    assert set(decoded) == {"dict2", "median"}
    encoded = {target["target"].split(":")[0]: [figure["document"] for figure in target["figures"]]
               for target in judgements["encode"]}
    assert encoded["encode, numbers, constants, short text, containers"] == ["odict2", "dict2"]
    assert encoded["encode, OrderedDicts"] == ["odict2"]


def series(**ratios):
    """A library's scaling figures: RATIOS as {"x2": [per repeat], ...}."""
    return {"rates": {"1": 100.0}, "ratios": {name[1:]: values for name, values in ratios.items()}, "busy": {}}


@pytest.mark.parametrize("ours, theirs, expected", [
    ([1.9, 2.0, 1.95], [1.5, 1.6, 1.55], True),
    ([1.4, 1.5, 1.45], [1.8, 1.9, 1.85], False),
    ([1.7, 1.9, 1.8], [1.85, 1.95, 1.9], UNSURE),  # the ranges overlap, whichever median is higher
    ([1.8, 1.8, 1.8], [1.8, 1.8, 1.8], UNSURE),  # equal ranges touch
])
def test_scaling_compared_over_the_ranges(ours, theirs, expected):
    assert scaling.not_behind(ours, theirs) == expected


@pytest.mark.parametrize("tarvix, json, expected", [
    # 2, 4 and 8 threads on one shared value: each count judged against its own target and json's
    ({"x2": [1.9, 1.95], "x4": [3.6, 3.7], "x8": [6.5, 6.8]}, {"x2": [1.5, 1.6], "x4": [2.0, 2.2], "x8": [2.5, 3.0]},
     {"ints6k x2": True, "ints6k x4": True, "ints6k x8": True}),
    ({"x2": [1.9, 1.95], "x4": [3.0, 3.2]}, {"x2": [1.95, 1.97], "x4": [2.0, 2.2]},
     {"ints6k x2": UNSURE, "ints6k x4": False}),  # x2 above its target, but within json's range; no 8 threads
    ({"x2": [1.7, 1.9]}, {"x2": [1.2, 1.3]}, {"ints6k x2": UNSURE}),  # the range spans 1.8
    ({"x2": [1.1, 1.2]}, {"x2": [0.6, 0.7]}, {"ints6k x2": False}),  # ahead of json, far below the target
    ({"x2": [1.9, 2.0]}, None, {"ints6k x2": True}),  # json not measured: the target alone
])
def test_shared_encode_targets_per_thread_count(tarvix, json, expected):
    row = {"tarvix": series(**tarvix), **({"json": series(**json)} if json else {})}
    figures = scaling.shared_encode_figures({"ints6k": {"encode shared": row}})
    assert {figure["document"]: figure["met"] for figure in figures} == expected


def test_decode_target_in_each_mode_and_own_copy_target_against_the_best_peer():
    results = {"twitter": {
        "decode own": {"tarvix": series(x2=[1.95, 1.97]), "json": series(x2=[1.98, 1.99])},
        "decode shared": {"tarvix": series(x2=[1.5, 1.6])},
        "encode own": {"tarvix": series(x2=[1.92, 1.96]), "json": series(x2=[1.5, 1.6]), "ujson": series(x2=[1.7, 1.8])},
    }}
    decodes = {figure["document"]: figure["met"] for figure in scaling.decode_figures(results)}
    assert decodes == {"twitter own": True, "twitter shared": False}
    owns = {figure["document"]: (figure["met"], figure["figure"]) for figure in scaling.own_figures(results)}
    # above 1.9 on decode, but behind json's range: not ahead of the best peer
    assert owns["twitter decode"][0] is False
    assert owns["twitter encode"] == (True, "tarvix 1.94 (1.92-1.96); best peer ujson 1.75 (1.70-1.80)")
    judgement = scaling.verdict(results)
    assert [target["met"] for target in judgement] == [False, False]  # no shared encode measured: left out


@pytest.mark.parametrize("wanted, available, expected", [
    ([1, 2, 4, 8], 8, ([1, 2, 4, 8], [])),
    ([1, 2, 4, 8], 7, ([1, 2, 4], [8])),
    ([8, 2], 15, ([1, 2, 8], [])),  # 1, the base of every ratio, always measured
    ([2, 4], 1, ([1], [2, 4])),
])
def test_thread_counts_within_the_cpus(wanted, available, expected):
    assert scaling.thread_counts(wanted, available) == expected
