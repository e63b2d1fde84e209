"""Fits that stop at the optimum of their criterion and do not depend on the units of the data:
a Poisson fit whose criterion carries a huge constant, a scaled-t fit that resists an outlier,
and Gaussian, quantile and t fits of c·y that are c times the fit of y."""

import numpy as np
import pytest

import zelki


@pytest.fixture(scope="module")
def sine_data():
    rng = np.random.default_rng(0)
    x = rng.uniform(size=(200, 1))
    return x, np.sin(2.0 * np.pi * x[:, 0]) + rng.normal(0.0, 0.3, 200)


@pytest.mark.parametrize("seed, edf", [(0, 2.45), (1, 2.0)])
def test_poisson_fit_is_not_stopped_by_the_constant_in_its_criterion(seed, edf):
    # Σ log y! ≈ 4e7 sits in the criterion; the smooth is nearly log-linear, so the optimum is
    # heavily penalised (edf ≈ 2.45 by the reference fit for seed 0), far from the unpenalised
    # edf of 10. For seed 1 the optimum lies at λ → ∞ (a straight line, edf 2): there the
    # penalty's quadratic form β̂ᵀSβ̂ must not be swamped by rounding that λ ≈ e²⁴ magnifies,
    # or the iteration wanders on noise and cannot converge.
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, (200, 1))
    y = rng.poisson(np.exp(12.0 * x[:, 0])).astype(float)
    m = zelki.fit("poisson", x, y)
    assert m.converged
    assert m.n_iters >= 1
    assert m.edf_total == pytest.approx(edf, abs=0.05)


@pytest.mark.parametrize(
    "family, kwargs",
    [("gaussian", {}), ("quantile", {"tau": 0.5}), ("quantile", {"tau": 0.1}), ("tdist", {})],
)
@pytest.mark.parametrize("c", [1e-100, 1e-5, 1e4, 1e100])
def test_fit_of_scaled_response_is_the_scaled_fit(sine_data, family, kwargs, c):
    x, y = sine_data
    base = zelki.fit(family, x, y, **kwargs)
    scaled = zelki.fit(family, x, c * y, **kwargs)
    assert base.converged and scaled.converged
    assert scaled.edf_total == pytest.approx(base.edf_total, rel=1e-5)
    spread = np.ptp(base.predict(x))
    assert np.max(np.abs(scaled.predict(x) / c - base.predict(x))) < 1e-5 * spread


def test_scaled_t_curve_resists_an_outlier(sine_data):
    # The t likelihood down-weights a gross outlier (weight (ν + 1)/(νσ² + r²)); least squares
    # follows it. One response moved by 100 residual standard deviations.
    x, y = sine_data
    moved = y.copy()
    moved[17] += 30.0
    shift = {}
    for family in ("tdist", "gaussian"):
        before = zelki.fit(family, x, y).predict(x)
        after = zelki.fit(family, x, moved).predict(x)
        shift[family] = np.max(np.abs(after - before))
    assert shift["tdist"] < 0.2 * shift["gaussian"]


@pytest.fixture(scope="module")
def two_covariates():
    rng = np.random.default_rng(5)
    x = rng.uniform(size=(600, 2))
    f = np.sin(2.0 * np.pi * x[:, 0]) + 0.5 * (x[:, 1] - 0.5)
    return x, f


def responses(family, f, seed=11):
    rng = np.random.default_rng(seed)
    if family == "nb":
        mu = np.exp(1.0 + f)
        return rng.negative_binomial(3.0, 3.0 / (3.0 + mu)).astype(float)
    if family == "tweedie":
        mu = np.exp(0.3 + f)
        count = rng.poisson(mu ** 0.5 / (1.2 * 0.5))
        return np.where(count > 0, rng.gamma(np.maximum(count, 1) * 1.0, 1.2 * 0.5 * mu ** 0.5), 0.0)
    if family == "tdist":
        return f + 0.3 * rng.standard_t(4.0, len(f))
    if family == "quantile":
        return f + rng.normal(0.0, 0.3, len(f))
    # ocat: three categories cut from a logistic latent variable.
    latent = 2.0 * f + rng.logistic(size=len(f))
    return 1.0 + (latent > -0.5) + (latent > 1.0)


EXTRA = {"nb": {}, "tweedie": {}, "tdist": {}, "quantile": {"tau": 0.5}, "ocat": {"r": 3}}


@pytest.mark.parametrize("family", list(EXTRA))
def test_additive_fit_of_one_smooth_is_the_single_smooth_fit(two_covariates, family):
    x, f = two_covariates
    y = responses(family, f)
    single = zelki.fit(family, x, y, k=8, **EXTRA[family])
    additive = zelki.fit_additive(family, x, y, [(0, "cr", 8)], **EXTRA[family])
    assert single.converged and additive.converged
    assert additive.edf_total == pytest.approx(single.edf_total, rel=1e-6)
    assert np.allclose(additive.predict(x), single.predict(x), rtol=0, atol=1e-6)


# With the rule-of-thumb loss scale σ = λ of earlier versions, the quantile fit's second smooth
# kept about 5 edf here; the calibrated loss scale shrinks it to the line.
@pytest.mark.parametrize("family", ["nb", "tweedie", "tdist", "ocat", "quantile"])
def test_additive_fit_with_two_smooths_recovers_the_truth(two_covariates, family):
    # The second covariate enters linearly with slope 0.5: its smooth is shrunk towards a line,
    # and both partial effects follow the simulated ones up to their centring.
    x, f = two_covariates
    y = responses(family, f)
    m = zelki.fit_additive(family, x, y, [(0, "cr", 8), (1, "cr", 8)], **EXTRA[family])
    assert m.converged
    assert m.edf_per_term[1] < 2.5
    eta = m.predict(x)
    truth = {"ocat": 2.0 * f}.get(family, f)
    centred = lambda v: v - v.mean()  # noqa: E731
    assert np.corrcoef(centred(eta), centred(truth))[0, 1] > 0.95


def test_quantile_prior_weights_count_as_repeated_rows(sine_data):
    # The loss of a row is multiplied by its weight: integer weights fit as the rows repeated
    # (the distinct x, hence the basis, are the same), and weights that zero out half of the
    # rows change the fit (they were once accepted and ignored).
    x, y = sine_data
    w = np.random.default_rng(3).integers(1, 4, len(y)).astype(float)
    weighted = zelki.fit("quantile", x, y, tau=0.3, weights=w)
    rows = np.repeat(np.arange(len(y)), w.astype(int))
    repeated = zelki.fit("quantile", np.ascontiguousarray(x[rows]), y[rows], tau=0.3)
    half = np.where(np.arange(len(y)) % 2 == 0, 0.0, 1.0)
    unweighted = zelki.fit("quantile", x, y, tau=0.3)
    halved = zelki.fit("quantile", x, y, tau=0.3, weights=half)
    assert weighted.converged and repeated.converged
    assert weighted.edf_total == pytest.approx(repeated.edf_total, rel=1e-6)
    spread = np.ptp(repeated.predict(x))
    assert np.max(np.abs(weighted.predict(x) - repeated.predict(x))) < 1e-6 * spread
    assert np.max(np.abs(halved.predict(x) - unweighted.predict(x))) > 1e-3 * spread


@pytest.mark.parametrize("tau", [0.1, 0.5])
def test_quantile_rows_of_weight_zero_count_as_dropped(sine_data, tau):
    # Every x appears twice, so dropping one row of each pair leaves the distinct x, hence the
    # basis, as they were; the loss scale, its smoothness and the calibration see weights too.
    x, y = sine_data
    twice = np.ascontiguousarray(np.repeat(x, 2, axis=0))
    y2 = np.repeat(y, 2) + np.tile([0.0, 0.5], len(y))
    keep = np.tile([1.0, 0.0], len(y))
    weighted = zelki.fit("quantile", twice, y2, tau=tau, weights=keep)
    dropped = zelki.fit("quantile", np.ascontiguousarray(twice[keep > 0]), y2[keep > 0], tau=tau)
    assert weighted.converged and dropped.converged
    # The loss scale follows the pilot's smoothing parameters, located to a gradient of 1e-9.
    assert weighted.scale == pytest.approx(dropped.scale, rel=1e-7)
    assert weighted.edf_total == pytest.approx(dropped.edf_total, rel=1e-6)
    spread = np.ptp(dropped.predict(x))
    assert np.max(np.abs(weighted.predict(x) - dropped.predict(x))) < 1e-6 * spread
