"""Summaries: the reference distributions of the smooth-term test against closed forms, the test
and the tables against mgcv's summary.gam on the same models, residuals and AIC."""

import json

import numpy as np
import pandas as pd
import pytest
from conftest import DATA_DIR
from numpy.testing import assert_allclose
from scipy import stats

import zelki
from zelki.summary import imhof_upper, influence, smooth_test, weighted_chi2_upper

RHS = "s(x0) + s(x1, k=8) + s(x4) + te(x2, x3)"
REFERENCE = json.loads((DATA_DIR / "summary_sim.json").read_text())


@pytest.fixture(scope="module")
def sim():
    return pd.read_csv(DATA_DIR / "summary_sim.csv")


@pytest.fixture(scope="module")
def fits(sim):
    return {
        "gaussian": zelki.gam(f"y ~ {RHS}", sim),
        "poisson": zelki.gam(f"count ~ {RHS}", sim, family="poisson"),
    }


# Far-tail probabilities must keep relative accuracy; integration is asked for 1e-8.
TAIL_RTOL = 1e-6


@pytest.mark.parametrize("x, k", [(0.5, 1), (3.0, 1), (3.0, 3), (25.0, 2), (90.0, 5)])
def test_two_weight_tail_with_equal_weights_is_a_chi_square(x, k):
    # λ₁ = λ₂ = 1 (nudged apart, since the density formula divides by λ₁ − λ₂ nowhere but
    # uses its Bessel form): χ²_{k−1} + Z₁² + Z₂² is χ²_{k+1}.
    got = weighted_chi2_upper(x, k, np.array([1.0, 1.0 - 1e-12]))
    assert_allclose(got, stats.chi2.sf(x, k + 1), rtol=TAIL_RTOL)


@pytest.mark.parametrize("x, k, df", [(0.3, 1, 50), (2.0, 3, 300), (5.0, 4, 1000)])
def test_imhof_with_a_residual_chi_square_is_the_f_distribution(x, k, df):
    # P(χ²_k − (k x / df)·χ²_df > 0) = P(F(k, df) > x).
    weights = np.append(np.ones(k), -k * x / df)
    dofs = np.append(np.ones(k), df)
    # Absolute accuracy of the inversion integral, cut at an envelope of 1e-10.
    assert_allclose(imhof_upper(0.0, weights, dofs), stats.f.sf(x, k, df), atol=1e-9)


def _two_weight_tail_by_nested_quadrature(x, k, pair):
    """P(χ²_{k−1} + λ₁Z₁² + λ₂Z₂² > x) by plain nested quadrature: over Z₂ of the exact
    P(λ₁Z₁² > r) = 2Φ̄(√(r/λ₁)), then over the density of C = χ²_{k−1}."""
    from scipy import integrate

    bound = 12.0  # normal mass beyond ±12 is below 1e-32

    def pair_tail(y):
        if y <= 0.0:
            return 1.0

        def given(z2):
            rest = y - pair[1] * z2**2
            inner = 2.0 * stats.norm.sf(np.sqrt(rest / pair[0])) if rest > 0 else 1.0
            return inner * stats.norm.pdf(z2)

        kink = np.sqrt(y / pair[1])
        return integrate.quad(
            given,
            -bound,
            bound,
            epsabs=1e-12,
            limit=200,
            points=[-kink, kink] if kink < bound else None,
        )[0]

    if k == 1:
        return pair_tail(x)
    # C = S² removes the c^(-1/2) peak of the χ²₁ density at 0.
    body = integrate.quad(
        lambda s: 2 * s * stats.chi2.pdf(s * s, k - 1) * pair_tail(x - s * s),
        0.0,
        np.sqrt(x),
        epsabs=1e-11,
        limit=200,
    )[0]
    return body + stats.chi2.sf(x, k - 1)


@pytest.mark.parametrize(
    "x, k, pair", [(1.0, 1, (0.9, 0.2)), (4.0, 3, (1.3, 0.4)), (2.5, 2, (0.7, 0.05))]
)
def test_two_weight_tail_agrees_with_brute_force_quadrature(x, k, pair):
    expected = _two_weight_tail_by_nested_quadrature(x, k, pair)
    # Both sides are quadratures asked for about 1e-8.
    assert_allclose(weighted_chi2_upper(x, k, np.array(pair)), expected, rtol=1e-7)


def test_full_rank_test_is_the_wald_chi_square():
    # With a full-rank X, f̂ᵀ(X V Xᵀ)⁻ f̂ = β̂ᵀ V⁻¹ β̂, referred to χ²_p when the scale is known.
    rng = np.random.default_rng(2)
    p = 6
    x = rng.normal(size=(50, p))
    a = rng.normal(size=(p, p))
    cov = a @ a.T + p * np.eye(p)
    beta = rng.normal(size=p)
    test = smooth_test(beta, cov, x, float(p), None)
    wald = beta @ np.linalg.solve(cov, beta)
    assert_allclose(test.statistic, wald, rtol=1e-10)
    assert_allclose(test.p_value, stats.chi2.sf(wald, p), rtol=1e-10)


@pytest.mark.parametrize(
    "family", ["gaussian", "poisson", "quasipoisson", "binomial", "gamma", "inverse_gaussian"]
)
def test_term_edf_from_the_influence_matrix_matches_the_core(sim, family):
    # Σ diag(V_p XᵀWX)/φ over a term's columns, with Fisher weights W, against the core's
    # per-penalty edf summed per term (te has one entry per margin penalty): a check that the
    # weights and covariance used for the tests are those of the fit, canonical link or not.
    rng = np.random.default_rng(3)
    eta = 0.5 * np.sin(6 * sim["x0"]) + sim["x1"]
    frame = sim.assign(
        positive=np.exp(eta) * rng.gamma(4.0, 0.25, len(sim)),
        flag=(rng.uniform(size=len(sim)) < 1 / (1 + np.exp(-2 * eta))).astype(float),
    )
    response = {
        "gaussian": "y",
        "poisson": "count",
        "quasipoisson": "count",
        "binomial": "flag",
    }.get(family, "positive")
    model = zelki.gam(f"{response} ~ {RHS}", frame, family=family)
    inf = influence(model)
    per_penalty = model.native.edf_per_term
    starts = np.cumsum([0, *model.layout.penalties])
    for term, lo, hi in zip(model.terms, starts[:-1], starts[1:]):
        cols = model.term_columns(term)
        # The core evaluates edf at its own final weights; agreement to its inner tolerance.
        assert_allclose(inf.edf[cols].sum(), per_penalty[lo:hi].sum(), rtol=1e-5)
        assert_allclose(model.edf[term.label], per_penalty[lo:hi].sum(), rtol=1e-15)


def test_gaussian_summary_matches_mgcv(fits):
    ref = REFERENCE["gaussian"]
    summary = fits["gaussian"].summary()
    table = summary.smooth
    assert list(table.index) == ["s(x0)", "s(x1)", "s(x4)", "te(x2,x3)"]
    # Same criterion, same optimum: agreement to the outer iterations' tolerances, looser for
    # the near-linear s(x1), whose smoothing parameter sits on a flat stretch of the criterion.
    assert_allclose(table["edf"], ref["edf"], rtol=1e-4)
    assert_allclose(table["Ref.df"], ref["ref_df"], rtol=1e-4)
    assert_allclose(table["F"], ref["statistic"], rtol=1e-4)
    # The body p-value of s(x4): mgcv simulates its F-type reference, this integrates it.
    assert_allclose(table["p-value"].iloc[2], ref["p_value"][2], rtol=1e-3)
    assert np.all(table["p-value"].iloc[[0, 1, 3]] < 1e-8)
    assert_allclose(summary.r_squared_adjusted, ref["r_squared_adjusted"], rtol=1e-6)
    assert_allclose(summary.deviance_explained, ref["deviance_explained"], rtol=1e-6)
    assert_allclose(summary.scale, ref["scale"], rtol=1e-6)
    assert_allclose(summary.reml, ref["reml"], rtol=1e-6)
    assert_allclose(fits["gaussian"].aic(corrected=False), ref["aic_uncorrected"], rtol=1e-8)
    text = str(summary)
    assert "te(x2,x3)" in text and "R-sq.(adj) = 0.842" in text and "n = 400" in text


def test_poisson_summary_matches_mgcv_to_the_agreement_of_the_fits(fits):
    ref = REFERENCE["poisson"]
    model = fits["poisson"]
    table = model.summary().smooth
    # The two fits themselves differ by a few parts in a thousand in edf (different outer
    # iterations of the Laplace criterion), and the statistics follow.
    assert_allclose(table["edf"], ref["edf"], rtol=1e-2)
    assert_allclose(table["Ref.df"], ref["ref_df"], rtol=1e-2)
    assert_allclose(table["Chi.sq"], ref["statistic"], rtol=5e-2, atol=1e-3)
    small = np.array(ref["p_value"])[[1, 3]]
    assert_allclose(np.log10(table["p-value"].iloc[[1, 3]]), np.log10(small), atol=0.5)
    assert abs(table["p-value"].iloc[2] - ref["p_value"][2]) < 0.01
    assert_allclose(model.aic(corrected=False), ref["aic_uncorrected"], atol=0.2)


def test_residuals_of_every_kind(fits, sim):
    gaussian, poisson = fits["gaussian"], fits["poisson"]
    r = gaussian.residuals("response")
    for kind in ("deviance", "pearson", "working"):
        assert_allclose(gaussian.residuals(kind), r, rtol=1e-12, atol=1e-14)
    # The REML scale of a Gaussian model is the residual sum of squares over n − edf (the core
    # takes edf from its last inner iterate, hence agreement to its tolerance only).
    assert_allclose(
        np.sum(r**2) / (gaussian.n - gaussian.native.edf_total), gaussian.native.scale, rtol=1e-6
    )
    mu = poisson.fitted_values
    y = sim["count"].to_numpy(float)
    assert_allclose(poisson.residuals("pearson"), (y - mu) / np.sqrt(mu), rtol=1e-12)
    assert_allclose(poisson.residuals("working"), (y - mu) / mu, rtol=1e-12)
    assert_allclose(np.sum(poisson.residuals("deviance") ** 2), poisson.deviance(), rtol=1e-12)
    with pytest.raises(ValueError, match="type must be"):
        poisson.residuals("studentised")


# mgcv 1.8-41, summary(gam(..., method = "REML"))$s.table rows of the random effects: the
# Chi.sq or F statistic, Ref.df and p-value of Wood's (2013a) test. ChickWeight is R's
# datasets::ChickWeight, fitted as weight ~ s(Time, bs = "cr") + s(Chick, bs = "re"); re_sim.csv
# was simulated in R (set.seed(3); 15 levels g with effects N(0, 0.12²); y = sin(2πx) + effect
# + N(0, 1), count ~ Poisson(exp(0.5 + 0.5 sin(2πx) + 2 effect))), fitted with s(x, bs = "cr").
RANDOM_EFFECT_CASES = [
    ("chick_weight.csv", "weight ~ s(Time) + s(Chick, bs='re')", "gaussian", "s(Chick)",
     (11.034182796, 49.0, 0.0)),
    ("re_sim.csv", "count ~ s(x) + s(g, bs='re')", "poisson", "s(g)",
     (25.97234, 14.0, 0.0004091766)),
    ("re_sim.csv", "y ~ s(x) + s(g, bs='re')", "gaussian", "s(g)",
     (1.042622e-04, 14.0, 0.6607688)),
]


@pytest.mark.parametrize("data, formula, family, label, expected", RANDOM_EFFECT_CASES,
                         ids=["chick", "poisson", "gaussian null"])
def test_random_effect_test_matches_mgcv(data, formula, family, label, expected):
    frame = pd.read_csv(DATA_DIR / data, dtype={"Chick": str, "g": str})
    row = zelki.gam(formula, frame, family=family).summary().smooth.loc[label]
    statistic, ref_df, p_value = expected
    assert row["Ref.df"] == ref_df
    if p_value > 1e-3:
        # A random effect shrunk to nothing: its λ sits on a flat criterion where the two fits
        # stop at different places (edf 1e-3 against 2e-3), so the statistic differs by a
        # factor of two, but its reference scales with it and the p-value agrees to 1e-5.
        assert row.iloc[2] == pytest.approx(statistic, rel=1.0)
        assert row["p-value"] == pytest.approx(p_value, abs=1e-5)
    elif p_value > 0.0:
        # Same optimum: the statistic to the outer tolerance (measured 5e-6); the p-values differ
        # by 0.7%, mgcv evaluating the weighted χ² tail by its own approximation.
        assert row.iloc[2] == pytest.approx(statistic, rel=1e-4)
        assert row["p-value"] == pytest.approx(p_value, rel=0.05)
    else:
        assert row.iloc[2] == pytest.approx(statistic, rel=1e-5)
        assert row["p-value"] < 1e-12


def test_real_data_summary_matches_mgcv():
    from sklearn.datasets import load_diabetes

    ref = REFERENCE["diabetes"]
    frame = load_diabetes(scaled=False, as_frame=True).frame
    model = zelki.gam("target ~ s(bmi) + s(s5) + te(age, bp)", frame)
    summary = model.summary()
    table = summary.smooth
    # Same REML criterion: agreement to the outer iterations' tolerances.
    assert_allclose(table["edf"], ref["edf"], rtol=1e-4)
    assert_allclose(table["Ref.df"], ref["ref_df"], rtol=1e-4)
    assert_allclose(table["F"], ref["statistic"], rtol=1e-4)
    # The te p-value: mgcv simulates the F-type reference distribution, good to a few percent.
    assert_allclose(table["p-value"].iloc[2], ref["p_value"][2], rtol=0.05)
    assert_allclose(summary.r_squared_adjusted, ref["r_squared_adjusted"], rtol=1e-6)
    assert_allclose(summary.deviance_explained, ref["deviance_explained"], rtol=1e-6)
    assert_allclose(summary.scale, ref["scale"], rtol=1e-6)
    assert_allclose(summary.reml, ref["reml"], rtol=1e-6)
    assert_allclose(model.aic(corrected=False), ref["aic_uncorrected"], rtol=1e-8)
