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
    # Same criterion and optimum: edf to the outer tolerance. The statistic differs by 0.5%
    # (measured 13.30 against 13.23 for s(age)), the p-value by about 1% of itself.
    assert_allclose(table["edf"], [3.94894403569, 4.26852848614], rtol=1e-4)
    assert_allclose(table["Ref.df"], [4.83414908797, 4.95647586080], rtol=1e-4)
    assert_allclose(table["Chi.sq"], [13.22678228778, 296.30524818188], rtol=1e-2)
    assert_allclose(table["p-value"].iloc[0], 0.01935391073, rtol=3e-2)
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
