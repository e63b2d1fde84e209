"""Predictions, intervals and contrasts against the dense formulas on the lpmatrix and vcov.

The core evaluates prediction rows in a local factored form (a spline row touches a few knot
values and second derivatives) with the constraint folded into the covariance; every kind of term
must still give what X β, √diag(X V Xᵀ) and √diag(D V Dᵀ), D = X_a − X_b, give in NumPy.
"""

import numpy as np
import pytest
from numpy.testing import assert_array_equal

import zelki

# Different association of the same sums: agreement to rounding of the terms, ‖x‖·‖β‖·1e-12 for
# the means and xᵀ|V|x·1e-12 for the squared standard errors (p ≈ 100 terms of eps each).
ROUNDING = 1e-12


def _data(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, (n, 5))
    x[:, 4] = rng.integers(0, 3, n)  # levels of a factor or by-factor column
    y = (np.sin(6 * x[:, 0]) + x[:, 1] ** 2 + np.cos(3 * x[:, 2]) * (1 + x[:, 4])
         + x[:, 0] * x[:, 3] + rng.normal(0.0, 0.3, n))
    return x, y


MODELS = {
    "cr single": lambda x, y: zelki.fit("gaussian", x, y, k=12),
    "cr_stable single": lambda x, y: zelki.fit("poisson", x, np.round(np.exp(y / 2)), k=8,
                                               design="cr_stable"),
    # Column 0 of its rows is the factor column of the others.
    "re single": lambda x, y: zelki.fit("gaussian", x[:, ::-1], y, design="re"),
    "additive cr + te": lambda x, y: zelki.fit_additive(
        "gaussian", x, y, [(0, "cr", 25), (1, "cr", 20), (2, "cr_stable", 8),
                           ((0, 3), "te", (5, 6))]),
    "additive dense terms": lambda x, y: zelki.fit_additive(
        "gaussian", x, y, [(4, "factor"), (1, "linear"), (2, "cc", 8), ((0, 3), "tp", 12)]),
    "additive by": lambda x, y: zelki.fit_additive(
        "poisson", x, np.round(np.exp(y / 2)),
        [(4, "factor"), (2, "cr", 8, {"by": 4, "by_factor": True}), (0, "cr", 6, {"by": 1}),
         ((0, 3), "te", (4, 4), {"by": 1})]),
}


@pytest.fixture(scope="module", params=list(MODELS))
def model_and_rows(request):
    x, y = _data(600, seed=3)
    model = MODELS[request.param](x, y)
    rng = np.random.default_rng(4)
    # New rows inside the knot range, beyond both ends (linear continuation), at knots and at
    # the training rows themselves.
    new = rng.uniform(-0.3, 1.3, (300, 5))
    new[:, 4] = rng.integers(0, 3, 300)
    new = np.vstack([new, x[:50], np.linspace(0, 1, 5)[:, None] * np.ones((1, 5))])
    new[-5:, 4] = 1.0
    if request.param == "re single":
        new = new[:, ::-1].copy()
    return model, new


def _assert_close(got, want, tolerance):
    """|got − want| within a per-row tolerance."""
    error = np.abs(got - want)
    worst = np.argmax(error - tolerance)
    assert np.all(error <= tolerance), (worst, got[worst], want[worst], tolerance[worst])


def _squared_se(lo, hi, variance, scale):
    """((hi − lo)/2z)² with the core's z read off the row of least cancellation: z comes from a
    rational approximation of Φ⁻¹ (good to about 1e-9), not from the rows being checked."""
    best = np.argmax(variance / scale)
    z = (hi[best] - lo[best]) / (2 * np.sqrt(variance[best]))
    assert abs(z - 1.959963984540054) < 1e-8
    return ((hi - lo) / (2 * z)) ** 2


def _dense(model, rows):
    return model.evaluate_lpmatrix(rows), model.vcov()


def test_predict_and_interval_equal_the_dense_formula(model_and_rows):
    model, rows = model_and_rows
    x, v = _dense(model, rows)
    eta = x @ model.beta
    variance = np.einsum("ij,jk,ik->i", x, v, x)
    scale = np.einsum("ij,jk,ik->i", np.abs(x), np.abs(v), np.abs(x))
    eta_tolerance = ROUNDING * np.abs(x) @ np.abs(model.beta)
    _assert_close(model.predict(rows), eta, eta_tolerance)
    mean, lo, hi = model.predict_ci(rows, level=0.95, scale="link")
    _assert_close(mean, eta, eta_tolerance)
    _assert_close(_squared_se(lo, hi, variance, scale), variance, ROUNDING * scale)
    assert np.all(hi >= lo)


def test_contrasts_equal_the_dense_formula(model_and_rows):
    model, rows = model_and_rows
    a, b = rows[:150], rows[150:300]
    for xa, xb in [(a, b), (a[:1], b), (a, b[:1])]:
        da, v = _dense(model, xa)
        db, _ = _dense(model, xb)
        d = da - db
        diff, lo, hi = model.predict_diff(xa, xb, level=0.95)
        scale = np.einsum("ij,jk,ik->i", np.abs(da) + np.abs(db), np.abs(v), np.abs(da) + np.abs(db))
        _assert_close(diff, d @ model.beta, ROUNDING * (np.abs(da) + np.abs(db)) @ np.abs(model.beta))
        variance = np.einsum("ij,jk,ik->i", d, v, d)
        _assert_close(_squared_se(lo, hi, variance, scale), variance, ROUNDING * scale)
    # A row against itself: exactly no difference and no uncertainty, as D = 0 gives.
    diff, lo, hi = model.predict_diff(a, a)
    assert_array_equal(diff, 0.0)
    assert_array_equal(hi - lo, 0.0)


def test_nan_rows_give_nan_intervals():
    x, y = _data(300, seed=5)
    model = zelki.fit_additive("gaussian", x, y, [(0, "cr"), ((1, 3), "te", (4, 4))])
    rows = x[:3].copy()
    rows[1, 0] = np.nan
    rows[2, 3] = np.nan
    mean, lo, hi = model.predict_ci(rows, scale="link")
    assert np.isfinite([mean[0], lo[0], hi[0]]).all()
    assert np.isnan([mean[1:], lo[1:], hi[1:]]).all()
