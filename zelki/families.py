"""What the modelling layer needs to know of each family after a fit: its link, variance, unit
deviance and log-likelihood, for residuals, summaries and information criteria.

The core fits every family; it does not hand these functions back, so the elementwise formulas
are written here. Families with estimated parameters (negative binomial, t, Tweedie, the cut
points of ordered categories, the quantile loss's τ, σ and λ) take them from the fitted record
(``family_params``).
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

from zelki import _zelki_native

Array = np.ndarray
# Keeps log(y/μ) and log((1-y)/(1-μ)) finite at y = 0 or 1, where y·log(y/μ) → 0.
_TINY = 1e-300


@dataclass(frozen=True)
class FamilyFacts:
    name: str
    link: str
    # The dispersion is fixed at 1 (binomial, Poisson) rather than estimated.
    scale_known: bool
    variance: Callable[[Array], Array]
    # Unit deviance d(y, μ); the deviance is Σ wᵢ d(yᵢ, μᵢ).
    unit_deviance: Callable[[Array, Array], Array]
    # -2 log-likelihood at (y, μ) with prior weights w and the maximum-likelihood dispersion
    # dev / n where one is estimated (the convention of R's glm families).
    minus_twice_loglik: Callable[[Array, Array, Array, float], float]
    # The family as a summary names it, with its fitted parameters.
    label: str = ""
    # Whether the posterior covariance is the record's scale times H⁻¹ (a dispersion outside
    # the weights) or H⁻¹ itself (the negative binomial θ and the t σ² live inside the weights,
    # and the record's scale then holds that shape parameter).
    dispersion_in_covariance: bool = True
    # The weights W of H = XᵀWX + S_λ at (y, μ, prior weights) when they are not the Fisher
    # weights w (dμ/dη)²/V(μ): the t fit's iteratively re-weighted ones depend on the residual.
    fit_weights: Callable[[Array, Array, Array], Array] | None = None
    # Shape parameters estimated with the fit (besides a dispersion), each a degree of freedom
    # of the model's likelihood: the negative binomial θ, the Tweedie p, the t ν and σ.
    n_shape_parameters: int = 0
    # Whether the intercept-only model is μ = the weighted mean of y (a GLM with an intercept and
    # no offset); otherwise its intercept minimises the deviance.
    null_is_mean: bool = True
    # Whether the adjusted R² means anything (not for categories on a latent scale).
    has_r_squared: bool = True


# The core's registry of families: names and aliases, link, scale rule, shape parameters and
# what a summary may report, one entry per family under its canonical name. The formulas here
# are keyed by those names.
_REGISTRY: dict[str, dict[str, Any]] = {
    entry["name"]: entry for entry in _zelki_native.family_table()
}
# Every name the core accepts, canonical or alias, to the canonical one.
_CANONICAL: dict[str, str] = {
    name: entry["name"]
    for entry in _REGISTRY.values()
    for name in (entry["name"], *entry["aliases"])
}


def _facts(
    name: str,
    variance: Callable[[Array], Array],
    unit_deviance: Callable[[Array, Array], Array],
    minus_twice_loglik: Callable[[Array, Array, Array, float], float],
    label: str = "",
    fit_weights: Callable[[Array, Array, Array], Array] | None = None,
    params: dict[str, Any] | None = None,
) -> FamilyFacts:
    """The facts of a canonical family: its formulas from here, the rest from the registry."""
    entry = _REGISTRY[name]
    # Each estimated shape parameter is a degree of freedom of the likelihood; a vector one (the
    # cut points) counts once per value after the fixed ones.
    n_shape = 0
    for parameter in entry["shape_parameters"]:
        if parameter["counts_in_df"]:
            value = (params or {})[parameter["name"]]
            n_shape += len(value) - parameter["fixed_values"] if np.ndim(value) else 1
    return FamilyFacts(
        name,
        entry["link"].lower(),
        entry["scale_known"],
        variance,
        unit_deviance,
        minus_twice_loglik,
        label,
        dispersion_in_covariance=entry["dispersion_in_covariance"],
        fit_weights=fit_weights,
        n_shape_parameters=n_shape,
        null_is_mean=entry["null_is_mean"],
        has_r_squared=entry["has_r_squared"],
    )


def _special() -> Any:
    """scipy.special, imported on first use: scipy is an optional dependency."""
    from scipy import special

    return special


def _xlogy_ratio(y: Array, mu: Array) -> Array:
    """y·log(y/μ), with the limit 0 at y = 0."""
    return _special().xlogy(y, y) - _special().xlogy(y, np.maximum(mu, _TINY))


def _gaussian_ll(y: Array, mu: Array, w: Array, dev: float) -> float:
    n = y.size
    return float(n * (np.log(2.0 * np.pi * dev / n) + 1.0) - np.sum(np.log(w)))


def _binomial_ll(y: Array, mu: Array, w: Array, dev: float) -> float:
    return float(-2.0 * np.sum(w * (_special().xlogy(y, mu) + _special().xlog1py(1.0 - y, -mu))))


def _poisson_ll(y: Array, mu: Array, w: Array, dev: float) -> float:
    return float(-2.0 * np.sum(w * (_special().xlogy(y, mu) - mu - _special().gammaln(y + 1.0))))


def _gamma_ll(y: Array, mu: Array, w: Array, dev: float) -> float:
    # Gamma with shape 1/φ, φ = dev/n: log f = (1/φ)log(y/(φμ)) - y/(φμ) - log y - lgamma(1/φ).
    disp = dev / y.size
    shape = 1.0 / disp
    log_density = (
        shape * np.log(y / (disp * mu)) - y / (disp * mu) - np.log(y) - _special().gammaln(shape)
    )
    return float(-2.0 * np.sum(w * log_density))


def _inverse_gaussian_ll(y: Array, mu: Array, w: Array, dev: float) -> float:
    disp = dev / np.sum(w)
    return float(np.sum(w * (np.log(2.0 * np.pi * disp * y**3) + 1.0)))


def _binomial_deviance(y: Array, mu: Array) -> Array:
    return 2.0 * (_xlogy_ratio(y, mu) + _xlogy_ratio(1.0 - y, 1.0 - mu))


_GAUSSIAN = _facts(
    "gaussian", lambda mu: np.ones_like(mu), lambda y, mu: (y - mu) ** 2, _gaussian_ll
)
_BINOMIAL = _facts("binomial", lambda mu: mu * (1.0 - mu), _binomial_deviance, _binomial_ll)
_POISSON = _facts(
    "poisson", lambda mu: mu, lambda y, mu: 2.0 * (_xlogy_ratio(y, mu) - (y - mu)), _poisson_ll
)

# The families whose facts need no fitted parameters, by canonical name.
_FIXED: dict[str, FamilyFacts] = {
    facts.name: facts
    for facts in (
        _GAUSSIAN,
        _BINOMIAL,
        _facts("quasibinomial", _BINOMIAL.variance, _binomial_deviance, _binomial_ll),
        _POISSON,
        _facts("quasipoisson", _POISSON.variance, _POISSON.unit_deviance, _poisson_ll),
        _facts(
            "gamma",
            lambda mu: mu**2,
            lambda y, mu: 2.0 * ((y - mu) / mu - np.log(y / mu)),
            _gamma_ll,
        ),
        _facts(
            "inverse_gaussian",
            lambda mu: mu**3,
            lambda y, mu: (y - mu) ** 2 / (y * mu**2),
            _inverse_gaussian_ll,
        ),
    )
}


def _negbin(theta: float) -> FamilyFacts:
    def unit_deviance(y: Array, mu: Array) -> Array:
        return 2.0 * (_xlogy_ratio(y, mu) - (y + theta) * np.log((y + theta) / (mu + theta)))

    def loglik(y: Array, mu: Array, w: Array, dev: float) -> float:
        sp = _special()
        log_density = (
            sp.gammaln(y + theta)
            - sp.gammaln(theta)
            - sp.gammaln(y + 1.0)
            + theta * np.log(theta / (theta + mu))
            + sp.xlogy(y, mu / (theta + mu))
        )
        return float(-2.0 * np.sum(w * log_density))

    return _facts(
        "negbin",
        lambda mu: mu + mu**2 / theta,
        unit_deviance,
        loglik,
        f"Negative Binomial({theta:.4g})",
        params={"theta": theta},
    )


def _tweedie(p: float) -> FamilyFacts:
    def unit_deviance(y: Array, mu: Array) -> Array:
        return 2.0 * (
            np.power(y, 2.0 - p) / ((1.0 - p) * (2.0 - p))
            - y * np.power(mu, 1.0 - p) / (1.0 - p)
            + np.power(mu, 2.0 - p) / (2.0 - p)
        )

    def loglik(y: Array, mu: Array, w: Array, dev: float) -> float:
        raise NotImplementedError(
            "the Tweedie log-likelihood (a series in y) is not written here: no AIC for tweedie"
        )

    return _facts(
        "tweedie",
        lambda mu: np.power(mu, p),
        unit_deviance,
        loglik,
        f"Tweedie(p={p:.4g})",
        params={"p": p},
    )


def _tdist(nu: float, sigma: float) -> FamilyFacts:
    s2 = sigma**2

    def unit_deviance(y: Array, mu: Array) -> Array:
        return (nu + 1.0) * np.log1p((y - mu) ** 2 / (nu * s2))

    def loglik(y: Array, mu: Array, w: Array, dev: float) -> float:
        sp = _special()
        log_density = (
            sp.gammaln(0.5 * (nu + 1.0))
            - sp.gammaln(0.5 * nu)
            - 0.5 * np.log(np.pi * nu * s2)
            - 0.5 * unit_deviance(y, mu)
        )
        return float(-2.0 * np.sum(w * log_density))

    return _facts(
        "tdist",
        lambda mu: np.full_like(mu, s2),
        unit_deviance,
        loglik,
        f"Scaled t({nu:.4g},{sigma:.4g})",
        fit_weights=lambda y, mu, w: w * (1.0 + nu) / (nu * s2 + (y - mu) ** 2),
        params={"nu": nu, "sigma": sigma},
    )


def _ocat_intervals(cut_points: tuple[float, ...], y: Array, eta: Array) -> tuple[Array, Array]:
    """t = α_{y−1} − η and u = α_y − η, the latent interval of each category about η."""
    alpha = np.concatenate(([-np.inf], np.asarray(cut_points, dtype=float), [np.inf]))
    category = np.clip(np.rint(y).astype(int), 1, alpha.size - 1)
    return alpha[category - 1] - eta, alpha[category] - eta


def _ocat_probability(t: Array, u: Array) -> Array:
    """F(u) − F(t), F logistic, taken on the side of 0 where the two terms do not cancel."""
    sp = _special()
    above = t > 0.0
    return np.where(above, sp.expit(-t) - sp.expit(-u), sp.expit(u) - sp.expit(t))


def _ocat(cut_points: tuple[float, ...]) -> FamilyFacts:
    # Ordered categories: P(y = j) = F(α_j − η) − F(α_{j−1} − η), with η itself the "mean"
    # (identity link). The fitting weights are the observed ones, ½ d²(−2 ln P)/dη².
    def unit_deviance(y: Array, mu: Array) -> Array:
        t, u = _ocat_intervals(cut_points, y, mu)
        return -2.0 * np.log(np.maximum(_ocat_probability(t, u), np.finfo(float).tiny))

    def fit_weights(y: Array, mu: Array, w: Array) -> Array:
        sp = _special()
        t, u = _ocat_intervals(cut_points, y, mu)
        p = np.maximum(_ocat_probability(t, u), np.finfo(float).tiny)

        def density(v: Array) -> Array:
            return np.where(np.isfinite(v), sp.expit(v) * sp.expit(-v), 0.0)

        def slope(v: Array) -> Array:
            return np.where(np.isfinite(v), density(v) * np.tanh(-0.5 * np.nan_to_num(v)), 0.0)

        ratio = (density(t) - density(u)) / p
        return w * (ratio**2 - (slope(u) - slope(t)) / p)

    def loglik(y: Array, mu: Array, w: Array, dev: float) -> float:
        return float(np.sum(w * unit_deviance(y, mu)))

    return _facts(
        "ocat",
        np.ones_like,
        unit_deviance,
        loglik,
        "Ordered Categorical(" + ",".join(f"{c:.3g}" for c in cut_points) + ")",
        fit_weights=fit_weights,
        params={"cut_points": cut_points},
    )


def _quantile(tau: float, sigma: float, lam: float) -> FamilyFacts:
    # The extended log-F loss with r = y − η, u = r/λ:
    #   d = (2/σ)[λ softplus(u) − (1 − τ) r + λ(τ ln τ + (1 − τ) ln(1 − τ))],
    # zero at its minimum r = λ ln((1 − τ)/τ); −d/2 + c is the log density, with
    # c = b ln τ + a ln(1 − τ) − ln λ − ln B(a, b), a = λ(1 − τ)/σ, b = λτ/σ. The fitting weights
    # are ½ ∂²d/∂η² = p(1 − p)/(λσ), p = F(u) logistic.
    entropy = tau * np.log(tau) + (1.0 - tau) * np.log1p(-tau)

    def unit_deviance(y: Array, mu: Array) -> Array:
        r = y - mu
        return (2.0 / sigma) * (lam * np.logaddexp(0.0, r / lam) - (1.0 - tau) * r + lam * entropy)

    def fit_weights(y: Array, mu: Array, w: Array) -> Array:
        sp = _special()
        u = (y - mu) / lam
        return w * sp.expit(u) * sp.expit(-u) / (lam * sigma)

    def loglik(y: Array, mu: Array, w: Array, dev: float) -> float:
        sp = _special()
        a, b = lam * (1.0 - tau) / sigma, lam * tau / sigma
        c = b * np.log(tau) + a * np.log1p(-tau) - np.log(lam) - sp.betaln(a, b)
        return float(np.sum(w * (unit_deviance(y, mu) - 2.0 * c)))

    # The posterior covariance is H⁻¹ itself (the registry says so): 1/σ already sits in the
    # weights.
    return _facts(
        "quantile",
        np.ones_like,
        unit_deviance,
        loglik,
        f"Quantile(tau={tau:.4g}, sigma={sigma:.4g}, lambda={lam:.4g})",
        fit_weights=fit_weights,
        params={"tau": tau, "sigma": sigma, "lambda": lam},
    )


# The facts of the families with fitted parameters, by canonical name: the record's parameters
# (as family_params names them) that their formulas read, and the builder.
_SHAPE_BUILDERS: dict[str, tuple[tuple[str, ...], Callable[[dict[str, Any]], FamilyFacts]]] = {
    "negbin": (("theta",), lambda p: _negbin(float(p["theta"]))),
    "tweedie": (("p",), lambda p: _tweedie(float(p["p"]))),
    "tdist": (("nu", "sigma"), lambda p: _tdist(float(p["nu"]), float(p["sigma"]))),
    "ocat": (("cut_points",), lambda p: _ocat(tuple(float(c) for c in p["cut_points"]))),
    "quantile": (
        ("tau", "sigma", "lambda"),
        lambda p: _quantile(float(p["tau"]), float(p["sigma"]), float(p["lambda"])),
    ),
}


def shape_parameters(native: Any, family: str) -> dict[str, Any]:
    """The fitted family's own parameters: the record's ``family_params`` when it carries them,
    otherwise what it has (the negative binomial θ is the record's scale)."""
    params = dict(getattr(native, "family_params", None) or {})
    if not params and _CANONICAL.get(family) == "negbin":
        params["theta"] = float(native.scale)
    return params


def model_family_facts(model: Any) -> FamilyFacts:
    """The facts of a fitted model's family, with its fitted shape parameters."""
    return family_facts(model.family, shape_parameters(model.native, model.family))


def takes_unit_interval(name: str) -> bool:
    """Whether the family's response lies in [0, 1] (a proportion or a 0/1 outcome)."""
    canonical = _CANONICAL.get(name)
    return canonical is not None and _REGISTRY[canonical]["response_range"] == "unit_interval"


def known_family_names() -> tuple[str, ...]:
    """Every name the core accepts, canonical or alias, in the registry's order."""
    return tuple(_CANONICAL)


def family_facts(name: str, params: dict[str, Any] | None = None) -> FamilyFacts:
    """The facts of a family, with the shape parameters of the shape families (as the record's
    ``family_params`` names them), or NotImplementedError when a model saved without them lacks
    them."""
    canonical = _CANONICAL.get(name)
    if canonical is None:
        raise ValueError(f"unknown family {name!r}")
    fixed = _FIXED.get(canonical)
    if fixed is not None:
        return fixed
    needed, build = _SHAPE_BUILDERS[canonical]
    params = params or {}
    if all(key in params for key in needed):
        return build(params)
    raise NotImplementedError(
        f"residuals and summaries of family {name!r} need its fitted parameters "
        f"(its {', '.join(needed)}), which the fitted record does not carry"
    )


def link_inverse_derivative(link: str, eta: Array) -> Array:
    """dμ/dη for the links the families above use."""
    if link == "identity":
        return np.ones_like(eta)
    if link == "log":
        return np.exp(eta)
    if link == "logit":
        mu = _special().expit(eta)
        return mu * (1.0 - mu)
    raise ValueError(f"unknown link {link!r}")


def link_inverse(link: str, eta: Array) -> Array:
    if link == "identity":
        return eta.copy()
    if link == "log":
        return np.exp(eta)
    if link == "logit":
        return _special().expit(eta)
    raise ValueError(f"unknown link {link!r}")
