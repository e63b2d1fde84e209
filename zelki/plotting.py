"""Partial effects of terms, their plots, and residual checks with the basis-dimension table.

A term's partial effect is its own contribution X_t β_t to η over a grid of its variables, with
pointwise standard errors √diag(X_t V_tt X_tᵀ) from the posterior covariance; the other
variables are held at typical values, which affect no column of the term.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from zelki.data import as_table
from zelki.gam import native_matrix
from zelki.terms import Factor, Offset, Smooth, TensorSmooth, Term

if TYPE_CHECKING:
    from zelki.gam import GAM

# A surface is evaluated on a square grid of grid // _SURFACE_GRID_DIVISOR points a side, so the
# default 200 gives 50 × 50.
_SURFACE_GRID_DIVISOR = 4
# Simulated normal samples behind the QQ reference band.
_QQ_SIMULATIONS = 200


def _typical_row(model: GAM) -> dict[str, Any]:
    """Every model variable at a typical value: numeric at its median, factors at their first
    level."""
    row: dict[str, Any] = {name: float(np.median(v)) for name, v in model.variables.items()}
    row.update({name: levels[0] for name, levels in model.layout.levels.items()})
    return row


def _grid_frame(model: GAM, term: Term, grid: int) -> dict[str, np.ndarray]:
    """Columns of the prediction grid of a term."""
    typical = _typical_row(model)
    names = list(term.variables)
    if isinstance(term, Smooth) and term.by is not None:
        names = list(term.terms_variables)
        if term.by not in model.layout.levels:
            typical[term.by] = 1.0  # the varying coefficient's own curve f(x)
    axes: list[np.ndarray] = []
    for name in names:
        if name in model.layout.levels:
            axes.append(np.array(model.layout.levels[name], dtype=object))
        else:
            values = model.variables[name]
            n_axis = grid if len(names) == 1 else max(2, grid // _SURFACE_GRID_DIVISOR)
            axes.append(np.linspace(values.min(), values.max(), n_axis))
    mesh = np.meshgrid(*axes, indexing="ij") if axes else []
    size = mesh[0].size if mesh else 1
    columns = {
        name: np.full(size, value, dtype=object if isinstance(value, str) else None)
        for name, value in typical.items()
    }
    for name, values in zip(names, mesh):
        columns[name] = values.ravel()
    return columns


def partial_effect(model: GAM, term: str | Term, grid: int = 200, level: float = 0.95) -> Any:
    """A DataFrame of the term's variables over a grid with columns fit, se, lower, upper (on
    the η scale; lower/upper the pointwise Wald interval at the given level). One-variable terms
    get ``grid`` points; surfaces a square grid of grid // 4 points a side; factors and random
    effects one row per level."""
    import pandas as pd
    from scipy import stats

    index = model._term_index(term)
    chosen = model.terms[index]
    if isinstance(chosen, Offset):
        raise ValueError("an offset has no estimated effect")
    columns = _grid_frame(model, chosen, grid)
    x = native_matrix(model.layout, as_table(columns))
    cols = model.term_columns(chosen)
    lp = model.native.evaluate_lpmatrix(x)[:, cols]
    beta = model.native.beta[cols]
    cov = model.native.vcov()[np.ix_(cols, cols)]
    fit = lp @ beta
    se = np.sqrt(np.maximum(np.einsum("ij,jk,ik->i", lp, cov, lp), 0.0))
    z = stats.norm.ppf(0.5 + level / 2.0)
    shown = list(chosen.terms_variables) if isinstance(chosen, Smooth) else list(chosen.variables)
    frame = pd.DataFrame({name: columns[name] for name in shown})
    frame["fit"] = fit
    frame["se"] = se
    frame["lower"] = fit - z * se
    frame["upper"] = fit + z * se
    return frame


def _kind(model: GAM, term: Term) -> str:
    if isinstance(term, TensorSmooth) or (
        isinstance(term, Smooth) and len(term.terms_variables) == 2
    ):
        return "surface"
    names = term.terms_variables if isinstance(term, Smooth) else term.variables
    if (
        (isinstance(term, Smooth) and term.bs == "re")
        or isinstance(term, Factor)
        or any(n in model.layout.levels for n in names)
    ):
        return "levels"
    return "curve"


def plot(
    model: GAM,
    terms: list[str] | None = None,
    level: float = 0.95,
    grid: int = 200,
    ncols: int = 2,
    figsize_per_panel: tuple[float, float] = (4.5, 3.5),
) -> Any:
    """One panel per term (by default every smooth): curves with their band and a rug of the
    data, surfaces as filled contours with the data points, factors and random effects as
    point ranges. Returns the matplotlib figure."""
    import matplotlib.pyplot as plt

    chosen: list[Term]
    if terms is None:
        chosen = [t for t in model.terms if isinstance(t, Smooth | TensorSmooth)]
    else:
        chosen = [model.terms[model._term_index(t)] for t in terms]
    chosen = [t for t in chosen if not isinstance(t, Offset)]
    if not chosen:
        raise ValueError("no terms to plot")
    ncols = min(ncols, len(chosen))
    nrows = -(-len(chosen) // ncols)
    fig, axes = plt.subplots(
        nrows,
        ncols,
        squeeze=False,
        figsize=(figsize_per_panel[0] * ncols, figsize_per_panel[1] * nrows),
    )
    for ax, term in zip(axes.ravel(), chosen):
        effect = partial_effect(model, term, grid, level)
        kind = _kind(model, term)
        names = list(term.terms_variables) if isinstance(term, Smooth) else list(term.variables)
        if kind == "curve":
            x = effect[names[0]].to_numpy(float)
            ax.fill_between(
                x,
                effect["lower"],
                effect["upper"],
                color="C0",
                alpha=0.25,
                label=f"{100 * level:g}% band",
            )
            ax.plot(x, effect["fit"], color="C0", lw=2)
            data = model.variables[names[0]]
            ax.plot(
                data,
                np.full_like(data, 0.0),
                "|",
                color="0.3",
                alpha=0.5,
                transform=ax.get_xaxis_transform(),
                markersize=8,
            )
            ax.set_xlabel(names[0])
        elif kind == "surface":
            a, b = names[:2]
            n_a = len(np.unique(effect[a]))
            shape = (n_a, len(effect) // n_a)
            contour = ax.contourf(
                effect[a].to_numpy(float).reshape(shape),
                effect[b].to_numpy(float).reshape(shape),
                effect["fit"].to_numpy().reshape(shape),
                levels=15,
                cmap="viridis",
            )
            fig.colorbar(contour, ax=ax)
            ax.scatter(model.variables[a], model.variables[b], s=3, color="k", alpha=0.3)
            ax.set_xlabel(a)
            ax.set_ylabel(b)
        else:
            labels = [str(v) for v in effect[names[0]]]
            position = np.arange(len(labels))
            ax.errorbar(
                position,
                effect["fit"],
                yerr=[effect["fit"] - effect["lower"], effect["upper"] - effect["fit"]],
                fmt="o",
                color="C0",
                capsize=3,
            )
            ax.axhline(0.0, color="0.5", lw=0.8)
            ax.set_xticks(position, labels, rotation=45 if len(labels) > 6 else 0)
            ax.set_xlabel(names[0])
        ax.set_title(term.label)
        if kind != "surface":
            ax.set_ylabel("partial effect on η")
    for ax in axes.ravel()[len(chosen) :]:
        ax.set_visible(False)
    fig.tight_layout()
    return fig


def _neighbour_pairs(coords: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Index pairs (i, j) of neighbouring points: successive points in order along one
    covariate, or each point and its nearest neighbour for several."""
    if coords.shape[1] == 1:
        order = np.argsort(coords[:, 0], kind="stable")
        return order[:-1], order[1:]
    from scipy.spatial import cKDTree

    _, index = cKDTree(coords).query(coords, k=2)
    return np.arange(len(coords)), index[:, 1]


def _neighbour_variance(residuals: np.ndarray, pairs: tuple[np.ndarray, np.ndarray]) -> float:
    """Half the mean squared difference of the residuals of neighbours. Without a pattern left
    in the residuals this estimates their variance; a smooth lacking basis dimension leaves
    neighbours alike and the estimate falls."""
    first, second = pairs
    return float(np.mean((residuals[first] - residuals[second]) ** 2) / 2.0)


def basis_dimension_table(model: GAM, n_permutations: int = 200, seed: int = 0) -> Any:
    """k′ (coefficients of the term), edf, k-index (neighbour variance of the deviance
    residuals over their mean square, by the term's covariates) and the p-value of a k-index
    this low, by randomly permuting the residuals. Along one covariate neighbours are successive
    points, as in mgcv's gam.check; over several, each point's nearest neighbour, which need not
    be the neighbours mgcv picks."""
    import pandas as pd

    from zelki.summary import influence

    residuals = model.residuals("deviance")
    mean_square = float(np.mean(residuals**2))
    inf = influence(model)
    rng = np.random.default_rng(seed)
    rows, labels = [], []
    for term in model.terms:
        if not isinstance(term, Smooth | TensorSmooth) or (
            isinstance(term, Smooth) and term.bs == "re"
        ):
            continue
        names = term.terms_variables
        coords = np.column_stack([model.variables[name] for name in names])
        cols = model.term_columns(term)
        pairs = _neighbour_pairs(coords)
        index = _neighbour_variance(residuals, pairs) / mean_square
        permuted = np.array(
            [
                _neighbour_variance(rng.permutation(residuals), pairs) / mean_square
                for _ in range(n_permutations)
            ]
        )
        rows.append(
            (len(cols), float(inf.edf[cols].sum()), index, float(np.mean(permuted <= index)))
        )
        labels.append(term.label)
    return pd.DataFrame(rows, index=labels, columns=["k'", "edf", "k-index", "p-value"])


def _simulated_residuals(model: GAM, mu: np.ndarray, rng: np.random.Generator) -> Any:
    """Sorted deviance residuals of responses simulated from the fitted model, one row per
    simulation (the reference of a QQ plot that holds for discrete and skewed families, as in
    Augustin, Sauleau and Wood, 2012), or None for quasi-likelihood families."""
    from zelki.families import model_family_facts

    facts = model_family_facts(model)
    w = model.prior_weights
    phi = model.native.scale
    size = (_QQ_SIMULATIONS, mu.size)
    if facts.name == "gaussian":
        y = mu + np.sqrt(phi / w) * rng.standard_normal(size)
    elif facts.name == "poisson":
        y = rng.poisson(mu, size).astype(float)
    elif facts.name == "binomial":
        y = rng.binomial(1, mu, size).astype(float)
    elif facts.name == "gamma":
        # Shape w/φ and mean μ give the variance φμ²/w.
        shape = w / phi
        y = rng.gamma(shape, mu / shape, size)
    elif facts.name == "inverse_gaussian":
        # IG(μ, λ) has variance μ³/λ, so λ = w/φ.
        y = rng.wald(mu, w / phi, size)
    else:
        return None
    d = np.maximum(facts.unit_deviance(y, mu), 0.0)
    return np.sort(np.sign(y - mu) * np.sqrt(w * d), axis=1)


def check(model: GAM, n_permutations: int = 200, seed: int = 0) -> tuple[Any, Any]:
    """Residual diagnostics in one figure (QQ plot of deviance residuals against those of
    responses simulated from the fit, with a 95% reference band; residuals against η, their histogram, response against fitted values) and
    the basis-dimension table. Returns (figure, DataFrame)."""
    import matplotlib.pyplot as plt
    from scipy import stats

    residuals = model.residuals("deviance")
    eta = model.linear_predictor
    mu = model.fitted_values
    rng = np.random.default_rng(seed)
    simulated = _simulated_residuals(model, mu, rng)
    if simulated is None:
        # No distribution behind the family (quasi-likelihood): the normal reference.
        n = residuals.size
        scale = np.sqrt(model.native.scale)
        simulated = np.sort(rng.normal(0.0, scale, (_QQ_SIMULATIONS, n)), axis=1)
        theoretical = stats.norm.ppf((np.arange(1, n + 1) - 0.5) / n) * scale
    else:
        theoretical = simulated.mean(axis=0)
    lo, hi = np.quantile(simulated, [0.025, 0.975], axis=0)

    fig, axes = plt.subplots(2, 2, figsize=(10, 8))
    ax = axes[0, 0]
    ax.fill_between(theoretical, lo, hi, color="0.85", label="95% reference band")
    ax.plot(theoretical, np.sort(residuals), ".", ms=3, color="C0")
    ax.plot(theoretical, theoretical, color="C3", lw=1)
    ax.set(xlabel="theoretical quantiles", ylabel="deviance residuals", title="Q-Q plot")
    ax.legend(loc="upper left")
    ax = axes[0, 1]
    ax.plot(eta, residuals, ".", ms=3, alpha=0.6)
    ax.axhline(0.0, color="0.5", lw=0.8)
    ax.set(xlabel="linear predictor η", ylabel="residuals", title="Residuals against η")
    ax = axes[1, 0]
    ax.hist(residuals, bins="auto", color="C0", alpha=0.8)
    ax.set(xlabel="residuals", ylabel="count", title="Histogram of residuals")
    ax = axes[1, 1]
    ax.plot(mu, model.y, ".", ms=3, alpha=0.6)
    span = [min(mu.min(), model.y.min()), max(mu.max(), model.y.max())]
    ax.plot(span, span, color="C3", lw=1)
    ax.set(xlabel="fitted values", ylabel="response", title="Response against fitted")
    fig.tight_layout()
    return fig, basis_dimension_table(model, n_permutations, seed)
