"""Quantile (ELF) and ordered-categorical fits: coverage of the fitted quantile curves and their
distance to a simulated truth, the calibrated loss scale against a NumPy rebuild of its loss,
equivariance under a change of units, and the data checks of both drivers in their order."""

import json
import math
import pathlib
from statistics import NormalDist

import numpy as np
import pandas as pd
import pytest

import zelki
from reference_model import cr_design

# --- quantile fits ----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def skewed_data():
    """n = 3000 draws with a smooth median, spread growing with t and right-skewed noise."""
    rng = np.random.default_rng(44)
    t = rng.uniform(0.0, 1.0, 3000)
    y = np.sin(2.0 * np.pi * t) + (0.3 + 0.5 * t) * rng.gamma(2.0, 1.0, t.size) - 1.0
    return t[:, None], y


@pytest.fixture(scope="module")
def gaussian_noise_data():
    """n = 3000 draws of sin(2πt) + N(0, 0.5²)."""
    rng = np.random.default_rng(45)
    t = rng.uniform(0.0, 1.0, 3000)
    return t[:, None], np.sin(2.0 * np.pi * t) + rng.normal(0.0, 0.5, t.size)


@pytest.mark.parametrize("tau", [0.1, 0.5, 0.9])
def test_quantile_curve_leaves_tau_of_the_responses_below(gaussian_noise_data, skewed_data, tau):
    # Calibrated σ and the λ that bounds the smoothing bias: binomial sampling sd
    # √(τ(1 − τ)/n) ≤ 0.009 at n = 3000, so 0.015 is about 1.7 sd.
    for x, y in (gaussian_noise_data, skewed_data):
        g = zelki.fit("quantile", x, y, tau=tau)
        assert g.converged
        assert abs(np.mean(y < g.predict(x)) - tau) < 0.015
    # A small λ given by the caller makes the loss nearly the pinball loss.
    x, y = skewed_data
    g = zelki.fit("quantile", x, y, tau=tau, elf_lambda=0.02)
    assert g.converged
    assert abs(np.mean(y < g.predict(x)) - tau) < 0.015


def test_quantile_curves_do_not_cross_on_average(skewed_data):
    x, y = skewed_data
    curves = [zelki.fit("elf", x, y, tau=tau).predict(x) for tau in (0.1, 0.5, 0.9)]
    assert np.all(np.diff(np.vstack(curves), axis=0).mean(axis=1) > 0.0)


def heteroscedastic(seed, n=2000):
    """x ~ U(0, 1), y = sin(2πx) + (0.2 + 0.8x)·N(0, 1), and the true τ-quantile curve."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, n)
    spread = 0.2 + 0.8 * x
    y = np.sin(2.0 * np.pi * x) + spread * rng.standard_normal(n)
    truth = lambda tau: np.sin(2.0 * np.pi * x) + spread * NormalDist().inv_cdf(tau)  # noqa: E731
    return x[:, None], y, truth


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("tau", [0.02, 0.05, 0.1, 0.5, 0.9, 0.95])
def test_calibrated_quantile_holds_its_level(seed, tau):
    # With the rule-of-thumb loss scale σ = λ these curves left 1.5% (τ = 0.05), 7% (0.1),
    # 93% (0.9) and 98.5% (0.95) of the points below them, 0% at τ = 0.02, and their RMS distance
    # to the true quantile was 0.37–0.42 at τ = 0.05 and 0.95. The fraction below is within 1.5
    # points of τ (binomial sd ≤ 0.011 at n = 2000), and the curve follows the truth to a tenth
    # of the mean noise sd of 0.6.
    x, y, truth = heteroscedastic(seed)
    g = zelki.fit("quantile", x, y, tau=tau)
    fitted = g.predict(x)
    assert g.converged
    assert abs(np.mean(y < fitted) - tau) <= 0.015
    assert np.sqrt(np.mean((fitted - truth(tau)) ** 2)) < 0.1


def test_location_scale_pilot_sharpens_the_tail_curves():
    # Under y = μ(x) + s(x)·e the τ-quantile is μ + c_τ·s. The pilot estimates μ and s by least
    # squares from every row, where the loss alone learns from the rows near the curve: a 10%
    # sample quantile of normal data has 1.9 times the variance of a sample mean. Over four
    # draws the RMS distance to the true 10% and 90% curves is at least a tenth lower with the
    # pilot (0.84 and 0.76 of the loss alone's), and both fits hold their level.
    for tau in (0.1, 0.9):
        rms = {True: [], False: []}
        for seed in (1, 2, 3, 4):
            x, y, truth = heteroscedastic(seed)
            for pilot in (True, False):
                g = zelki.fit("quantile", x, y, tau=tau, elf_pilot=pilot)
                fitted = g.predict(x)
                assert g.converged and g.family_params["pilot"] is pilot
                assert abs(np.mean(y < fitted) - tau) <= 0.015
                rms[pilot].append(np.sqrt(np.mean((fitted - truth(tau)) ** 2)))
        assert np.mean(rms[True]) < 0.9 * np.mean(rms[False])


def test_pilot_standard_errors_match_the_spread_over_draws():
    # The fitted curve's error comes from the correction and, through its penalised part, from
    # the pilot: over 40 draws (n = 1000, τ = 0.1) the mean reported standard error at nine
    # points is within a fifth of the standard deviation of the fitted values there. The
    # correction's own posterior alone gives about half of it.
    grid = np.linspace(0.1, 0.9, 9)[:, None]
    fitted, se = [], []
    for seed in range(100, 140):
        x, y, _ = heteroscedastic(seed, n=1000)
        g = zelki.fit("quantile", x, y, tau=0.1)
        mean, lower, _ = g.predict_ci(grid, level=0.95)
        fitted.append(mean)
        se.append((mean - lower) / NormalDist().inv_cdf(0.975))
    ratio = np.mean(se, axis=0) / np.std(fitted, axis=0, ddof=1)
    assert np.all((ratio > 0.8) & (ratio < 1.25)), ratio


def _mixture_quantile(centre, bump, tau):
    """The τ-quantile of 0.75·N(centre, 0.3²) + 0.25·N(centre + bump, 0.3²), by bisection."""
    cdf = lambda v: 0.75 * _normal_cdf((v - centre) / 0.3) + 0.25 * _normal_cdf(  # noqa: E731
        (v - centre - bump) / 0.3
    )
    lo, hi = centre - 5.0, centre + bump + 5.0
    for _ in range(80):
        mid = 0.5 * (lo + hi)
        below = cdf(mid) < tau
        lo, hi = np.where(below, mid, lo), np.where(below, hi, mid)
    return 0.5 * (lo + hi)


def _normal_cdf(z):
    return 0.5 * (1.0 + np.vectorize(math.erf)(z / math.sqrt(2.0)))


@pytest.mark.parametrize("seed", [1, 2])
def test_pilot_correction_takes_up_a_median_that_moves_on_its_own(seed):
    # A quarter of the responses carry a bump of height 3 at x = 0.5. The mean and the spread
    # follow the bump in full, the median only in part, so the location-scale curve misses the
    # true median by 0.13 RMS: the penalised correction must take that up from the data.
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, 2000)
    bump = 3.0 * np.exp(-(((x - 0.5) / 0.15) ** 2))
    y = 0.3 * rng.standard_normal(x.size) + bump * (rng.uniform(size=x.size) < 0.25)
    g = zelki.fit("quantile", x[:, None], y, tau=0.5)
    truth = _mixture_quantile(np.zeros_like(x), bump, 0.5)
    assert g.converged and g.family_params["pilot"] is True
    assert np.sqrt(np.mean((g.predict(x[:, None]) - truth) ** 2)) < 0.06


def _elf_lambda(x, y, k=10):
    """The automatic loss smoothness written out in NumPy: penalised least squares at λ = 1 with
    the 1e-7 ridge, s² = Σr²/(n − edf), and λ = 0.05·√(2π s²)/(2 ln 2), the smoothness at which
    the bias bound 2 ln 2·λ·max f of the smoothed loss is 0.05 for a normal density of sd s."""
    d = cr_design(x[:, 0], k)
    a = d.x.T @ d.x + d.penalty
    a += 1e-7 * np.abs(np.diag(a)).max() * np.eye(a.shape[0])
    r = y - d.x @ np.linalg.solve(a, d.x.T @ y)
    edf = np.trace(np.linalg.solve(a, d.x.T @ d.x))
    s2 = np.sum(r**2) / (len(y) - edf)
    return 0.05 * math.sqrt(2.0 * math.pi * s2) / (2.0 * math.log(2.0))


def _divergence(g, x, y, tau, lam, k=10):
    """The calibration loss of a fit in NumPy: the mean over rows of KL(N(0, s_i) ‖ N(0, v_i))
    with v_i = x_iᵀVx_i and the sandwich s_i = x_iᵀ V (M + S) V x_i, V = (Σ h_i x_i x_iᵀ + S)⁻¹,
    M = Σ g_i² x_i x_iᵀ, g_i = (τ − 1 + p_i)/σ the ELF score, h_i = p_i(1 − p_i)/(λσ) the loss
    curvature, p_i = F((y_i − μ_i)/λ), and S = λ_s·S₁ the fit's penalty rebuilt from its
    smoothing parameter. V is the posterior of the loss's own fit (the correction to the
    location-scale pilot), which the reported covariance widens by the pilot's share."""
    d = cr_design(x[:, 0], k)
    p = 1.0 / (1.0 + np.exp(-(y - g.predict(x)) / lam))
    score = (tau - 1.0 + p) / g.scale
    curvature = p * (1.0 - p) / (lam * g.scale)
    penalty = float(np.asarray(getattr(g, "lambda"))[0]) * d.penalty
    v_beta = np.linalg.inv(d.x.T @ (d.x * curvature[:, None]) + penalty)
    meat = d.x.T @ (d.x * score[:, None] ** 2) + penalty
    sandwich_beta = v_beta @ meat @ v_beta
    v = np.einsum("ij,jk,ik->i", d.x, v_beta, d.x)
    s = np.einsum("ij,jk,ik->i", d.x, sandwich_beta, d.x)
    return np.mean(0.5 * (s / v - 1.0 - np.log(s / v)))


@pytest.mark.parametrize("tau", [0.1, 0.5])
def test_calibrated_sigma_minimises_the_posterior_sandwich_divergence(tau):
    x, y, _ = heteroscedastic(3, n=1000)
    auto = zelki.fit("quantile", x, y, tau=tau)
    lam = _elf_lambda(x, y)
    # The automatic fit is the fit at its σ and the rebuilt λ, both given: the rebuild is right
    # and given values are used as they are. Both stop within the outer tolerance of one optimum.
    given = zelki.fit("quantile", x, y, tau=tau, elf_sigma=auto.scale, elf_lambda=lam)
    assert given.scale == auto.scale
    assert given.edf_total == pytest.approx(auto.edf_total, rel=1e-5)
    np.testing.assert_allclose(given.predict(x), auto.predict(x), rtol=0, atol=1e-5)
    # The search locates σ to ±3% (±0.03 in log σ); a factor e^±0.15 away the divergence, computed
    # here from the fits' own covariances, is larger.
    at_optimum = _divergence(given, x, y, tau, lam)
    for step in (-0.15, 0.15):
        other = zelki.fit("quantile", x, y, tau=tau, elf_sigma=auto.scale * math.exp(step),
                          elf_lambda=lam)
        assert _divergence(other, x, y, tau, lam) > at_optimum


def test_quantile_fit_converges_near_a_flat_optimum():
    # Seizure counts, τ = 0.7: the criterion is nearly flat along the age smooth's ρ. With inner
    # fits solved to 1e-7 only, the Hessian's central differences were too coarse and the outer
    # Newton iteration crawled, its gradient shrinking 7% a step: 41 steps at σ = 1.2 and out of
    # its 50 (gradient 3e-5) from σ = 1.39 up. ρ̂ is smooth in σ, so the three fits lie on one
    # curve: the middle one's ρ̂ is within the range of the other two.
    frame = pd.read_csv(pathlib.Path(__file__).parent / "data" / "epil.csv")
    low, mid, high = (
        zelki.gam("y ~ s(age) + s(base) + trt", frame, family="quantile", tau=0.7,
                  elf_sigma=s).native
        for s in (1.2, 1.45, 1.6)
    )
    assert low.converged and mid.converged and high.converged
    lo, hi = np.minimum(low.rho, high.rho), np.maximum(low.rho, high.rho)
    assert np.all((lo <= mid.rho) & (mid.rho <= hi))


def test_given_sigma_is_kept(skewed_data):
    x, y = skewed_data
    assert zelki.fit("quantile", x, y, elf_sigma=2.0).scale == 2.0
    # Zero, negative and NaN select the automatic value.
    auto = zelki.fit("quantile", x, y).scale
    for value in (0.0, -1.0, math.nan):
        assert zelki.fit("quantile", x, y, elf_sigma=value).scale == auto


def test_quantile_fit_is_equivariant_under_a_change_of_units(skewed_data):
    """y in other units (×10): σ and λ follow automatically, the curve scales by 10 and so must
    its interval half-widths; a covariance scaled by σ would grow them by 10^1.5 instead."""
    x, y = skewed_data
    a = zelki.fit("quantile", x, y, tau=0.25)
    b = zelki.fit("quantile", x, 10.0 * y, tau=0.25)
    grid = np.linspace(0.05, 0.95, 7)[:, None]
    # Both searches stop within their relative tolerance of the same optimum.
    np.testing.assert_allclose(b.predict(grid), 10.0 * a.predict(grid), rtol=1e-3, atol=1e-3)
    mean_a, lo_a, _ = a.predict_ci(grid)
    mean_b, lo_b, _ = b.predict_ci(grid)
    np.testing.assert_allclose(mean_b - lo_b, 10.0 * (mean_a - lo_a), rtol=1e-3)


# --- ordered-categorical fits -----------------------------------------------------------------


@pytest.fixture(scope="module")
def ordinal_data():
    """n = 3000 latent logistic draws around a smooth trend, cut at (−1, 0.5, 2): K = 4."""
    rng = np.random.default_rng(91)
    t = rng.uniform(0.0, 1.0, 3000)
    f = 1.5 * np.sin(2.0 * np.pi * t)
    latent = 0.4 + f + rng.logistic(size=t.size)
    y = 1.0 + np.searchsorted(np.array([-1.0, 0.5, 2.0]), latent).astype(float)
    return t[:, None], y, f


def test_ordered_categorical_fit_tracks_the_latent_trend(ordinal_data):
    x, y, f = ordinal_data
    g = zelki.fit("ocat", x, y, r=4)
    eta = g.predict(x)
    # The fitted predictor is the latent location up to the sampling error of a smooth with a
    # few effective degrees of freedom; the shift 0.4 is the intercept.
    assert np.sqrt(np.mean((eta - 0.4 - f) ** 2)) < 0.15
    assert g.scale == 1.0
    assert g.converged
    v = g.vcov()
    np.testing.assert_allclose(v, v.T, rtol=0, atol=1e-12 * np.abs(v).max())
    assert np.all(np.linalg.eigvalsh(v) > 0.0)


# --- offsets ----------------------------------------------------------------------------------


def _cut_points(model):
    return np.asarray(model.family_params["cut_points"])


@pytest.mark.parametrize("kwargs", [{"elf_sigma": 0.3}, {}], ids=["sigma_given", "calibrated"])
def test_quantile_offset_is_a_shift_of_the_response(skewed_data, kwargs):
    """The loss is on y − η, so the fit of y with offset o is the fit of y − o, bit for bit, and
    its quantile curve at x is that of y − o plus o, also after a save and reload."""
    x, y = skewed_data
    o = np.random.default_rng(3).normal(0.0, 2.0, y.size)
    terms = [(0, "cr")]
    with_offset = zelki.fit_additive("quantile", x, y, terms, offset=o, tau=0.25, **kwargs)
    shifted = zelki.fit_additive("quantile", x, y - o, terms, tau=0.25, **kwargs)
    np.testing.assert_array_equal(with_offset.beta, shifted.beta)
    assert with_offset.family_params == shifted.family_params
    np.testing.assert_array_equal(with_offset.predict(x, offset=o), shifted.predict(x) + o)
    reloaded = zelki.FittedGam.deserialize(with_offset.serialize())
    np.testing.assert_array_equal(
        reloaded.predict_ci(x[:9], offset=o[:9]), with_offset.predict_ci(x[:9], offset=o[:9])
    )


@pytest.mark.parametrize(
    "family, kwargs",
    [("ocat", {"r": 4}), ("quantile", {"elf_sigma": 0.5}), ("poisson", {})],
)
def test_zero_offset_is_no_offset_bit_for_bit(ordinal_data, family, kwargs):
    x, y, _ = ordinal_data
    terms = [(0, "cr", 8)]
    plain = zelki.fit_additive(family, x, y, terms, **kwargs)
    zero = zelki.fit_additive(family, x, y, terms, offset=np.zeros(y.size), **kwargs)
    np.testing.assert_array_equal(zero.beta, plain.beta)
    np.testing.assert_array_equal(zero.rho, plain.rho)
    assert zero.family_params == plain.family_params


def test_ocat_constant_offset_is_taken_up_by_the_intercept(ordinal_data):
    """P(y = j) = F(α_j − η): a constant offset c moves η by c against the cut points. The first
    cut point is fixed at −1, so the intercept takes −c; the other cut points, the smooth and
    every probability (given the offset at prediction) stay, and so after a save and reload."""
    x, y, _ = ordinal_data
    terms = [(0, "cr")]
    c = 0.7
    base = zelki.fit_additive("ocat", x, y, terms, r=4)
    moved = zelki.fit_additive("ocat", x, y, terms, r=4, offset=np.full(y.size, c))
    # Both fits stop within the outer tolerances of the same optimum.
    np.testing.assert_allclose(_cut_points(moved), _cut_points(base), rtol=1e-6)
    assert moved.beta[0] == pytest.approx(base.beta[0] - c, abs=1e-6)
    np.testing.assert_allclose(moved.beta[1:], base.beta[1:], atol=1e-6)
    grid = np.linspace(0.0, 1.0, 11)[:, None]
    expected = base.predict_proba(grid)
    np.testing.assert_allclose(moved.predict_proba(grid, offset=np.full(11, c)), expected, atol=1e-7)
    reloaded = zelki.FittedGam.deserialize(moved.serialize())
    np.testing.assert_array_equal(
        reloaded.predict_proba(grid, offset=np.full(11, c)),
        moved.predict_proba(grid, offset=np.full(11, c)),
    )


def test_ocat_offset_recovers_cut_points_and_trend():
    """Latent 0.4 + f(t) + o + logistic noise, o known and independent of t, cut at (−1, 0.5, 2).
    With o as the offset the fit recovers the cut points and f; without it o acts as extra
    latent noise, and the cut points shrink towards the first."""
    rng = np.random.default_rng(17)
    t = rng.uniform(0.0, 1.0, 4000)
    f = 1.5 * np.sin(2.0 * np.pi * t)
    o = rng.normal(0.0, 1.5, t.size)
    latent = 0.4 + f + o + rng.logistic(size=t.size)
    y = 1.0 + np.searchsorted(np.array([-1.0, 0.5, 2.0]), latent).astype(float)
    x = t[:, None]
    m = zelki.fit_additive("ocat", x, y, [(0, "cr")], r=4, offset=o)
    ignored = zelki.fit_additive("ocat", x, y, [(0, "cr")], r=4)
    # Each gap is estimated from ~2000 observations near its cut points; sd about 0.06.
    np.testing.assert_allclose(_cut_points(m), [-1.0, 0.5, 2.0], atol=0.25)
    assert _cut_points(ignored)[2] < 1.5
    eta = m.predict(x)  # without the offset: the intercept and f
    assert np.sqrt(np.mean((eta - 0.4 - f) ** 2)) < 0.15


DATA = pathlib.Path(__file__).resolve().parent / "data"
OCAT_OFFSET = json.loads((DATA / "ocat_offset.json").read_text())


def test_ocat_offset_matches_mgcv_on_simulated_data():
    """mgcv 1.8-41: y ~ s(t, bs = "cr") + offset(o), ocat(R = 4), REML (the values and the
    script that made them: data/ocat_offset.json, reference/make_ocat_offset_reference.py)."""
    table = np.genfromtxt(DATA / "ocat_offset_sim.csv", delimiter=",", names=True)
    x = table["t"][:, None]
    m = zelki.fit_additive("ocat", x, table["y"], [(0, "cr")], r=4, offset=table["o"])
    eta = np.asarray(OCAT_OFFSET["sim_eta"])
    # mgcv ran with tight tolerances: both stop at the same optimum (3.5e-10 of η's range here).
    assert np.max(np.abs(m.predict(x, offset=table["o"]) - eta)) < 1e-8 * np.ptp(eta)
    assert m.edf_total == pytest.approx(OCAT_OFFSET["sim_edf"][0], abs=1e-6)
    np.testing.assert_allclose(_cut_points(m), OCAT_OFFSET["sim_cut_points"], atol=1e-7)


def test_ocat_offset_matches_mgcv_and_polr_on_housing():
    """MASS::housing, satisfaction ~ influence + type with frequency weights and the offset
    0.4·[contact high], a parametric model: mgcv's ocat fit, and MASS::polr's cumulative logit
    fit, whose cut points ζ_j = α_j − β₀ carry the intercept."""
    table = np.genfromtxt(DATA / "housing.csv", delimiter=",", names=True)
    x = np.column_stack([table["Infl"], table["Type"]])
    o = 0.4 * (table["Cont"] == 2)
    m = zelki.fit_additive(
        "ocat", x, table["Sat"], [(0, "factor"), (1, "factor")], r=3,
        weights=table["Freq"], offset=o,
    )
    np.testing.assert_allclose(m.beta, OCAT_OFFSET["housing_beta"], atol=1e-6)
    np.testing.assert_allclose(_cut_points(m), OCAT_OFFSET["housing_cut_points"], atol=1e-6)
    # polr stops at its optimiser's relative tolerance, about 1e-4 here.
    np.testing.assert_allclose(_cut_points(m) - m.beta[0], OCAT_OFFSET["polr_zeta"], atol=1e-3)
    np.testing.assert_allclose(m.beta[1:], OCAT_OFFSET["polr_beta"], atol=1e-3)


# --- data checks, in the order the drivers make them -----------------------------------------

N = 12
T = np.linspace(0.0, 1.0, N)
X = np.column_stack([T, T**2])
Y_CAT = 1.0 + (np.arange(N) % 3)


def _with(values, row, value):
    out = np.array(values, dtype=float)
    out[row] = value
    return out


R_BEYOND = (
    "r={r} exceeds what the data can identify: y takes {seen} of the categories 1..{r} (category "
    "{missing} is never observed), and the cut points next to an unobserved category have no "
    "finite estimate"
)

CHECKS = [
    # ordered categorical
    ("ocat", {"r": 3, "design": "bad"}, X[:5], Y_CAT, None,
     "design must be 'cr', 're', or 'cr_stable'; got bad"),
    ("ocat", {"r": 3, "k": 2}, X[:5], Y_CAT, None, "CR spline needs k ≥ 3 (got 2)"),
    ("ocat", {"r": 3, "k": 5}, X[:5], Y_CAT, None,
     "x and y must have the same number of rows; got x.nrows()=5, y.len()=12"),
    ("ocat", {"r": 3}, X, _with(Y_CAT, 0, 0.0), np.ones(N - 1),
     f"prior_weights length must match x rows; got weights.len()={N - 1}, x.nrows()={N}"),
    ("ocat", {"r": 3}, X, _with(Y_CAT, 4, 0.0), None,
     "Ocat requires y to be an integer in 1..=3; got y=0 at row 4"),
    ("ocat", {"r": 3}, X, _with(Y_CAT, 2, 3.6), None,
     "Ocat requires y to be an integer in 1..=3; got y=3.6 at row 2"),
    ("ocat", {"r": 3}, X, _with(Y_CAT, 7, np.nan), None,
     "Ocat requires y to be an integer in 1..=3; got y=NaN at row 7"),
    # A fractional label has no category; it is refused, not rounded.
    ("ocat", {"r": 3}, X, _with(Y_CAT, 5, 2.5), None,
     "Ocat requires y to be an integer in 1..=3; got y=2.5 at row 5"),
    ("ocat", {"r": 3}, X, _with(Y_CAT, 6, 1.0 + 2**-52), None,
     "Ocat requires y to be an integer in 1..=3; got y=1.0000000000000002 at row 6"),
    ("ocat", {"r": 3}, _with(X, (3, 0), np.inf), Y_CAT, None,
     "x[:, 0] must be finite; got inf at row 3"),
    ("ocat", {"r": 3}, X, Y_CAT, _with(np.ones(N), 1, -2.0),
     "weights must be finite and ≥ 0; got -2 at row 1"),
    # Cut points next to an unobserved category are not identified; rows of weight 0 observe
    # nothing. A huge r is refused before anything of its size is allocated.
    ("ocat", {"r": 4}, X, Y_CAT, None, R_BEYOND.format(r=4, seen=3, missing=4)),
    ("ocat", {"r": 10**9}, X, Y_CAT, None, R_BEYOND.format(r=10**9, seen=3, missing=4)),
    ("ocat", {"r": 3}, X, Y_CAT, np.where(Y_CAT == 2, 0.0, 1.0),
     R_BEYOND.format(r=3, seen=2, missing=2)),
    ("ocat", {"r": 3}, X, Y_CAT, np.zeros(N),
     "weights are all 0; a fit needs at least one observation of positive weight"),
    # quantile
    ("quantile", {"k": 2}, X[:5], Y_CAT, None, "CR spline needs k ≥ 3 (got 2)"),
    ("quantile", {"k": 5}, X[:5], Y_CAT, None,
     "x and y must have the same number of rows; got x.nrows()=5, y.len()=12"),
    ("elf", {}, X, _with(Y_CAT, 0, np.nan), np.ones(N + 1),
     f"prior_weights length must match x rows; got weights.len()={N + 1}, x.nrows()={N}"),
    ("elf", {}, X, _with(Y_CAT, 5, -np.inf), None, "y must be finite; got -inf at row 5"),
    ("elf", {}, _with(X, (0, 0), np.nan), Y_CAT, None, "x[:, 0] must be finite; got NaN at row 0"),
    ("quantile", {"tau": 0.3}, X, Y_CAT, _with(np.ones(N), 9, np.nan),
     "weights must be finite and ≥ 0; got NaN at row 9"),
]


@pytest.mark.parametrize("family, kwargs, x, y, weights, message", CHECKS)
def test_data_checks(family, kwargs, x, y, weights, message):
    with pytest.raises(ValueError) as info:
        zelki.fit(family, x, y, weights=weights, **kwargs)
    assert str(info.value) == message


def test_quantile_accepts_negative_responses():
    rng = np.random.default_rng(8)
    t = np.linspace(0.0, 1.0, 200)
    y = -5.0 + np.cos(3.0 * t) + rng.normal(0.0, 0.2, t.size)
    a = zelki.fit("quantile", t[:, None], y, tau=0.7)
    assert a.converged
    assert abs(np.mean(y < a.predict(t[:, None])) - 0.7) < 0.1
