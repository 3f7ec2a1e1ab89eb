"""The benchmark's figures and its table: every row shows what was measured,
what it is compared with, the one number its target judges, the target and
whether the number meets it.

    from figures import Figure, Row, at_most, excess, median, ratio, render

    took = Figure(seconds, "s", digits=2)
    rows = [Row("relay connect to \"Connected to\"", took.text(),
                result=median(took), target=at_most(2.0, "s"))]
    print(render(rows))

A row whose figures are missing (nothing was measured) says so instead of a
verdict; a row whose number is above its target says MISSED.
"""

import math
import statistics


class Figure:
    """Measured values: their median, minimum and maximum in one unit."""

    def __init__(self, values, unit, scale=1.0, digits=1):
        self.values = [v * scale for v in values]
        self.unit, self.digits = unit, digits

    @property
    def median(self):
        return statistics.median(self.values) if self.values else float("nan")

    def text(self):
        if not self.values:
            return "n/a"
        f = "%%.%df" % self.digits
        return (f + " %s (" + f + "/" + f + ")") % (self.median, self.unit, min(self.values),
                                                   max(self.values))


class Result:
    """The number a target judges, and how the table writes it."""

    def __init__(self, value, text):
        self.value, self.text = value, text

    @property
    def known(self):
        return self.value is not None and not math.isnan(self.value)


def median(figure, digits=None):
    """A figure's own median as the judged number."""
    d = figure.digits if digits is None else digits
    return Result(figure.median, ("%%.%df %%s" % d) % (figure.median, figure.unit))


def ratio(figure, reference, digits=2):
    """figure's median over reference's."""
    value = figure.median / reference.median if reference.median else float("nan")
    return Result(value, "%%.%df" % digits % value)


def excess(figure, floor, unit, digits=2):
    """figure's median less floor (a number in unit)."""
    value = figure.median - floor
    return Result(value, ("%%+.%df %%s" % digits) % (value, unit))


class Target:
    """An upper bound for a row's number, with the words the table shows."""

    def __init__(self, limit, text):
        self.limit, self.text = limit, text

    def verdict(self, result):
        if result is None or not result.known:
            return "no figures"
        if result.value <= self.limit:
            return "met"
        return "MISSED"


def at_most(limit, unit="", digits=None):
    """The target "at most limit unit"."""
    shown = ("%g" % limit) if digits is None else ("%%.%df" % digits % limit)
    return Target(limit, "at most " + shown + (" " + unit if unit else ""))


class Row:
    """One line of the table: run is what ran; measured its figures as text;
    reference what it is compared with (text, may be empty); result the
    judged number (a Result); target a Target."""

    def __init__(self, run, measured, reference="", result=None, target=None):
        self.run, self.measured, self.reference = run, measured, reference
        self.result, self.target = result, target

    def cells(self):
        shown = self.result.text if self.result is not None and self.result.known else "n/a"
        if self.target is None:
            return [self.run, self.measured, self.reference, shown, "none set", "-"]
        return [self.run, self.measured, self.reference, shown, self.target.text,
                self.target.verdict(self.result)]


HEADER = ["Run", "Measured", "Reference", "Result", "Target", "Verdict"]


def render(rows):
    """The rows as one Markdown table."""
    lines = ["| " + " | ".join(HEADER) + " |", "|" + "---|" * len(HEADER)]
    lines += ["| " + " | ".join(row.cells()) + " |" for row in rows]
    return "\n".join(lines)


def missed(rows):
    """The rows that have a target and did not meet it."""
    return [row for row in rows if row.target is not None and
            row.target.verdict(row.result) != "met"]
