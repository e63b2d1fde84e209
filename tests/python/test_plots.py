"""Partial effects, plots and residual checks."""

import json

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from numpy.testing import assert_allclose  # noqa: E402

import zelki  # noqa: E402
from conftest import DATA_DIR  # noqa: E402

REFERENCE = json.loads((DATA_DIR / "summary_sim.json").read_text())


@pytest.fixture(scope="module")
def sim():
    frame = pd.read_csv(DATA_DIR / "summary_sim.csv")
    rng = np.random.default_rng(8)
    frame["g"] = rng.choice(["a", "b", "c", "d", "e"], len(frame))
    return frame


@pytest.fixture(scope="module")
def model(sim):
    return zelki.gam("y ~ s(x0) + s(x1, k=8) + s(x4) + te(x2, x3) + s(g, bs='re')", sim)


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def test_curve_effect_is_the_change_of_eta_along_its_variable(sim, model):
    effect = model.partial_effect("s(x0)", grid=50, level=0.9)
    assert list(effect.columns) == ["x0", "fit", "se", "lower", "upper"]
    # In an additive model, moving x0 alone moves η by the change of s(x0) alone.
    rows = sim.iloc[[0] * 50].assign(x0=effect["x0"].to_numpy())
    eta = model.predict(rows)
    assert_allclose(eta - eta[0], effect["fit"] - effect["fit"][0], atol=1e-12)
    # The effect recovers the simulated sin(2πx0) up to the centring constant.
    truth = np.sin(2 * np.pi * effect["x0"])
    centred = effect["fit"] - effect["fit"].mean() - (truth - truth.mean())
    assert np.max(np.abs(centred)) < 0.15
    # 90% Wald band: ±1.6449 standard errors.
    assert_allclose((effect["upper"] - effect["fit"]) / effect["se"], 1.6448536, rtol=1e-6)


def test_surface_and_level_effects(model):
    surface = model.partial_effect("te(x2,x3)")
    assert len(surface) == 50 * 50
    assert surface["se"].min() > 0
    levels = model.partial_effect("s(g)")
    assert list(levels["g"]) == ["a", "b", "c", "d", "e"]
    cols = model.term_columns("s(g)")
    assert_allclose(levels["fit"], model.native.beta[cols], atol=1e-15)


def test_plot_draws_one_panel_per_term(model):
    fig = model.plot()
    visible = [ax for ax in fig.axes if ax.get_visible() and ax.get_title()]
    assert [ax.get_title() for ax in visible] == ["s(x0)", "s(x1)", "s(x4)", "te(x2,x3)", "s(g)"]
    one = model.plot(terms=["s(x0)"])
    assert [ax.get_title() for ax in one.axes] == ["s(x0)"]
    with pytest.raises(KeyError, match="no term 's\\(x9\\)'"):
        model.plot(terms=["s(x9)"])


def test_check_figure_and_basis_table_match_mgcv_on_single_smooths(sim):
    model = zelki.gam("y ~ s(x0) + s(x1, k=8) + s(x4) + te(x2, x3)", sim)
    fig, table = model.check(n_permutations=100)
    assert len(fig.axes) == 4
    ref = REFERENCE["gaussian"]
    assert list(table["k'"]) == [int(k) for k in ref["k_prime"]]
    assert_allclose(table["edf"], ref["k_edf"], rtol=1e-4)
    # Ordering residuals along one covariate is unambiguous: the same k-index as mgcv's.
    assert_allclose(table["k-index"].iloc[:3], ref["k_index"][:3], rtol=1e-4)
    # Near neighbours in two dimensions are chosen differently; both are near 1 here.
    assert 0.9 < table["k-index"].iloc[3] < 1.1
    assert table["p-value"].between(0.0, 1.0).all()


def test_too_small_a_basis_shows_in_the_k_index():
    rng = np.random.default_rng(4)
    x = rng.uniform(0, 1, 500)
    frame = pd.DataFrame({"x": x, "y": np.sin(12 * x) + rng.normal(0, 0.1, 500)})
    _, table = zelki.gam("y ~ s(x, k=4)", frame).check(n_permutations=100)
    assert table["k-index"].iloc[0] < 0.5
    assert table["p-value"].iloc[0] == 0.0


def test_qq_reference_comes_from_the_fitted_family(sim):
    from zelki.plotting import _simulated_residuals

    poisson = zelki.gam("count ~ s(x0) + s(x1, k=8) + s(x4) + te(x2, x3)", sim, family="poisson")
    rng = np.random.default_rng(0)
    simulated = _simulated_residuals(poisson, poisson.fitted_values, rng)
    lo, hi = np.quantile(simulated, [0.025, 0.975], axis=0)
    observed = np.sort(poisson.residuals("deviance"))
    # The model is the one that simulated the data: its residuals lie in the pointwise 95% band
    # nearly everywhere (the band is pointwise, so a few excursions are expected).
    assert np.mean((observed >= lo) & (observed <= hi)) > 0.9
    # Discrete counts with small means give residual quantiles unlike the normal ones: the
    # simulated reference departs from the normal order statistics (here by over 0.1).
    normal = np.sort(rng.standard_normal((200, observed.size)), axis=1).mean(axis=0)
    assert np.max(np.abs(simulated.mean(axis=0) - normal)) > 0.1
