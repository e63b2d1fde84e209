"""Terms and formulas: parsing into term objects, the core's term tuples they lay out, and the
errors of malformed terms."""

import numpy as np
import pandas as pd
import pytest

import zelki
from zelki.data import as_table
from zelki.formula import parse_formula
from zelki.gam import build_layout

FULL_FORMULA = (
    "y ~ s(x0) + s(x1, k=20, bs='cc') + te(x2, x3, k=(5, 5)) + s(x4, x5, bs='tp') + x6"
    " + C(site) + s(t, by=site) + s(id, bs='re') + offset(log(exposure))"
)


@pytest.fixture(scope="module")
def full_frame():
    rng = np.random.default_rng(3)
    n = 60
    return pd.DataFrame(
        {
            **{f"x{j}": rng.uniform(0, 1, n) for j in range(7)},
            "site": pd.Categorical(rng.choice(["north", "east", "south"], n)),
            "t": rng.uniform(0, 24, n),
            "id": rng.integers(0, 5, n),
            "exposure": rng.uniform(1, 2, n),
            "y": rng.normal(size=n),
        }
    )


def test_full_formula_parses_into_the_terms_built_by_hand():
    parsed = parse_formula(FULL_FORMULA)
    by_hand = (
        zelki.s("x0")
        + zelki.s("x1", k=20, bs="cc")
        + zelki.te("x2", "x3", k=(5, 5))
        + zelki.s("x4", "x5", bs="tp")
    )
    assert parsed.response == "y" and parsed.intercept
    assert list(parsed.terms)[:4] == list(by_hand)
    assert [t.label for t in parsed.terms] == [
        "s(x0)",
        "s(x1)",
        "te(x2,x3)",
        "s(x4,x5)",
        "x6",
        "C(site)",
        "s(t):site",
        "s(id)",
        "offset(log(exposure))",
    ]
    assert parsed.terms[8].variables == ("exposure",)


def test_full_formula_lays_out_the_core_term_tuples(full_frame):
    layout = build_layout(parse_formula(FULL_FORMULA).terms, as_table(full_frame))
    source = [(c.kind, c.source) for c in layout.columns]
    col = {src: i for i, (_, src) in enumerate(source)}
    assert layout.native_terms == [
        (col["x0"], "cr", 10),
        (col["x1"], "cc", 20),
        ((col["x2"], col["x3"]), "te", (5, 5)),
        ((col["x4"], col["x5"]), "tp", 10),
        (col["x6"], "linear"),
        # Treatment contrasts against the first level of the categorical's own order.
        (col["C(site)[T.north]"], "linear"),
        (col["C(site)[T.south]"], "linear"),
        (col["t"], "cr", 10, {"by": col["site"], "by_factor": True}),
        (col["id"], "re"),
    ]
    assert source[col["site"]] == ("codes", "site")
    # A penalty per smooth, one per margin of te, one per level of a by-factor, none for
    # parametric columns.
    assert layout.penalties == [1, 1, 2, 1, 0, 0, 0, 3, 1]
    assert layout.offsets == ["log(exposure)"]
    assert layout.levels["site"] == ["east", "north", "south"]


@pytest.mark.parametrize(
    "term, expected",
    [
        (zelki.s("t", by="z"), lambda c: (c["t"], "cr", 10, {"by": c["z"]})),
        (
            zelki.s("t", bs="cc", k=12, period=(0, 24)),
            lambda c: (c["t"], "cc", 12, {"period": (0.0, 24.0)}),
        ),
        (
            zelki.s("t", bs="cc", period=(0, 24), by="z"),
            lambda c: (c["t"], "cc", 10, {"period": (0.0, 24.0), "by": c["z"]}),
        ),
        (zelki.s("t", bs="cr_stable", k=7), lambda c: (c["t"], "cr_stable", 7)),
        (zelki.s("t", "z", k=15), lambda c: ((c["t"], c["z"]), "tp", 15)),
    ],
)
def test_smooth_options_become_the_trailing_options_dict(term, expected):
    frame = {"t": np.linspace(0, 24, 30), "z": np.linspace(-1, 1, 30)}
    layout = build_layout(zelki.TermList([term]), as_table(frame))
    columns = {c.source: i for i, c in enumerate(layout.columns)}
    assert layout.native_terms == [expected(columns)]


def test_terms_combine_without_duplicates():
    terms = zelki.s("a") + zelki.s("b") + zelki.s("a") + zelki.te("a", "b")
    assert [t.label for t in terms] == ["s(a)", "s(b)", "te(a,b)"]
    assert [t.label for t in sum([zelki.s("a"), zelki.l("b")])] == ["s(a)", "b"]


@pytest.mark.parametrize(
    "make, error, match",
    [
        (lambda: zelki.s("x", bs="ps"), ValueError, "unknown basis 'ps'"),
        (lambda: zelki.s("x", "z"), None, None),  # several columns default to tp
        (lambda: zelki.s("x", "z", bs="cr"), ValueError, "smooths one column"),
        (lambda: zelki.s("a", "b", "c", "d"), ValueError, "at most 3"),
        (lambda: zelki.s("x", k=2), ValueError, "at least 3"),
        (lambda: zelki.s("x", k=5.5), TypeError, "k must be an int"),
        (lambda: zelki.s("x", by="x"), ValueError, "by column 'x' is also smoothed"),
        (lambda: zelki.s("x", period=(0, 1)), ValueError, "cyclic basis"),
        (lambda: zelki.s("x", bs="cc", period=(1, 0)), ValueError, "lo < hi"),
        (lambda: zelki.te("x"), ValueError, "exactly 2 columns"),
        (lambda: zelki.te("x", "z", k=(5, 5, 5)), ValueError, "one dimension per margin"),
        (lambda: zelki.s(3), TypeError, "column name"),
    ],
)
def test_malformed_terms_are_refused_when_built(make, error, match):
    if error is None:
        assert make().bs == "tp"
    else:
        with pytest.raises(error, match=match):
            make()


@pytest.mark.parametrize(
    "formula, match",
    [
        ("s(x)", "no response"),
        ("y ~ s(x, k=n)", "must be a literal"),
        ("y ~ s(x, q=3)", "unexpected keyword"),
        ("y ~ s(x, bs='ps')", "unknown basis"),
        ("y ~ s(log(x))", "must be column names"),
        ("y ~ s(x):z", "interactions"),
        ("y ~ offset(a, b)", "one expression"),
    ],
)
def test_malformed_formulas_raise_value_error(formula, match):
    with pytest.raises(ValueError, match=match):
        parse_formula(formula)


def test_parametric_expressions_keep_their_variables():
    parsed = parse_formula("y ~ log(a) + b:c + I(d**2) + s(e) - 1")
    assert not parsed.intercept
    assert {t.label: t.variables for t in parsed.terms} == {
        "log(a)": ("a",),
        "b:c": ("b", "c"),
        "I(d ** 2)": ("d",),
        "s(e)": ("e",),
    }
