"""The benchmark's figures as one picture: each library's time relative to tarvix's, per document
and direction, as grouped bars on a logarithmic scale that start from tarvix's line at 1 (a bar
rising from it is a library slower than tarvix, one hanging below it a faster one), with the
machine and the date in the caption.

`make bench` (bench/run.py) draws it after every run, as PNG and SVG beside the JSON figures.
From figures written earlier:

    .venv/bin/python bench/chart.py [RESULTS_JSON] [--output STEM]

writes STEM.png and STEM.svg (by default, beside RESULTS_JSON with its name).
"""

import argparse
import json
import math
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no display
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter  # noqa: E402

SUBJECT = "tarvix"
DIRECTIONS = ("decode", "encode")
# One colour per library, the same in both panels (colour-blind safe, after Okabe and Ito).
COLOURS = ("#0072B2", "#E69F00", "#009E73", "#CC79A7", "#56B4E9", "#D55E00", "#F0E442", "#000000")


def caption(results):
    machine = results.get("cpu") or results.get("machine", "unknown CPU")
    load = results.get("load_average") or [math.nan]
    return (f"Median CPU time of one call, each library's over tarvix's (above 1: tarvix is faster); "
            f"{results.get('repetitions', '?')} rounds.\n"
            f"{machine}, {results.get('cpus', '?')} CPUs, load {load[0]:.1f}; CPython {results.get('python', '?')}"
            f"{' free-threaded, GIL off' if results.get('gil') is False else ''}; "
            f"{results.get('date', 'date unknown')}.")


def ratios(results, direction):
    """(documents, {library: [ratio or None per document]}) for the libraries other than tarvix."""
    documents = [name for name, result in results["documents"].items() if result.get(direction)]
    libraries = [name for name in results["libraries"] if name != SUBJECT]
    table = {library: [results["documents"][document][direction].get(library, {}).get("ratio")
                       for document in documents]
             for library in libraries}
    return documents, {library: values for library, values in table.items() if any(values)}


def draw_panel(axes, results, direction, colours):
    documents, table = ratios(results, direction)
    width = 0.8 / max(len(table), 1)
    for index, (library, values) in enumerate(table.items()):
        positions = [at + (index - (len(table) - 1) / 2) * width for at in range(len(documents))]
        shown = [(x, value) for x, value in zip(positions, values) if value]
        bars = axes.bar([x for x, _ in shown], [value - 1 for _, value in shown], width, bottom=1,
                        color=colours[library], label=library)
        axes.bar_label(bars, labels=[f"{value:.2g}" for _, value in shown], fontsize=6, padding=1)
    axes.axhline(1.0, color="black", linewidth=1)
    axes.set_yscale("log")
    axes.yaxis.set_major_locator(LogLocator(subs=(1, 2, 5)))
    axes.yaxis.set_major_formatter(FuncFormatter(lambda value, _: f"{value:g}"))
    axes.yaxis.set_minor_formatter(NullFormatter())
    axes.set_xticks(range(len(documents)), documents, rotation=30, ha="right", rotation_mode="anchor")
    axes.set_title(direction)
    axes.set_ylabel("time relative to tarvix")
    axes.grid(axis="y", which="both", alpha=0.3)


def draw(results, stem):
    """Writes STEM.png and STEM.svg; returns their paths."""
    libraries = [name for name in results["libraries"] if name != SUBJECT]
    colours = {library: COLOURS[index % len(COLOURS)] for index, library in enumerate(libraries)}
    with plt.rc_context({"svg.hashsalt": "tarvix", "font.size": 9}):
        figure, panels = plt.subplots(1, len(DIRECTIONS), figsize=(13, 4.8), sharey=True, layout="constrained")
        for axes, direction in zip(panels, DIRECTIONS):
            draw_panel(axes, results, direction, colours)
        handles, labels = panels[0].get_legend_handles_labels()
        figure.legend(handles, labels, loc="outside right upper", frameon=False)
        figure.suptitle("tarvix against other JSON libraries")
        figure.text(0.5, -0.02, caption(results), ha="center", va="top", fontsize=8)
        paths = [stem.with_suffix(".png"), stem.with_suffix(".svg")]
        # No creation date inside the files: the same figures give the same bytes.
        figure.savefig(paths[0], dpi=150, bbox_inches="tight", metadata={"Software": None})
        figure.savefig(paths[1], bbox_inches="tight", metadata={"Date": None, "Creator": None})
        plt.close(figure)
    return paths


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("results", type=Path, nargs="?", default=Path(__file__).resolve().parent / "results.json")
    parser.add_argument("--output", type=Path, help="the pictures' path without suffix")
    args = parser.parse_args()
    paths = draw(json.loads(args.results.read_text()), args.output or args.results.with_suffix(""))
    print(f"chart written to {' and '.join(map(str, paths))}")


if __name__ == "__main__":
    main()
