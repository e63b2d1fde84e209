"""The negative binomial, scaled-t and Tweedie fits: the checks of their data and starting shape
values, and the shape parameters recovered from simulated data."""

import math

import numpy as np
import pytest

import zelki


@pytest.fixture(scope="module")
def small():
    rng = np.random.default_rng(5)
    t = rng.uniform(0.0, 1.0, 40)
    y = rng.poisson(np.exp(1.0 + np.sin(2.0 * np.pi * t))).astype(float)
    return t[:, None], y


@pytest.mark.parametrize(
    "family, kwargs, change_y, message",
    [
        ("tdist", {"nu": 2.0}, None,
         "scat/TDist degrees-of-freedom init_nu must be > 2 (finite variance); got init_nu=2"),
        ("tdist", {"nu": math.inf}, None,
         "scat/TDist degrees-of-freedom init_nu must be > 2 (finite variance); got init_nu=inf"),
        ("tdist", {"nu": 2.5, "sigma2": 0.0}, None,
         "scat/TDist scale init_sigma2 must be a positive finite scalar; got init_sigma2=0"),
        ("nb", {"theta": math.inf}, None,
         "NegBin overdispersion init_theta must be a positive finite scalar (small θ → high "
         "variance, large θ → Poisson limit); got init_theta=inf"),
        ("nb", {"theta": math.nan}, None,
         "NegBin overdispersion init_theta must be a positive finite scalar (small θ → high "
         "variance, large θ → Poisson limit); got init_theta=NaN"),
        ("tweedie", {"tweedie_phi": -1.0}, None,
         "Tweedie dispersion init_phi must be a positive finite scalar; got init_phi=-1"),
        ("tweedie", {}, lambda y: np.where(np.arange(y.size) == 3, -0.5, y),
         "Tweedie requires y ≥ 0; got y=-0.5 at row 3"),
        ("nb", {}, lambda y: np.where(np.arange(y.size) == 7, -2.0, y),
         "NegBin requires y ≥ 0; got y=-2 at row 7"),
    ],
    ids=["nu 2", "nu inf", "sigma2 0", "theta inf", "theta NaN", "phi -1", "tweedie y<0",
         "nb y<0"],
)
def test_checks_of_start_values_and_data(small, family, kwargs, change_y, message):
    x, y = small
    if change_y is not None:
        y = change_y(y)
    with pytest.raises(ValueError) as info:
        zelki.fit(family, x, y, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("family", ["nb", "tdist", "tweedie"])
def test_row_count_mismatch_comes_first(family):
    x = np.linspace(0.0, 1.0, 5)[:, None]
    y = np.ones(6)
    # An invalid start value as well: the row counts are checked before it.
    bad = {"nb": {"theta": math.inf}, "tdist": {"nu": 2.0}, "tweedie": {"tweedie_phi": -1.0}}
    with pytest.raises(ValueError) as info:
        zelki.fit(family, x, y, k=4, **bad[family])
    assert str(info.value) == "x and y must have the same number of rows; got x.nrows()=5, y.len()=6"


N_ROWS = 4000


def curve(rng):
    t = rng.uniform(0.0, 1.0, N_ROWS)
    return t, np.sin(2.0 * np.pi * t)


def negbin_data(rng):
    t, f = curve(rng)
    mu = np.exp(1.0 + f)
    return t, rng.negative_binomial(3.0, 3.0 / (3.0 + mu)).astype(float), f


def tdist_data(rng):
    t, f = curve(rng)
    return t, 2.0 * f + 0.5 * rng.standard_t(5.0, N_ROWS), f


def tweedie_data(rng, p=1.5, phi=1.2):
    t, f = curve(rng)
    mu = np.exp(0.5 + f)
    count = rng.poisson(mu ** (2.0 - p) / (phi * (2.0 - p)))
    shape = (2.0 - p) / (p - 1.0)
    y = np.where(count > 0, rng.gamma(np.maximum(count, 1) * shape, phi * (p - 1.0) * mu ** (p - 1.0)), 0.0)
    return t, y, f


# Sampling spread of the shape estimates at 4000 rows, from 30 repeated simulations of these
# designs (standard deviations 0.15 for θ = 3, 0.0085 for σ² = 0.25 and 0.02 for φ = 1.2): the
# tolerances are about four of them, so a correct fit fails with negligible probability while a
# biased criterion (a missing term of the saturated likelihood, a wrong transform) does not pass.
# The parameters that the scale does not hold, ν = 5 and p = 1.5, had standard deviations 0.3 and
# 0.004 over 6 repeated simulations; their tolerances are five of them.
@pytest.mark.parametrize(
    "family, make, truth, rtol, link, shape",
    [
        ("nb", negbin_data, 3.0, 0.2, "Log", {"theta": (3.0, 0.6)}),
        ("tdist", tdist_data, 0.25, 0.13, "Identity", {"nu": (5.0, 1.5), "sigma": (0.5, 0.035)}),
        ("tweedie", tweedie_data, 1.2, 0.07, "Log", {"p": (1.5, 0.02), "phi": (1.2, 0.084)}),
    ],
)
def test_shape_recovered_from_simulated_data(family, make, truth, rtol, link, shape):
    rng = np.random.default_rng(2024)
    t, y, f = make(rng)
    m = zelki.fit(family, t[:, None], y)
    assert m.converged
    assert m.rho.shape == getattr(m, "lambda").shape == m.edf_per_term.shape == (1,)
    inverse_link = np.exp if link == "Log" else (lambda eta: eta)
    assert np.allclose(m.predict_response(t[:5, None]), inverse_link(m.predict(t[:5, None])), rtol=1e-12)
    assert m.scale == pytest.approx(truth, rel=rtol)
    params = m.family_params
    assert params.keys() == shape.keys()
    for name, (value, tolerance) in shape.items():
        assert abs(params[name] - value) <= tolerance, (name, params[name])
    # The smooth itself: the link-scale prediction tracks the true curve (up to its intercept).
    eta = m.predict(t[:, None])
    centred = (eta - eta.mean()) / (2.0 if family == "tdist" else 1.0)
    assert np.max(np.abs(centred - (f - f.mean()))) < 0.25
