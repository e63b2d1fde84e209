"""The additive model language: linear and factor terms, offsets, by-variables, cyclic and
thin-plate smooths. Fits are checked against mgcv, against closed forms and against properties
the models must have; malformed terms against their messages."""

import json
import pathlib

import numpy as np
import pytest
from numpy.testing import assert_allclose

import zelki

DATA = pathlib.Path(__file__).resolve().parent / "data"
REFERENCE = json.loads((DATA / "terms_reference.json").read_text())


def _csv(name):
    return np.genfromtxt(DATA / f"{name}.csv", delimiter=",", names=True)


def _columns(table, names):
    return np.column_stack([table[n].astype(float) for n in names])


SIM = _csv("terms_sim")
INSURANCE = _csv("insurance")
BOSTON = _csv("boston")
NOTTEM = _csv("nottem")


def _sim(response, offset=False):
    x = _columns(SIM, ["x0", "x1", "x2", "x3"])
    return x, SIM[response].astype(float), SIM["lo"].astype(float) if offset else None


# name: (family, x, y, offset, terms); the same models as tests/reference/make_terms_reference.py.
CASES = {
    "linear_factor_cr": ("gaussian", *_sim("y"), [(3, "linear"), (2, "factor"), (0, "cr")]),
    "factor_by_factor": (
        "gaussian",
        *_sim("y"),
        [(2, "factor"), (0, "cr", 10, {"by": 2, "by_factor": True})],
    ),
    "by_numeric_cc": ("gaussian", *_sim("y"), [(1, "cr", 8, {"by": 3}), (0, "cc", 8)]),
    "cc_period": ("gaussian", *_sim("y"), [(0, "cc", 8, {"period": (0.0, 1.0)})]),
    "tp1": ("gaussian", *_sim("y"), [(0, "tp", 10)]),
    "tp2": ("gaussian", *_sim("y"), [((0, 1), "tp", 20)]),
    "tp3": ("gaussian", *_sim("y"), [((0, 1, 3), "tp", 30)]),
    "te_by": ("gaussian", *_sim("y"), [((0, 1), "te", (5, 5), {"by": 3})]),
    "poisson_glm_offset": ("poisson", *_sim("yc", True), [(3, "linear"), (2, "factor")]),
    "poisson_cc_offset": ("poisson", *_sim("yc", True), [(2, "factor"), (0, "cc")]),
    "insurance": (
        "poisson",
        _columns(INSURANCE, ["District", "Group", "Age"]),
        INSURANCE["Claims"].astype(float),
        np.log(INSURANCE["Holders"].astype(float)),
        [(0, "factor"), (1, "factor"), (2, "factor")],
    ),
    "insurance_smooth": (
        "poisson",
        _columns(INSURANCE, ["District", "Group", "Age"]),
        INSURANCE["Claims"].astype(float),
        np.log(INSURANCE["Holders"].astype(float)),
        [(0, "factor"), ((1, 2), "tp", 6)],
    ),
    "boston_tp": (
        "gaussian",
        _columns(BOSTON, ["crim", "chas", "lstat", "rm"]),
        BOSTON["medv"].astype(float),
        None,
        [(0, "linear"), (1, "factor"), ((2, 3), "tp", 25)],
    ),
    "boston_by": (
        "gaussian",
        _columns(BOSTON, ["crim", "chas", "lstat", "rm"]),
        BOSTON["medv"].astype(float),
        None,
        [(1, "factor"), (2, "cr", 10, {"by": 1, "by_factor": True}), (3, "cr")],
    ),
    "nottem": (
        "gaussian",
        _columns(NOTTEM, ["month", "year"]),
        NOTTEM["temp"].astype(float),
        None,
        [(0, "cc", 10, {"period": (0.5, 12.5)}), (1, "cr")],
    ),
}

# Agreement with mgcv (fitted with tight tolerances), as a fraction of the range of η: both
# optimise the same criterion, and the optima agree to the outer tolerances (1e-6, most cases
# to 1e-8 or better). Where every smooth is shrunk to its null space (both margins of te_by, the
# tp surface of insurance_smooth) λ has no finite optimum: each search stops on a flat criterion
# once the remaining gain is below its tolerance, with edf within a few 1e-4 of the limit.
ETA_TOLERANCE = {"te_by": 3e-5, "insurance_smooth": 1e-5}
EDF_TOLERANCE = {"te_by": 2e-3, "insurance_smooth": 2e-3}


@pytest.mark.parametrize("name", list(CASES))
def test_fits_agree_with_mgcv(name):
    family, x, y, offset, terms = CASES[name]
    reference = REFERENCE[name]
    m = zelki.fit_additive(family, x, y, terms, offset=offset)
    assert m.converged
    eta = m.predict(x, offset=offset)
    want = np.asarray(reference["eta"])
    assert np.abs(eta - want).max() <= ETA_TOLERANCE.get(name, 1e-6) * np.ptp(want)
    assert m.edf_total == pytest.approx(reference["edf_total"], abs=EDF_TOLERANCE.get(name, 1e-3))


def test_parametric_model_is_least_squares():
    x, y, _ = _sim("y")
    m = zelki.fit_additive("gaussian", x, y, [(3, "linear"), (2, "factor")])
    # Treatment contrasts: level 0 is the reference, levels 1 and 2 get a dummy each.
    design = np.column_stack([np.ones(len(y)), x[:, 3], x[:, 2] == 1, x[:, 2] == 2]).astype(float)
    beta, rss, *_ = np.linalg.lstsq(design, y, rcond=None)
    assert_allclose(m.beta, beta, rtol=1e-10, atol=1e-12)
    assert m.rho.shape == (0,) and m.edf_per_term.shape == (0,)
    assert m.edf_total == pytest.approx(4.0, abs=1e-10)
    assert m.scale == pytest.approx(rss[0] / (len(y) - 4), rel=1e-10)
    assert m.n_iters == 0 and m.converged
    assert_allclose(m.evaluate_lpmatrix(x), design, rtol=0, atol=0)


def test_gaussian_offset_is_a_shift_of_the_response():
    x, y, _ = _sim("y")
    offset = np.sin(7 * x[:, 1])
    terms = [(2, "factor"), (0, "cr")]
    shifted = zelki.fit_additive("gaussian", x, y - offset, terms)
    with_offset = zelki.fit_additive("gaussian", x, y, terms, offset=offset)
    assert_allclose(with_offset.beta, shifted.beta, rtol=1e-9, atol=1e-12)
    assert_allclose(with_offset.predict(x, offset=offset), shifted.predict(x) + offset, atol=1e-12)
    mean, lo, hi = with_offset.predict_ci(x[:5], scale="link", offset=offset[:5])
    mean0, lo0, hi0 = with_offset.predict_ci(x[:5], scale="link")
    assert_allclose((mean - mean0, lo - lo0, hi - hi0), np.tile(offset[:5], (3, 1)), atol=1e-12)


def test_poisson_rate_model_recovers_exposure():
    # Counts proportional to exposure: with log exposure as the offset the fitted rate does not
    # depend on it, and predict_response scales with the exposure given at prediction.
    x, y, offset = _sim("yc", True)
    m = zelki.fit_additive("poisson", x, y, [(2, "factor"), (0, "cr")], offset=offset)
    rate = m.predict_response(x[:4])
    assert_allclose(m.predict_response(x[:4], offset=np.log(np.full(4, 3.0))), 3 * rate, rtol=1e-12)


def test_unseen_factor_level_at_prediction():
    x, y, _ = _sim("y")
    m = zelki.fit_additive("gaussian", x, y, [(2, "factor"), (0, "cr")])
    x_new = x[:4].copy()
    x_new[2, 2] = 7.0
    with pytest.raises(ValueError) as info:
        m.predict(x_new)
    assert str(info.value) == "factor of column 2: value 7 at row 2 is not a level seen in fitting"


def test_nested_linear_term_changes_nothing():
    # A linear x beside s(x): the smooth already holds the straight line unpenalised, so it gives
    # up one column and the model is that of s(x) alone.
    x, y, _ = _sim("y")
    alone = zelki.fit_additive("gaussian", x, y, [(0, "cr")])
    both = zelki.fit_additive("gaussian", x, y, [(0, "linear"), (0, "cr")])
    assert both.term_col_ranges() == [(1, 2), (2, 10)]
    assert_allclose(both.predict(x), alone.predict(x), rtol=0, atol=1e-7 * np.ptp(alone.predict(x)))
    assert both.edf_total == pytest.approx(alone.edf_total, abs=1e-6)


def test_numeric_by_smooth_is_uncentred_and_zero_where_by_is_zero():
    x, y, _ = _sim("y")
    m = zelki.fit_additive("gaussian", x, y, [(1, "cr", 8, {"by": 3})])
    # Not centred: the term keeps all k columns, and vanishes where the by-variable is 0.
    assert m.term_col_ranges() == [(1, 9)]
    x0 = x[:5].copy()
    x0[:, 3] = 0.0
    assert_allclose(m.evaluate_lpmatrix(x0)[:, 1:], 0.0, atol=0)
    lp = m.evaluate_lpmatrix(x[:5])
    x2 = x[:5].copy()
    x2[:, 3] *= 2
    assert_allclose(m.evaluate_lpmatrix(x2)[:, 1:], 2 * lp[:, 1:], rtol=1e-14)


def test_factor_by_smooths_are_centred_within_their_level():
    x, y, _ = _sim("y")
    m = zelki.fit_additive("gaussian", x, y, [(2, "factor"), (0, "cr", 10, {"by": 2, "by_factor": True})])
    ranges = m.term_col_ranges()
    assert len(ranges) == 4 and m.rho.shape == (3,)  # factor, then one smooth per level
    lp = m.evaluate_lpmatrix(x)
    for level, (first, last) in zip((0.0, 1.0, 2.0), ranges[1:]):
        part = lp[:, first:last] @ m.beta[first:last]
        rows = x[:, 2] == level
        assert np.all(part[~rows] == 0.0)
        assert abs(part[rows].sum()) < 1e-9 * np.abs(part).max() * rows.sum()


def test_cyclic_smooth_joins_smoothly_at_the_ends():
    x, y, _ = _sim("y")
    m = zelki.fit_additive("gaussian", x, y, [(0, "cc", 8, {"period": (0.0, 1.0)})])
    h = 1e-4

    def f(t):
        grid = np.zeros((len(t), 4))
        grid[:, 0] = t
        return m.predict(grid)

    # Value, slope and curvature at the end of the cycle equal those at its start (central
    # differences of step h: slope to O(h²), curvature to O(h²) plus rounding of 1e-16/h²).
    ends = np.array([0.0, 1.0])
    v = f(ends)
    slope = (f(ends + h) - f(ends - h)) / (2 * h)
    curvature = (f(ends + h) - 2 * f(ends) + f(ends - h)) / h**2
    assert v[0] == pytest.approx(v[1], abs=1e-12)
    assert slope[0] == pytest.approx(slope[1], abs=1e-6)
    assert curvature[0] == pytest.approx(curvature[1], abs=1e-3)
    # Values outside the period wrap into it.
    t = np.array([0.1, 0.37, 0.8])
    assert_allclose(f(t + 3.0), f(t), atol=1e-12)


def test_thin_plate_smooth_is_isotropic():
    # Rotating and translating both columns leaves distances, hence the fit, unchanged.
    x, y, _ = _sim("y")
    a = zelki.fit_additive("gaussian", x, y, [((0, 1), "tp", 15)])
    angle = 0.7
    rot = np.array([[np.cos(angle), -np.sin(angle)], [np.sin(angle), np.cos(angle)]])
    xr = x.copy()
    xr[:, :2] = x[:, :2] @ rot.T + np.array([3.0, -2.0])
    b = zelki.fit_additive("gaussian", xr, y, [((0, 1), "tp", 15)])
    assert_allclose(b.predict(xr), a.predict(x), rtol=0, atol=1e-6 * np.ptp(a.predict(x)))


def test_thin_plate_knot_subset_is_reproducible():
    rng = np.random.default_rng(5)
    x = rng.uniform(0, 1, (2600, 2))
    y = np.sin(3 * x[:, 0]) * x[:, 1] + rng.normal(0, 0.1, len(x))
    a = zelki.fit_additive("gaussian", x, y, [((0, 1), "tp", 12)])
    b = zelki.fit_additive("gaussian", x, y, [((0, 1), "tp", 12)])
    assert a.serialize() == b.serialize()
    assert np.sqrt(np.mean((a.predict(x) - np.sin(3 * x[:, 0]) * x[:, 1]) ** 2)) < 0.03


SAVED_KINDS = {
    "linear_factor": [(3, "linear"), (2, "factor")],
    # Smooths that gave up the column of a nested linear term store fewer columns.
    "nested_cr": [(0, "linear"), (0, "cr")],
    "nested_cr_stable": [(0, "linear"), (0, "cr_stable")],
    "cc": [(0, "cc", 6, {"period": (0.0, 1.0)})],
    "tp": [((0, 1), "tp", 12)],
    "by_numeric": [(1, "cr", 6, {"by": 3})],
    "by_factor": [(2, "factor"), ((0, 1), "te", (4, 4), {"by": 2, "by_factor": True})],
}


@pytest.mark.parametrize("name", list(SAVED_KINDS))
def test_new_term_kinds_save_and_reload_bit_for_bit(name):
    x, y, _ = _sim("y")
    m = zelki.fit_additive("gaussian", x, y, SAVED_KINDS[name])
    frame = m.serialize()
    back = zelki.FittedGam.deserialize(frame)
    assert back.serialize() == frame
    assert np.array_equal(back.predict(x), m.predict(x))
    assert np.array_equal(back.vcov(), m.vcov())




def _bad_data():
    rng = np.random.default_rng(2)
    x = rng.uniform(0, 1, (30, 4))
    x[:, 2] = np.arange(30) % 3
    return x, rng.normal(size=30)


@pytest.mark.parametrize(
    "terms, message",
    [
        ([(0, "cr", 2)], "Additive term 0: k = 2 is too small for basis cr (needs k ≥ 3)"),
        ([(0, "cr"), (1, "cc", 3)], "Additive term 1: k = 3 is too small for basis cc (needs k ≥ 4)"),
        ([((0, 1), "tp", 3)], "Additive term 0: k = 3 is too small for basis tp (needs k ≥ 4)"),
        ([((0, 1, 2, 3), "tp", 10)], "Additive term 0: a tp smooth takes 1 to 3 columns, got 4"),
        ([((0, 0), "tp", 10)], "Additive term 0: tp column 0 is given twice"),
        ([(2, "tp", 5)], "Additive term 0: k = 5 exceeds the 3 distinct rows of the tp columns"),
        ([(0, "tp", 2001)], "Additive term 0: k = 2001 exceeds the 2000 knots a tp basis is built from"),
        ([(0, "cr", 5, {"by": 0})], "Additive term 0: by column 0 is also a smoothed column"),
        ([(1, "factor"), (0, "cc", 5, {"by": 1, "by_factor": True})], None),
        ([(3, "factor")], "Additive term 0: factor column 3 has a single level (1)"),
        ([(0, "cr", 5, {"by": 3, "by_factor": True})], "Additive term 0: factor by column 3 has a single level"),
        ([(0, "cr"), (1, "factor")], "Additive term 1: factor column 1 holds NaN at row 4"),
        ([(0, "cr", 5, {"by": 1})], "Additive term 0: by column 1 holds NaN at row 4"),
        ([(0, "cc", 5, {"period": (1.0, 0.0)})], "Additive term 0: period must be a finite interval (lo, hi) with lo < hi; got (1, 0)"),
        ([(0, "linear"), (0, "linear")], "Additive term 1: the model is not identifiable: its columns are linearly dependent on the intercept and term 0"),
        ([(3, "linear")], "Additive term 0: the model is not identifiable: its columns are linearly dependent on the intercept"),
        # Three levels span every function of the column: a smooth of it adds nothing.
        ([(2, "factor"), (2, "cr", 3)], "Additive term 1: the model is not identifiable: every column of the smooth lies in the span of the intercept and the terms nested in it"),
        ([(0, "cr", 5, {"bye": 1})], "fit_additive: term 0 has unknown option 'bye'; options are 'by', 'by_factor' and 'period'"),
        ([(0, "cr", 5, {"by_factor": True})], "fit_additive: term 0 option 'by_factor' needs a 'by' column"),
        ([(0, "linear", 3)], "fit_additive: term 0 of basis 'linear' takes no basis size"),
        ([(0, "re", {"by": 1})], "fit_additive: term 0 of basis 're' takes no 'by' option; by-variables apply to cr, cc, tp and te smooths"),
        ([(0, "cr", 5, {"period": (0.0, 1.0)})], "fit_additive: term 0 of basis 'cr' takes no 'period' option; periods apply to cc smooths"),
        ([(0, "cr", 5, {"by": 9})], "Additive term 0 reads column 9 but x has only 4 columns"),
    ],
)
def test_malformed_terms(terms, message):
    x, y = _bad_data()
    x[:, 3] = 1.0
    if message is not None and "NaN" in message:
        x[4, 1] = np.nan
    if message is None:
        # The well-formed control of the table: a factor by-variable that is also a factor term.
        x[:, 1] = np.arange(30) % 2
        assert zelki.fit_additive("gaussian", x, y, terms).converged
        return
    with pytest.raises(ValueError) as info:
        zelki.fit_additive("gaussian", x, y, terms)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "offset, message",
    [
        (np.zeros(29), "offset has length 29 but x has 30 rows"),
        (np.r_[np.zeros(29), np.inf], "offset must be finite; got inf at row 29"),
    ],
)
def test_bad_offsets(offset, message):
    x, y = _bad_data()
    with pytest.raises(ValueError) as info:
        zelki.fit_additive("gaussian", x, y, [(0, "cr", 5)], offset=offset)
    assert str(info.value) == message
    m = zelki.fit_additive("gaussian", x, y, [(0, "cr", 5)])
    with pytest.raises(ValueError) as info:
        m.predict(x[:30], offset=offset)
    assert str(info.value) == message.replace("but x has", "but x_new has")
