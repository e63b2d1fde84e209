"""Summaries of a fitted GAM: coefficient and smooth-term tables with p-values, fit statistics,
and Akaike's criterion.

All of it is p×p algebra on the fitted record (coefficients, their posterior covariance V_p,
scale) and the model matrix at the fitting rows, which the core rebuilds.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np

from zelki.families import (
    link_inverse,
    link_inverse_derivative,
    model_family_facts,
    shape_parameters,
)
from zelki.terms import Smooth, TensorSmooth

if TYPE_CHECKING:
    from zelki.gam import GAM

# Eigenvalues of the term's covariance below this fraction of the largest are treated as zero
# when the rank of the test is capped at the numerical rank (a double-precision covariance
# resolves about 14 orders of magnitude).
_RELATIVE_EIGEN_FLOOR = 1e-14
# Absolute tolerance of the numerical integration of the Imhof inversion formula: p-values are
# reported to about eight digits, which no summary prints.
_IMHOF_TOLERANCE = 1e-10
# Smallest p-values printed as numbers: below them the text shows a bound.
_DOUBLE_FLOOR = 2e-16
_IMHOF_RESOLUTION = 1e-9
# Imhof's integral: geometric pieces from 10⁻³ of the scale 1/max|λ| to the cut-off, each with
# a 32-point Gauss–Legendre rule (exact for polynomials of degree 63 on the piece).
_IMHOF_PIECES = 60
_LEGENDRE_NODES = 32


def working_weights(model: GAM) -> np.ndarray:
    """The W of H = XᵀWX + S_λ at the fitted values: the Fisher weights w·(dμ/dη)²/V(μ), or
    the fit's own weights where the family has them (the t family's)."""
    facts = model_family_facts(model)
    eta = model.linear_predictor
    mu = link_inverse(facts.link, eta)
    if facts.fit_weights is not None:
        return facts.fit_weights(model.y, mu, model.prior_weights)
    return model.prior_weights * link_inverse_derivative(facts.link, eta) ** 2 / facts.variance(mu)


def covariance_dispersion(model: GAM) -> float:
    """φ of V_p = φ H⁻¹: the record's scale, or 1 where the family's shape lives in W."""
    if model_family_facts(model).dispersion_in_covariance:
        return float(model.native.scale)
    return 1.0


@dataclass
class Influence:
    """Per-coefficient effective degrees of freedom from F = V_p XᵀWX / φ, the matrix mapping
    the unpenalised fit to the penalised one: edf = diag(F), and the alternative
    edf1 = 2·diag(F) − diag(F F) that serves as the reference degrees of freedom."""

    edf: np.ndarray
    edf1: np.ndarray
    lpmatrix: np.ndarray
    # The frequentist covariance of β̂ given ρ, V_p XᵀWX V_p / φ = F V_p.
    frequentist_cov: np.ndarray


def influence(model: GAM) -> Influence:
    x = model.native.evaluate_lpmatrix(model.x)
    w = working_weights(model)
    xtwx = x.T @ (w[:, None] * x)
    vp = model.native.vcov()
    f = vp @ xtwx / covariance_dispersion(model)
    edf = np.diag(f).copy()
    return Influence(edf, 2.0 * edf - np.einsum("ij,ji->i", f, f), x, f @ vp)


def imhof_upper(x: float, weights: np.ndarray, dofs: np.ndarray) -> float:
    """P(Σ λⱼ χ²_{hⱼ} > x) for weights λⱼ of either sign, by Imhof's (1961) inversion:
    1/2 + (1/π) ∫₀^∞ sin θ(u) / (u ρ(u)) du with θ(u) = ½ Σ hⱼ atan(λⱼu) − ½xu and
    ρ(u) = Π (1 + λⱼ²u²)^{hⱼ/4}.

    Used with x = 0 and a residual χ² among the terms, so θ is bounded and the envelope
    1/(u ρ(u)) falls fast: composite Gauss–Legendre over geometrically growing pieces, up to
    where the envelope is below the tolerance, integrates it in one vectorised pass."""
    scale = 1.0 / np.max(np.abs(weights))

    def log_rho(u: np.ndarray) -> np.ndarray:
        return 0.25 * np.log1p((np.multiply.outer(u, weights)) ** 2) @ dofs

    upper = scale
    while np.exp(-log_rho(np.array([upper]))[0]) / upper > _IMHOF_TOLERANCE:
        upper *= 2.0
    edges = np.concatenate([[0.0], np.geomspace(scale * 1e-3, upper, _IMHOF_PIECES)])
    nodes, node_weights = np.polynomial.legendre.leggauss(_LEGENDRE_NODES)
    half = 0.5 * np.diff(edges)
    u = (edges[:-1, None] + half[:, None] * (nodes[None, :] + 1.0)).ravel()
    w = (half[:, None] * node_weights[None, :]).ravel()
    theta = 0.5 * (np.arctan(np.multiply.outer(u, weights)) @ dofs) - 0.5 * x * u
    value = np.sum(w * np.sin(theta) * np.exp(-log_rho(u)) / u)
    return float(min(1.0, max(0.0, 0.5 + value / np.pi)))


def weighted_chi2_upper(x: float, k: int, pair: np.ndarray) -> float:
    """P(χ²_{k−1} + λ₁Z₁² + λ₂Z₂² > x) for standard normal Zᵢ and λ₁ ≥ λ₂ > 0.

    B = λ₁Z₁² + λ₂Z₂² has the density f(b) = exp(−b(λ₁+λ₂)/(4λ₁λ₂)) I₀(b(λ₁−λ₂)/(4λ₁λ₂)) /
    (2√(λ₁λ₂)), so P = P(B > x) + ∫₀ˣ f(b) P(χ²_{k−1} > x − b) db, a sum of positive integrals
    that keeps its relative accuracy far into the tail. I₀ is taken scaled (i0e) with the
    exponent combined to exp(−b/(2λ₁)), which cannot overflow."""
    from scipy import integrate, special, stats

    lam1, lam2 = float(pair[0]), float(pair[1])
    c2 = (lam1 - lam2) / (4.0 * lam1 * lam2)

    def density(b: float) -> float:
        return float(special.i0e(b * c2) * np.exp(-b / (2.0 * lam1)) / (2.0 * np.sqrt(lam1 * lam2)))

    with warnings.catch_warnings():
        # The density has an integrable b^(-1/2) peak at 0 when λ₂ ≪ λ₁; quad's estimate there
        # is still accurate to far below any printed digit.
        warnings.simplefilter("ignore", integrate.IntegrationWarning)
        tail = integrate.quad(density, x, np.inf, epsabs=0.0, epsrel=1e-8, limit=200)[0]
        if k == 1 or x <= 0.0:
            return float(min(1.0, tail if x > 0.0 else 1.0))
        body = integrate.quad(
            lambda b: density(b) * stats.chi2.sf(x - b, k - 1),
            0.0,
            x,
            epsabs=0.0,
            epsrel=1e-8,
            limit=200,
        )[0]
    return float(min(1.0, tail + body))


@dataclass
class TermTest:
    statistic: float
    rank: float
    p_value: float


def smooth_test(
    coef: np.ndarray, cov: np.ndarray, x: np.ndarray, rank: float, residual_df: float | None
) -> TermTest:
    """Wood's (2013) test that a smooth term is zero.

    With f̂ = X β̂ the term at the data and V_f = X V X' its covariance, T = f̂ᵀ V_f^{r−} f̂ where
    V_f^{r−} is a pseudo-inverse of fractional rank r = k + ν: the k − 1 leading eigen-directions
    enter fully, and the k-th and (k+1)-th through the 2×2 block B = [[1, b], [b, ν]],
    b = √(ν(1 − ν)/2), which makes T continuous in r. Under the null T is distributed as
    Σ λⱼ χ²₁ with weights 1 (k − 1 times) and the two eigenvalues of B; with an estimated scale,
    T/r is referred to that sum over χ²_{df}/df. The eigenvectors' signs are arbitrary and T
    depends on the relative sign of the pair in B, so the p-values of both signs are averaged.
    Computed on the triangular factor R of X = QR, since X V Xᵀ = Q (R V Rᵀ) Qᵀ.
    """
    from scipy import stats

    _, r_factor = np.linalg.qr(x)
    v = r_factor @ cov @ r_factor.T
    values, vectors = np.linalg.eigh(0.5 * (v + v.T))
    values, vectors = values[::-1], vectors[:, ::-1]
    # Eigenvectors have no sign of their own; fixing the first component non-negative makes the
    # statistic of the fractional-rank pair reproducible.
    vectors = vectors * np.where(vectors[0] < 0.0, -1.0, 1.0)
    numerical_rank = int(np.sum(values > values[0] * _RELATIVE_EIGEN_FLOOR))
    rank = min(rank, float(numerical_rank))
    k = int(np.floor(rank))
    nu = rank - k
    if k == 0:
        k, nu = 1, 0.0
        rank = 1.0
    projected = vectors.T @ (r_factor @ coef)
    if nu <= 0.0 or k >= numerical_rank:
        statistic = float(np.sum(projected[:k] ** 2 / values[:k]))
        statistics = [statistic]
        weights = np.ones(k)
    else:
        b = np.sqrt(max(0.0, 0.5 * nu * (1.0 - nu)))
        block = np.array([[1.0, b], [b, nu]])
        lam_half = 1.0 / np.sqrt(values[k - 1 : k + 1])
        scaled = lam_half[:, None] * block * lam_half[None, :]
        lead = float(np.sum(projected[: k - 1] ** 2 / values[: k - 1]))
        pair = projected[k - 1 : k + 1]
        statistics = [
            lead + float(pair @ scaled @ pair),
            lead + float((pair * [1.0, -1.0]) @ scaled @ (pair * [1.0, -1.0])),
        ]
        statistic = statistics[0]
        weights = np.concatenate([np.ones(k - 1), np.linalg.eigvalsh(block)[::-1]])

    def upper_tail(t: float) -> float:
        if residual_df is None:
            if nu <= 0.0:
                return float(stats.chi2.sf(t, k))
            return weighted_chi2_upper(t, k, weights[k - 1 :])
        if nu <= 0.0:
            return float(stats.f.sf(t / k, k, residual_df))
        # P(Q / (χ²_df/df) > t/r · r) = P(Q − (t/df)·χ²_df > 0): Imhof with one negative weight.
        return imhof_upper(
            0.0, np.append(weights, -t / residual_df), np.append(np.ones_like(weights), residual_df)
        )

    p_value = float(np.mean([upper_tail(t) for t in statistics]))
    return TermTest(statistic, rank, p_value)


def random_effect_test(
    coef: np.ndarray, cov: np.ndarray, frequentist_cov: np.ndarray, residual_df: float | None
) -> TermTest:
    """Wood's (2013a) test that a random effect is zero.

    A random effect has no unpenalised part, so the smoothing bias that the fractional-rank test
    of smooths neglects is of the order of its variance, and that test's reference is wrong. Here
    T = β̂ᵀ V⁻¹ β̂ with V the term's block of the posterior covariance, and its reference is the
    exact distribution of that quadratic form when the effect is zero and ρ is taken as known:
    β̂ ~ N(0, V_f), V_f the term's block of the frequentist covariance V_p XᵀWX V_p/φ, so
    T ~ Σ λⱼ χ²₁ with λⱼ the eigenvalues of V⁻¹V_f (all below 1: shrinkage makes T smaller than
    a χ² of the term's rank). The rank is the number of those eigenvalues that are not zero
    (those shared with the intercept are). With an estimated scale, T/r is referred to that sum
    over χ²_{df}/df."""
    v_inv = np.linalg.pinv(0.5 * (cov + cov.T), rcond=_RELATIVE_EIGEN_FLOOR)
    statistic = float(coef @ v_inv @ coef)
    weights = np.sort(np.real(np.linalg.eigvals(v_inv @ frequentist_cov)))[::-1]
    weights = weights[weights > weights[0] * 1e-10]
    rank = float(weights.size)
    if residual_df is None:
        p_value = imhof_upper(statistic, weights, np.ones_like(weights))
    else:
        p_value = imhof_upper(
            0.0,
            np.append(weights, -statistic / residual_df),
            np.append(np.ones_like(weights), residual_df),
        )
    return TermTest(statistic, rank, p_value)


def null_deviance(model: GAM) -> float:
    """Deviance of the intercept-only model (with the offset, when there is one)."""
    from scipy import optimize

    facts = model_family_facts(model)
    w = model.prior_weights
    y = model.y
    offset = model.offset
    if offset is None:
        mu0 = np.full_like(y, np.sum(w * y) / np.sum(w))
        return float(np.sum(w * facts.unit_deviance(y, mu0)))

    def deviance(alpha: float) -> float:
        mu = link_inverse(facts.link, alpha + offset)
        return float(np.sum(w * facts.unit_deviance(y, mu)))

    return float(optimize.minimize_scalar(deviance).fun)


def corrected_edf(model: GAM) -> float:
    """Effective degrees of freedom corrected for smoothing-parameter uncertainty:
    Σ edf₂ = tr(V_c XᵀWX)/φ, the sensitivity of the fit to the data when the posterior of β
    integrates over ρ̂'s uncertainty, capped at Σ edf₁ = tr(2F − F²): near a flat criterion the
    first-order correction overshoots, and edf₁ bounds the edf of a penalised fit."""
    inf = influence(model)
    x = inf.lpmatrix
    xtwx = x.T @ (working_weights(model)[:, None] * x)
    edf2 = float(np.sum(model.Vc * xtwx.T)) / covariance_dispersion(model)
    return min(edf2, float(np.sum(inf.edf1)))


def log_likelihood(model: GAM, corrected: bool = True) -> tuple[float, float]:
    facts = model_family_facts(model)
    dev = model.deviance()
    minus_twice_ll = facts.minus_twice_loglik(
        model.y, model.fitted_values, model.prior_weights, dev
    )
    edf = corrected_edf(model) if corrected else float(model.native.edf_total)
    df = edf + (0 if facts.scale_known else 1) + facts.n_shape_parameters
    return -0.5 * float(minus_twice_ll), df


def aic(model: GAM, corrected: bool = True) -> float:
    log_l, df = log_likelihood(model, corrected)
    return float(-2.0 * log_l + 2.0 * df)


@dataclass
class Summary:
    """Tables (pandas DataFrames) and statistics of a fitted GAM; str() gives the text.

    ``reml`` is the core's criterion at the optimum: for Gaussian models the same number as
    mgcv's -REML, for other families the Laplace criterion up to constants that differ.
    Random-effect terms (bs="re") are tested by Wood's (2013a) test for random effects, the
    others by his (2013b) fractional-rank test. Smooth-term p-values with a known
    scale keep their relative accuracy far into the tail;
    with an estimated scale they are accurate to about 1e-10 absolutely (the text prints
    smaller ones as "<1e-09")."""

    formula: str
    family: str
    parametric: Any
    smooth: Any
    r_squared_adjusted: float
    deviance_explained: float
    reml: float
    scale: float
    n: int
    n_dropped: int
    scale_known: bool
    # The family's fitted parameters (negbin θ, tweedie p and φ, t ν and σ); empty for the others.
    family_parameters: dict[str, Any] = field(default_factory=dict)

    def __str__(self) -> str:
        # p-values below what their computation resolves print as bounds: double rounding for
        # the normal, t and chi-square tails, the inversion integral's absolute accuracy for the
        # F-type reference of an estimated scale.
        floors = {
            "Pr(>|z|)": _DOUBLE_FLOOR,
            "Pr(>|t|)": _DOUBLE_FLOOR,
            "p-value": _DOUBLE_FLOOR if self.scale_known else _IMHOF_RESOLUTION,
        }

        def block(frame: Any, formats: dict[str, str]) -> str:
            shown = frame.copy()
            for column, fmt in formats.items():
                floor = floors.get(column, 0.0)
                shown[column] = [
                    ""
                    if np.isnan(v)
                    else f"<{floor:.0e}"
                    if floor > 0.0 and v < floor
                    else f"{v:{fmt}}"
                    for v in frame[column]
                ]
            return shown.to_string()

        stat = "z" if self.scale_known else "t"
        lines = [
            f"Family: {self.family}",
            f"Formula: {self.formula}",
            "",
            "Parametric coefficients:",
            block(
                self.parametric,
                {
                    "Estimate": ".4g",
                    "Std. Error": ".4g",
                    f"{stat} value": ".3f",
                    f"Pr(>|{stat}|)": ".3g",
                },
            ),
        ]
        if len(self.smooth):
            name = "Chi.sq" if self.scale_known else "F"
            lines += [
                "",
                "Approximate significance of smooth terms:",
                block(self.smooth, {"edf": ".3f", "Ref.df": ".3f", name: ".3f", "p-value": ".3g"}),
            ]
        lines += [
            "",
            f"R-sq.(adj) = {self.r_squared_adjusted:.4g}   "
            f"Deviance explained = {100 * self.deviance_explained:.3g}%",
            f"-REML = {self.reml:.5g}  Scale est. = {self.scale:.5g}  n = {self.n}",
        ]
        if self.n_dropped:
            lines.append(f"({self.n_dropped} rows with missing values dropped)")
        return "\n".join(lines)

    def __repr__(self) -> str:
        return str(self)


def summarise(model: GAM) -> Summary:
    import pandas as pd
    from scipy import stats

    facts = model_family_facts(model)
    native = model.native
    beta = native.beta
    vp = native.vcov()
    inf = influence(model)
    residual_df = model.n - float(native.edf_total)
    names = model.coefficient_names

    # Parametric coefficients: the intercept and every column of a parametric term.
    parametric_columns = [0] + [
        int(np.arange(*native.term_col_ranges()[i])[0])
        for indices in model.layout.term_native
        for i in indices
        if model.layout.native_terms[i][1] == "linear"
    ]
    estimate = beta[parametric_columns]
    se = np.sqrt(np.diag(vp)[parametric_columns])
    ratio = estimate / se
    if facts.scale_known:
        p = 2.0 * stats.norm.sf(np.abs(ratio))
        stat_names = ("z value", "Pr(>|z|)")
    else:
        p = 2.0 * stats.t.sf(np.abs(ratio), residual_df)
        stat_names = ("t value", "Pr(>|t|)")
    parametric = pd.DataFrame(
        {"Estimate": estimate, "Std. Error": se, stat_names[0]: ratio, stat_names[1]: p},
        index=[names[j] for j in parametric_columns],
    )

    rows = []
    labels = []
    for term in model.terms:
        if not isinstance(term, Smooth | TensorSmooth):
            continue
        cols = model.term_columns(term)
        edf = float(np.sum(inf.edf[cols]))
        ref_df = float(min(np.sum(inf.edf1[cols]), len(cols)))
        if isinstance(term, Smooth) and term.bs == "re":
            test = random_effect_test(
                beta[cols],
                vp[np.ix_(cols, cols)],
                inf.frequentist_cov[np.ix_(cols, cols)],
                None if facts.scale_known else residual_df,
            )
        else:
            test = smooth_test(
                beta[cols],
                vp[np.ix_(cols, cols)],
                inf.lpmatrix[:, cols],
                ref_df,
                None if facts.scale_known else residual_df,
            )
        statistic = test.statistic if facts.scale_known else test.statistic / test.rank
        rows.append((edf, test.rank, statistic, test.p_value))
        labels.append(term.label)
    smooth = pd.DataFrame(
        rows,
        index=labels,
        columns=["edf", "Ref.df", "Chi.sq" if facts.scale_known else "F", "p-value"],
    )

    w = model.prior_weights
    y = model.y
    mu = model.fitted_values
    mean_y = np.sum(w * y) / np.sum(w)
    r2 = 1.0 - np.var(np.sqrt(w) * (y - mu)) * (model.n - 1) / (
        np.var(np.sqrt(w) * (y - mean_y)) * residual_df
    )
    dev = model.deviance()
    null = null_deviance(model)
    # A shape parameter held in the record's scale (negbin θ, t σ²) is no dispersion: the
    # summary's scale is then 1, and the parameters are shown with the family.
    return Summary(
        model.formula,
        facts.label or model.family,
        parametric,
        smooth,
        float(r2),
        float((null - dev) / null),
        float(native.reml_value),
        float(native.scale) if facts.dispersion_in_covariance else 1.0,
        model.n,
        len(model.dropped_rows),
        facts.scale_known,
        shape_parameters(native, model.family),
    )
