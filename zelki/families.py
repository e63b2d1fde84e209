"""What the modelling layer needs to know of each family after a fit: its link, variance, unit
deviance and log-likelihood, for residuals, summaries and information criteria.

The core fits every family; it does not hand these functions back, so the elementwise formulas
of the families whose parameters are all known after a fit are written here. Families with
estimated shape parameters (negative binomial, t, Tweedie, ordered categories, quantiles) fit and
predict, and their parameters are in the fitted record's family_params, but their residual and
likelihood formulas are not written here yet.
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


def known_family_names() -> tuple[str, ...]:
    return tuple(_FAMILIES)


def family_facts(name: str) -> FamilyFacts:
    """The facts of a family, or NotImplementedError for one with estimated shape parameters,
    whose formulas are not written here yet."""
    facts = _FAMILIES.get(name)
    if facts is None:
        raise NotImplementedError(
            f"residuals and summaries of family {name!r} are not available yet; its fitted "
            "parameters are in family_params"
        )
    return facts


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
