"""What the modelling layer needs to know of each family after a fit: its link, variance, unit
deviance and log-likelihood, for residuals, summaries and information criteria.

The core fits every family; it does not hand these functions back, so the elementwise formulas
are written here. Families with estimated shape parameters (negative binomial, t, Tweedie) take
them from the fitted record (``family_params``); ordered categories and quantiles fit and
predict, but their summaries need weights that are not written here yet.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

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


_GAUSSIAN = FamilyFacts(
    "gaussian",
    "identity",
    False,
    lambda mu: np.ones_like(mu),
    lambda y, mu: (y - mu) ** 2,
    _gaussian_ll,
)
_BINOMIAL = FamilyFacts(
    "binomial", "logit", True, lambda mu: mu * (1.0 - mu), _binomial_deviance, _binomial_ll
)
_POISSON = FamilyFacts(
    "poisson",
    "log",
    True,
    lambda mu: mu,
    lambda y, mu: 2.0 * (_xlogy_ratio(y, mu) - (y - mu)),
    _poisson_ll,
)
_GAMMA = FamilyFacts(
    "gamma",
    "log",
    False,
    lambda mu: mu**2,
    lambda y, mu: 2.0 * ((y - mu) / mu - np.log(y / mu)),
    _gamma_ll,
)
_INVERSE_GAUSSIAN = FamilyFacts(
    "inverse_gaussian",
    "log",
    False,
    lambda mu: mu**3,
    lambda y, mu: (y - mu) ** 2 / (y * mu**2),
    _inverse_gaussian_ll,
)

# Every name the core accepts, to the facts known here (None: fitted, but its residual and
# likelihood formulas, which need its family_params, are not written here yet).
_FAMILIES: dict[str, FamilyFacts | None] = {
    "gaussian": _GAUSSIAN,
    "binomial": _BINOMIAL,
    "bernoulli": _BINOMIAL,
    "quasibinomial": FamilyFacts(
        "quasibinomial", "logit", False, _BINOMIAL.variance, _binomial_deviance, _binomial_ll
    ),
    "poisson": _POISSON,
    "quasipoisson": FamilyFacts(
        "quasipoisson", "log", False, _POISSON.variance, _POISSON.unit_deviance, _poisson_ll
    ),
    "gamma": _GAMMA,
    "inverse_gaussian": _INVERSE_GAUSSIAN,
    "inverse.gaussian": _INVERSE_GAUSSIAN,
    "negbin": None,
    "nb": None,
    "tdist": None,
    "scat": None,
    "tweedie": None,
    "tw": None,
    "ocat": None,
    "elf": None,
    "quantile": None,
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

    return FamilyFacts(
        "negbin",
        "log",
        True,
        lambda mu: mu + mu**2 / theta,
        unit_deviance,
        loglik,
        f"Negative Binomial({theta:.4g})",
        dispersion_in_covariance=False,
        n_shape_parameters=1,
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

    return FamilyFacts(
        "tweedie",
        "log",
        False,
        lambda mu: np.power(mu, p),
        unit_deviance,
        loglik,
        f"Tweedie(p={p:.4g})",
        n_shape_parameters=1,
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

    return FamilyFacts(
        "tdist",
        "identity",
        True,
        lambda mu: np.full_like(mu, s2),
        unit_deviance,
        loglik,
        f"Scaled t({nu:.4g},{sigma:.4g})",
        dispersion_in_covariance=False,
        fit_weights=lambda y, mu, w: w * (1.0 + nu) / (nu * s2 + (y - mu) ** 2),
        n_shape_parameters=2,
    )


# Canonical names of the shape families, and the parameters (as the record names them) that
# their facts need.
_SHAPE_FAMILIES: dict[str, tuple[str, tuple[str, ...]]] = {
    "negbin": ("negbin", ("theta",)),
    "nb": ("negbin", ("theta",)),
    "tweedie": ("tweedie", ("p",)),
    "tw": ("tweedie", ("p",)),
    "tdist": ("tdist", ("nu", "sigma")),
    "scat": ("tdist", ("nu", "sigma")),
}


def shape_parameters(native: Any, family: str) -> dict[str, Any]:
    """The fitted family's own parameters: the record's ``family_params`` when it carries them,
    otherwise what it has (the negative binomial θ is the record's scale)."""
    params = dict(getattr(native, "family_params", None) or {})
    if not params and _SHAPE_FAMILIES.get(family, ("", ()))[0] == "negbin":
        params["theta"] = float(native.scale)
    return params


def model_family_facts(model: Any) -> FamilyFacts:
    """The facts of a fitted model's family, with its fitted shape parameters."""
    return family_facts(model.family, shape_parameters(model.native, model.family))


def known_family_names() -> tuple[str, ...]:
    return tuple(_FAMILIES)


def family_facts(name: str, params: dict[str, Any] | None = None) -> FamilyFacts:
    """The facts of a family, with the shape parameters of the shape families (as the record's
    ``family_params`` names them), or NotImplementedError when they are missing or the family's
    weights are not written here (ordered categories, quantiles)."""
    facts = _FAMILIES.get(name)
    if facts is not None:
        return facts
    shape = _SHAPE_FAMILIES.get(name)
    params = params or {}
    if shape is not None and all(key in params for key in shape[1]):
        canonical = shape[0]
        if canonical == "negbin":
            return _negbin(float(params["theta"]))
        if canonical == "tweedie":
            return _tweedie(float(params["p"]))
        return _tdist(float(params["nu"]), float(params["sigma"]))
    needs = f" (its {', '.join(shape[1])})" if shape is not None else ""
    raise NotImplementedError(
        f"residuals and summaries of family {name!r} need its fitted parameters{needs}, "
        "which the fitted record does not carry"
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
