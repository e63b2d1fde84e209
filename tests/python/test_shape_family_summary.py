"""Summaries and information criteria of the families with estimated shape parameters: their
likelihoods against SciPy's densities, and a negative binomial model against mgcv."""

import pathlib

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_allclose
from scipy import stats

import zelki
from zelki.families import family_facts, shape_parameters

DATA = pathlib.Path(__file__).parent / "data"


@pytest.mark.parametrize(
    "name, params, y, log_density",
    [
        (
            "nb",
            {"theta": 2.5},
            np.array([0.0, 1.0, 4.0, 11.0]),
            lambda y, mu: stats.nbinom.logpmf(y, 2.5, 2.5 / (2.5 + mu)),
        ),
        (
            "scat",
            {"nu": 4.0, "sigma": 0.7},
            np.array([-1.0, 0.2, 3.0, 9.0]),
            lambda y, mu: stats.t.logpdf(y, 4.0, loc=mu, scale=0.7),
        ),
    ],
)
def test_log_likelihood_is_the_density(name, params, y, log_density):
    mu = np.array([0.8, 1.5, 2.0, 6.0])
    w = np.array([1.0, 2.0, 1.0, 0.5])
    facts = family_facts(name, params)
    assert_allclose(
        facts.minus_twice_loglik(y, mu, w, 0.0), -2.0 * np.sum(w * log_density(y, mu)), rtol=1e-12
    )
    # The unit deviance is twice the log-density ratio of the saturated fit μ = y.
    assert_allclose(
        facts.unit_deviance(y, mu), 2.0 * (log_density(y, y) - log_density(y, mu)), rtol=1e-10
    )


def test_tweedie_deviance_is_twice_the_quasi_likelihood_ratio():
    # d(y, μ) = 2 ∫_μ^y (y − t)/t^p dt, integrated numerically.
    from scipy import integrate

    facts = family_facts("tw", {"p": 1.4})
    for y, mu in [(0.0, 1.3), (2.0, 0.7), (5.0, 5.5)]:
        value = 2.0 * integrate.quad(lambda t: (y - t) / t**1.4, mu, y)[0] if y > 0 else None
        if value is None:
            value = 2.0 * mu**0.6 / 0.6
        assert_allclose(facts.unit_deviance(np.array([y]), np.array([mu]))[0], value, rtol=1e-9)


def test_shape_parameters_come_from_the_record():
    class Record:
        scale = 3.0
        family_params = {"p": 1.3, "phi": 2.0}

    class Bare:
        scale = 3.0

    assert shape_parameters(Record(), "tw") == {"p": 1.3, "phi": 2.0}
    # Without the record's parameters, the negative binomial θ is its scale; others are missing.
    assert shape_parameters(Bare(), "nb") == {"theta": 3.0}
    with pytest.raises(NotImplementedError, match=r"'scat' need its fitted parameters \(its nu"):
        family_facts("scat", shape_parameters(Bare(), "scat"))


def test_negative_binomial_summary_matches_mgcv():
    # mgcv 1.8-41: b <- gam(y ~ s(age, bs = "cr") + s(base, bs = "cr") + trt, family = nb(),
    # data = MASS::epil, method = "REML"); summary(b) (s.table, p.table, dev.expl, r.sq), AIC(b)
    # and b$family$getTheta(TRUE). data/epil.csv holds those columns of MASS::epil.
    model = zelki.gam("y ~ s(age) + s(base) + trt", pd.read_csv(DATA / "epil.csv"), family="nb")
    summary = model.summary()
    assert summary.family == "Negative Binomial(3.259)"
    assert summary.family_parameters["theta"] == pytest.approx(3.259479, rel=1e-5)
    assert summary.scale == 1.0 and summary.scale_known
    table = summary.smooth
    assert list(table.columns) == ["edf", "Ref.df", "Chi.sq", "p-value"]
    # Same criterion and optimum: edf, statistics and p-values to the outer tolerance
    # (measured 5e-6).
    assert_allclose(table["edf"], [3.94894403569, 4.26852848614], rtol=1e-4)
    assert_allclose(table["Ref.df"], [4.83414908797, 4.95647586080], rtol=1e-4)
    assert_allclose(table["Chi.sq"], [13.22678228778, 296.30524818188], rtol=1e-4)
    assert_allclose(table["p-value"].iloc[0], 0.01935391073, rtol=1e-4)
    assert table["p-value"].iloc[1] < 1e-40
    parametric = summary.parametric
    assert list(parametric.columns) == ["Estimate", "Std. Error", "z value", "Pr(>|z|)"]
    assert_allclose(parametric["Estimate"], [1.842119674, -0.2087410951], rtol=1e-5)
    assert_allclose(parametric["Std. Error"], [0.06983103936, 0.1008539499], rtol=1e-5)
    assert_allclose(parametric["Pr(>|z|)"].iloc[1], 0.03847703245, rtol=1e-4)
    assert_allclose(summary.deviance_explained, 0.6148115631, rtol=1e-5)
    assert_allclose(summary.r_squared_adjusted, 0.743818406, rtol=1e-5)
    # θ counts as one more degree of freedom, as in mgcv's AIC (measured difference 2e-5).
    assert_allclose(model.aic(), 1289.88202541, atol=1e-3)
    text = str(summary)
    assert "Negative Binomial(3.259)" in text and "-0.2087" in text and "<0e" not in text


def test_tweedie_summary_matches_mgcv():
    # mgcv 1.8-41: the same model with family = tw(); p = 1.2280959895, scale 1.9137174091.
    model = zelki.gam("y ~ s(age) + s(base) + trt", pd.read_csv(DATA / "epil.csv"), family="tw")
    summary = model.summary()
    assert summary.family == "Tweedie(p=1.228)" and not summary.scale_known
    assert_allclose(summary.family_parameters["p"], 1.2280959895, rtol=1e-5)
    assert_allclose(summary.scale, 1.9137174091, rtol=1e-5)
    table = summary.smooth
    assert list(table.columns) == ["edf", "Ref.df", "F", "p-value"]
    # Measured: edf 1e-7, F 1e-6, p-value 1e-4 relative.
    assert_allclose(table["edf"], [4.589124690941, 4.542359502516], rtol=1e-5)
    assert_allclose(table["Ref.df"], [5.534759163654, 5.212451446600], rtol=1e-5)
    assert_allclose(table["F"], [3.937175730277, 95.201333188395], rtol=1e-5)
    assert_allclose(table["p-value"].iloc[0], 0.001949629142, rtol=1e-3)
    parametric = summary.parametric
    assert list(parametric.columns) == ["Estimate", "Std. Error", "t value", "Pr(>|t|)"]
    assert_allclose(parametric["t value"], [25.64055090, -1.641212955], rtol=1e-5)
    assert_allclose(parametric["Pr(>|t|)"].iloc[1], 0.1021510945, rtol=1e-5)
    assert_allclose(summary.deviance_explained, 0.6814238218, rtol=1e-6)
    assert_allclose(summary.r_squared_adjusted, 0.7573122104, rtol=1e-6)


def test_ordered_categorical_summary_matches_mgcv():
    # mgcv 1.8-41 on data/ocat_sim.csv (set.seed(3); n <- 10000; x <- runif(n); lat <- 0.3 +
    # 1.5 * sin(2 * pi * x) + rlogis(n); y <- 1 + (lat > -1) + (lat > 0.5) + (lat > 2); its first
    # 500 rows): b <- gam(y ~ s(x, bs = "cr", k = 10), family = ocat(R = 4), method = "REML");
    # summary(b) gives p.table, s.table and dev.expl, with b$gcv.ubre and AIC(b). The null
    # deviance is that of the intercept-only model at the fitted cut points (1393.779).
    model = zelki.gam("y ~ s(x)", pd.read_csv(DATA / "ocat_sim.csv"), family="ocat", r=4)
    summary = model.summary()
    assert summary.family.startswith("Ordered Categorical(-1,0.513,2.16")
    assert summary.scale_known and summary.scale == 1.0
    assert not np.isfinite(summary.r_squared_adjusted)
    assert "R-sq" not in str(summary)
    assert_allclose(summary.parametric.iloc[0, :2], [0.236244, 0.082617], rtol=2e-4)
    assert list(summary.smooth.columns) == ["edf", "Ref.df", "Chi.sq", "p-value"]
    assert_allclose(summary.smooth.iloc[0, :3], [5.230679, 6.334522, 179.627008], rtol=2e-4)
    assert summary.deviance_explained == pytest.approx(0.133779, abs=1e-5)
    assert summary.reml == pytest.approx(613.305260, rel=1e-6)
    assert model.aic() == pytest.approx(1225.99, abs=0.01)


@pytest.mark.parametrize("tau, sigma, lam", [(0.5, 0.3, 0.3), (0.9, 0.15, 0.05), (0.05, 1.2, 2.0)])
def test_quantile_loss_is_a_normalised_density_with_its_fitting_weights(tau, sigma, lam):
    from scipy import integrate

    facts = family_facts("quantile", {"tau": tau, "sigma": sigma, "lambda": lam})
    mu = np.array([0.4])
    one = np.ones(1)

    def density(y):
        return np.exp(-0.5 * facts.minus_twice_loglik(np.array([y]), mu, one, 0.0))

    total = sum(integrate.quad(density, a, b, limit=200)[0]
                for a, b in [(-np.inf, 0.4), (0.4, np.inf)])
    assert total == pytest.approx(1.0, rel=1e-8)
    # The deviance is 0 at its minimum r = λ ln((1 − τ)/τ), and the fitting weights are half its
    # second derivative in η.
    r_min = lam * np.log((1.0 - tau) / tau)
    assert facts.unit_deviance(mu + r_min, mu)[0] == pytest.approx(0.0, abs=1e-12)
    y, h = np.array([0.1, 0.45, 1.3]), 1e-4
    second = (facts.unit_deviance(y, mu + h) - 2 * facts.unit_deviance(y, mu)
              + facts.unit_deviance(y, mu - h)) / h**2
    # (atol: the difference quotient of a nearly flat row carries rounding of about ε·d/h².)
    assert_allclose(facts.fit_weights(y, mu, np.ones(3)), 0.5 * second, rtol=1e-5, atol=1e-6)


def test_quantile_summary_separates_a_real_effect_from_noise():
    rng = np.random.default_rng(2)
    frame = pd.DataFrame({"x": rng.uniform(size=1000), "z": rng.uniform(size=1000)})
    frame["y"] = np.sin(2 * np.pi * frame.x) + (0.2 + 0.8 * frame.x) * rng.normal(size=1000)
    summary = zelki.gam("y ~ s(x) + s(z)", frame, family="quantile", tau=0.9).summary()
    assert summary.family.startswith("Quantile(tau=0.9")
    assert list(summary.smooth.columns) == ["edf", "Ref.df", "Chi.sq", "p-value"]
    p_x, p_z = summary.smooth["p-value"]
    assert p_x < 1e-10 and p_z > 0.01
    assert 0.0 < summary.deviance_explained < 1.0
