"""Fitting a model stated by formula or terms over a table of named columns, and the fitted GAM.

Building a model lays out one numeric matrix for the core: a column per smoothed variable, level
codes for factors that smooths read (random effects, by-factors), and the parametric model-matrix
columns that formulaic expands; each term becomes the core's term tuple over those columns. The
layout is kept so that new data is laid out the same way for predictions.
"""

from __future__ import annotations

import ast
import pickle
import re
import sys
import warnings
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from zelki import _zelki_native
from zelki.data import Table, as_table, factor_codes, factor_levels, is_factor, missing, numeric
from zelki.families import known_family_names, model_family_facts, takes_unit_interval
from zelki.formula import parse_formula
from zelki.terms import (
    Factor,
    Linear,
    Offset,
    Parametric,
    Smooth,
    TensorSmooth,
    Term,
    TermList,
    as_term_list,
)

_DEFAULT_K = 10
# The family parameters the core's entries take as keywords.
_FAMILY_PARAMETERS = (
    "theta",
    "nu",
    "sigma2",
    "tweedie_p",
    "tweedie_phi",
    "r",
    "tau",
    "elf_sigma",
    "elf_lambda",
    "elf_pilot",
)
# Offset expressions see the data columns and these functions only.
_OFFSET_FUNCTIONS = {
    "log": np.log,
    "exp": np.exp,
    "sqrt": np.sqrt,
    "log1p": np.log1p,
    "log2": np.log2,
    "log10": np.log10,
    "abs": np.abs,
    "np": np,
}


class ConvergenceWarning(UserWarning):
    """The smoothing-parameter iteration stopped before its convergence test passed; the fit
    returned is the last iterate."""


@dataclass
class _Column:
    """One column of the core's matrix: a numeric variable, the level codes of a factor, or a
    parametric model-matrix column."""

    kind: str  # "numeric" | "codes" | "parametric"
    source: str


@dataclass
class Layout:
    """How a table becomes the core's matrix and term list, kept for new data."""

    columns: list[_Column] = field(default_factory=list)
    native_terms: list[tuple[Any, ...]] = field(default_factory=list)
    # For each model term, the indices of its native terms (a parametric term may expand into
    # several columns, each one native term).
    term_native: list[list[int]] = field(default_factory=list)
    # Smoothing parameters of each native term: one per penalty, in the core's order.
    penalties: list[int] = field(default_factory=list)
    levels: dict[str, list[Any]] = field(default_factory=dict)
    parametric_spec: Any = None
    parametric_names: list[str] = field(default_factory=list)
    offsets: list[str] = field(default_factory=list)

    def column_index(self, kind: str, source: str) -> int:
        for i, column in enumerate(self.columns):
            if column.kind == kind and column.source == source:
                return i
        self.columns.append(_Column(kind, source))
        return len(self.columns) - 1


def _evaluate(expression: str, table: Table) -> np.ndarray:
    """An offset or response expression over the data columns."""
    if expression in table:
        return numeric(expression, table.column(expression))
    tree = ast.parse(expression, mode="eval")
    names = {n.id for n in ast.walk(tree) if isinstance(n, ast.Name)}
    scope = {
        name: numeric(name, table.column(name, expression))
        for name in names
        if name not in _OFFSET_FUNCTIONS
    }
    value = eval(
        compile(tree, expression, "eval"), {"__builtins__": {}, **_OFFSET_FUNCTIONS}, scope
    )
    return np.broadcast_to(np.asarray(value, dtype=np.float64), (table.n_rows,)).copy()


def _smooth_native(term: Smooth, layout: Layout, table: Table) -> tuple[tuple[Any, ...], int]:
    """The core's tuple for a smooth and its number of penalties."""
    options: dict[str, Any] = {}
    if term.period is not None:
        options["period"] = term.period
    n_by_levels = 1
    if term.by is not None:
        by_values = table.column(term.by, term.label)
        if is_factor(by_values):
            options["by"] = layout.column_index("codes", term.by)
            options["by_factor"] = True
            n_by_levels = len(layout.levels[term.by])
        else:
            options["by"] = layout.column_index("numeric", term.by)
    k = term.k if term.k is not None else _DEFAULT_K
    if term.bs == "re":
        head: tuple[Any, ...] = (layout.column_index("codes", term.terms_variables[0]), "re")
    elif term.bs == "tp":
        cols = tuple(layout.column_index("numeric", v) for v in term.terms_variables)
        head = (cols, "tp", k)
    else:
        head = (layout.column_index("numeric", term.terms_variables[0]), term.bs, k)
    return (head + (options,) if options else head), n_by_levels


def _parametric_expression(term: Term) -> str:
    if isinstance(term, Linear):
        return term.name
    if isinstance(term, Factor):
        return f"C({term.name})"
    assert isinstance(term, Parametric)
    return term.expression


def build_layout(terms: TermList, table: Table) -> Layout:
    """Lay out the core's columns and term tuples for these terms over the fitting data."""
    layout = Layout()
    for term in terms:
        for name in term.variables:
            if isinstance(term, Offset):
                continue
            values = table.column(name, term.label)
            if name not in layout.levels and (
                is_factor(values) or (isinstance(term, Smooth) and term.bs == "re")
            ):
                layout.levels[name] = factor_levels(values)
    parametric = [t for t in terms if isinstance(t, Linear | Factor | Parametric)]
    # Model-matrix columns of each parametric term, by the formulaic terms it expands into.
    columns_of: dict[str, list[str]] = {}
    if parametric:
        import formulaic

        expressions = [_parametric_expression(t) for t in parametric]
        required = sorted({v for t in parametric for v in t.variables})
        matrix = formulaic.model_matrix(
            "1 + " + " + ".join(expressions), table.to_pandas(required), na_action="raise"
        )
        layout.parametric_spec = matrix.model_spec
        layout.parametric_names = [c for c in matrix.columns if c != "Intercept"]
        slices = {str(t): s for t, s in matrix.model_spec.term_slices.items()}
        for expression in expressions:
            names: list[str] = []
            for part in formulaic.Formula(expression):
                if str(part) != "1" and str(part) in slices:
                    names += [c for c in matrix.columns[slices[str(part)]] if c not in names]
            columns_of[expression] = names
    for term in terms:
        indices: list[int] = []
        if isinstance(term, Smooth):
            native, n_penalties = _smooth_native(term, layout, table)
            indices.append(len(layout.native_terms))
            layout.native_terms.append(native)
            layout.penalties.append(n_penalties)
        elif isinstance(term, TensorSmooth):
            cols = tuple(layout.column_index("numeric", v) for v in term.terms_variables)
            indices.append(len(layout.native_terms))
            layout.native_terms.append((cols, "te", term.k))
            layout.penalties.append(len(term.k))
        elif isinstance(term, Offset):
            layout.offsets.append(term.expression)
        else:
            for column in columns_of[_parametric_expression(term)]:
                indices.append(len(layout.native_terms))
                layout.native_terms.append((layout.column_index("parametric", column), "linear"))
                layout.penalties.append(0)
        layout.term_native.append(indices)
    return layout


def native_matrix(layout: Layout, table: Table) -> np.ndarray:
    """The core's matrix for a table, columns checked by name and factor levels by value."""
    x = np.empty((table.n_rows, len(layout.columns)))
    parametric = None
    if layout.parametric_spec is not None:
        required = sorted(layout.parametric_spec.required_variables)
        for name in required:
            values = table.column(name, "the parametric terms")
            if name in layout.levels:
                factor_codes(name, values, layout.levels[name], table.row_labels)
        frame = layout.parametric_spec.get_model_matrix(
            table.to_pandas(required), na_action="raise"
        )
        parametric = {c: frame[c].to_numpy(dtype=np.float64) for c in frame.columns}
    for j, column in enumerate(layout.columns):
        if column.kind == "numeric":
            x[:, j] = numeric(column.source, table.column(column.source))
        elif column.kind == "codes":
            x[:, j] = factor_codes(
                column.source,
                table.column(column.source),
                layout.levels[column.source],
                table.row_labels,
            )
        else:
            assert parametric is not None
            x[:, j] = parametric[column.source]
    return x


def _check_missing(table: Table, names: list[str], na_action: str) -> tuple[Table, np.ndarray]:
    """Raise on the first missing value of the named columns, or drop its rows."""
    bad = np.zeros(table.n_rows, dtype=bool)
    for name in names:
        mask = missing(table.column(name))
        if mask.any():
            if na_action == "raise":
                row = table.row_label(int(np.argmax(mask)))
                raise ValueError(
                    f"column {name!r} has a missing value at row {row!r} "
                    f"({int(mask.sum())} in all); pass na_action='drop' to drop such rows"
                )
            bad |= mask
    return (table.take(~bad) if bad.any() else table), table.row_labels[bad].tolist()


def _response(expression: str, table: Table, family: str) -> tuple[np.ndarray, list[Any] | None]:
    """The response as float64; a factor response of a binomial model is the indicator of its
    second level (levels returned for the class labels)."""
    if expression in table and is_factor(table.column(expression)):
        values = table.column(expression)
        levels = factor_levels(values)
        if not takes_unit_interval(family) or len(levels) != 2:
            raise ValueError(
                f"response {expression!r} is categorical; only a binomial model takes a "
                f"two-level factor response (levels: {levels[:10]})"
            )
        return factor_codes(expression, values, levels, table.row_labels), levels
    return _evaluate(expression, table), None


def _vector_argument(
    value: Any, table: Table, name: str, check_finite: bool = True
) -> np.ndarray | None:
    """weights or offset given as a column name or an array of one value per row."""
    if value is None:
        return None
    if isinstance(value, str):
        array = numeric(value, table.column(value, name))
    else:
        array = np.asarray(value, dtype=np.float64).reshape(-1)
    if array.size != table.n_rows:
        raise ValueError(f"{name} has {array.size} values for {table.n_rows} rows")
    bad = ~np.isfinite(array)
    if check_finite and bad.any():
        raise ValueError(f"{name} is not finite at row {table.row_label(int(np.argmax(bad)))!r}")
    return array


def _print_progress(iteration: int, criterion: float, largest_gradient: float) -> None:
    print(
        f"zelki: iteration {iteration:3d}  criterion {criterion:.10g}  "
        f"largest gradient {largest_gradient:.3e}",
        file=sys.stderr,
        flush=True,
    )


def gam(
    formula: str | Term | TermList,
    data: Any,
    family: str = "gaussian",
    weights: Any = None,
    offset: Any = None,
    *,
    response: str | None = None,
    na_action: str = "raise",
    n_threads: int | None = None,
    progress: bool | Callable[[int, float, float], object] = False,
    low_memory: bool | None = None,
    **family_parameters: float,
) -> GAM:
    """Fit a generalised additive model with smoothing parameters chosen by REML/LAML.

    formula is a string such as ``"y ~ s(x0) + te(x1, x2) + x3 + C(site)"`` or terms built with
    ``zelki.s``, ``zelki.te``, ``zelki.l``, ``zelki.f`` combined with ``+`` (then ``response``
    names the response column). data has named columns (DataFrame, dict of arrays, …); a Dask
    DataFrame is fitted where its partitions are (see zelki.dask.gam).
    weights and offset are arrays or column names; offset adds to any ``offset()`` terms.
    na_action is "raise" (ValueError naming the column and row of the first missing value) or
    "drop" (rows dropped, their labels kept in ``GAM.dropped_rows``). Family parameters (theta,
    tweedie_p, r, tau, …) are passed on to the core; ``family="quantile", tau=τ`` fits the
    τ-quantile with the extended log-F loss, whose scale (learning rate) is calibrated as in
    Fasiolo, Wood, Zaffran, Nedellec and Goude (2021, JASA 116, 1402–1412) unless ``elf_sigma``
    is given, as a correction to a location-scale pilot curve unless ``elf_pilot=False`` (see
    ``zelki.fit``). progress=True prints one line per iterate
    of the smoothing-parameter iteration to stderr (its criterion and largest gradient entry), for
    long fits; a callable instead receives (iteration, criterion, largest_gradient). Returns a
    fitted :class:`GAM`; a fit whose smoothing-parameter iteration did not converge warns with
    ConvergenceWarning. n_threads: the threads of the passes over the data (None: every core; the
    fit does not depend on it). low_memory: as in ``zelki.fit_additive`` (True reads the rows a
    block at a time instead of holding the model matrix; None does so when it would pass 1 GiB).
    """
    if family not in known_family_names():
        raise ValueError(
            f"unknown family {family!r}; expected one of {', '.join(known_family_names())}"
        )
    if type(data).__module__.split(".")[0] == "dask":
        # A Dask DataFrame: the rows stay on the cluster (zelki.dask).
        from zelki import dask as zelki_dask

        return zelki_dask.gam(
            formula,
            data,
            family,
            weights,
            offset,
            response=response,
            na_action=na_action,
            n_threads=n_threads,
            progress=progress,
            **family_parameters,
        )
    for name in family_parameters:
        if name not in _FAMILY_PARAMETERS:
            raise TypeError(
                f"gam() got an unexpected keyword argument {name!r}; family "
                f"parameters are {', '.join(_FAMILY_PARAMETERS)}"
            )
    if na_action not in ("raise", "drop"):
        raise ValueError(f"na_action must be 'raise' or 'drop', got {na_action!r}")
    if isinstance(formula, str):
        parsed = parse_formula(formula)
        if not parsed.intercept:
            raise ValueError("zelki models always have an intercept; remove '-1' or '0 +'")
        terms, response_name, formula_text = parsed.terms, parsed.response, formula
    else:
        terms = as_term_list(formula)
        if response is None:
            raise ValueError("name the response column with response= when giving terms")
        response_name, formula_text = response, f"{response} ~ {terms!r}"
    table = as_table(data)
    needed = [v for t in terms for v in t.variables]
    if response_name in table:
        needed.append(response_name)
    else:
        tree = ast.parse(response_name, mode="eval")
        needed += [
            n.id
            for n in ast.walk(tree)
            if isinstance(n, ast.Name) and n.id not in _OFFSET_FUNCTIONS
        ]
    needed += [v for v in (weights, offset) if isinstance(v, str)]
    for name in dict.fromkeys(needed):
        table.column(name, "the model")
    arrays = {"weights": weights, "offset": offset}
    for key, value in arrays.items():
        if value is not None and not isinstance(value, str):
            vector = _vector_argument(value, table, key, check_finite=False)
            table.columns[f"\0{key}"] = vector  # type: ignore[assignment]
            arrays[key] = f"\0{key}"
            needed.append(f"\0{key}")
    table, dropped = _check_missing(table, list(dict.fromkeys(needed)), na_action)
    y, classes = _response(response_name, table, family)
    w = _vector_argument(arrays["weights"], table, "weights")
    layout = build_layout(terms, table)
    x = native_matrix(layout, table)
    total_offset = _offset_values(layout, table, arrays["offset"])
    kwargs: dict[str, Any] = dict(family_parameters, n_threads=n_threads, low_memory=low_memory)
    if total_offset is not None:
        kwargs["offset"] = total_offset
    if progress is True:
        kwargs["progress"] = _print_progress
    elif callable(progress):
        kwargs["progress"] = progress
    elif progress is not False:
        raise TypeError(f"progress must be True, False or a callable; got {progress!r}")
    if not layout.native_terms:
        raise ValueError("the model has no terms besides the intercept")
    try:
        native = _zelki_native.fit_additive(family, x, y, list(layout.native_terms), w, **kwargs)
    except ValueError as error:
        raise ValueError(_name_native_term(str(error), terms, layout)) from None
    variables = {
        name: numeric(name, table.column(name))
        for term in terms
        if not isinstance(term, Offset)
        for name in term.variables
        if name not in layout.levels
    }
    model = GAM(
        formula_text,
        terms,
        family,
        dict(family_parameters),
        native,
        layout,
        response_name,
        y,
        w,
        total_offset,
        x,
        dropped,
        classes,
        variables,
    )
    if not native.converged:
        warnings.warn(
            f"the smoothing-parameter iteration stopped after {native.n_iters} iterations "
            "without converging; the last iterate is returned",
            ConvergenceWarning,
            stacklevel=2,
        )
    return model


def _name_native_term(message: str, terms: TermList, layout: Layout) -> str:
    """The core numbers the terms of its own list; a message about its term i also names the
    model term that became it."""
    match = re.search(r"\bterm (\d+)\b", message)
    if match is None:
        return message
    index = int(match.group(1))
    for term, indices in zip(terms, layout.term_native):
        if index in indices:
            return f"{message} (model term {term.label})"
    return message


def _offset_values(layout: Layout, table: Table, extra: str | None) -> np.ndarray | None:
    parts = [_evaluate(e, table) for e in layout.offsets]
    if extra is not None:
        parts.append(numeric("offset", table.column(extra)))
    if not parts:
        return None
    total = np.sum(parts, axis=0)
    if not np.all(np.isfinite(total)):
        row = table.row_label(int(np.argmax(~np.isfinite(total))))
        raise ValueError(f"the offset is not finite at row {row!r}")
    return total


class GAM:
    """A fitted generalised additive model with the names of its data.

    Attributes: ``formula``, ``terms`` (a TermList), ``family``, ``native`` (the core's
    FittedGam), ``labels`` (one per model term: "s(x0)", "te(x2,x3)", "C(site)"),
    ``coefficient_names``, ``dropped_rows`` (row labels dropped for missing values), ``n``.
    """

    def __init__(
        self,
        formula: str,
        terms: TermList,
        family: str,
        family_parameters: dict[str, float],
        native: Any,
        layout: Layout,
        response: str,
        y: np.ndarray,
        weights: np.ndarray | None,
        offset: np.ndarray | None,
        x: np.ndarray,
        dropped_rows: np.ndarray,
        classes: list[Any] | None,
        variables: dict[str, np.ndarray],
    ) -> None:
        self.formula = formula
        self.terms = terms
        self.family = family
        self.family_parameters = family_parameters
        self.native = native
        self.layout = layout
        self.response = response
        self.y = y
        self.weights = weights
        self.offset = offset
        self.x = x
        self.dropped_rows = dropped_rows
        self.classes = classes
        # The numeric variables of the terms at the fitting rows, for grids, rugs and checks.
        self.variables = variables
        # The corrected covariance is computed by the fit and not kept in the core's saved
        # frame, so the model keeps its own copy, which pickles with it.
        self._vc: np.ndarray | None = native.vcov(corrected=True)

    # ----- names -----
    @property
    def labels(self) -> list[str]:
        return [t.label for t in self.terms if not isinstance(t, Offset)]

    @property
    def n(self) -> int:
        return int(self.native.n)

    @property
    def coefficient_names(self) -> list[str]:
        """One name per coefficient: "(Intercept)", parametric columns, then "s(x0).1", …"""
        names = ["(Intercept)"] + [""] * (len(self.native.beta) - 1)
        ranges = self.native.term_col_ranges()
        for term, indices in zip(self.terms, self.layout.term_native):
            for index in indices:
                first, last = ranges[index]
                native = self.layout.native_terms[index]
                if native[1] == "linear":
                    names[first] = self.layout.columns[native[0]].source
                else:
                    for j in range(first, last):
                        names[j] = f"{term.label}.{j - first + 1}"
        return names

    @property
    def coefficients(self) -> Any:
        """The coefficients as a pandas Series indexed by coefficient_names."""
        import pandas as pd

        return pd.Series(self.native.beta, index=self.coefficient_names)

    @property
    def edf(self) -> dict[str, float]:
        """Effective degrees of freedom per model term: label → the sum over the term's
        penalties of the core's per-penalty edf, or for a parametric term its number of
        unpenalised columns."""
        per_penalty = self.native.edf_per_term
        starts = np.cumsum([0, *self.layout.penalties])
        out = {}
        for term, indices in zip(self.terms, self.layout.term_native):
            if isinstance(term, Offset):
                continue
            if all(self.layout.penalties[i] == 0 for i in indices):
                out[term.label] = float(len(indices))
                continue
            out[term.label] = float(
                sum(per_penalty[starts[i] : starts[i + 1]].sum() for i in indices)
            )
        return out

    def term_columns(self, term: str | Term) -> np.ndarray:
        """Coefficient indices of a term given by label or object."""
        ranges = self.native.term_col_ranges()
        index = self._term_index(term)
        return np.concatenate(
            [np.arange(*ranges[i]) for i in self.layout.term_native[index]] or [np.arange(0)]
        ).astype(int)

    def _term_index(self, term: str | Term) -> int:
        for i, candidate in enumerate(self.terms):
            if candidate == term or candidate.label == term:
                return i
        raise KeyError(f"no term {term!r} in the model; terms: {', '.join(self.labels)}")

    # ----- predictions -----
    def _matrix(self, data: Any, offset: Any = None) -> tuple[np.ndarray, dict[str, Any]]:
        """The core's matrix for data, and the offset keyword when the model has offsets
        (formula offsets evaluated on data, plus an offset given as an array or column)."""
        table = as_table(data)
        needed = [c.source for c in self.layout.columns if c.kind != "parametric"]
        if self.layout.parametric_spec is not None:
            needed += sorted(self.layout.parametric_spec.required_variables)
        for name in dict.fromkeys(needed):
            mask = missing(table.column(name, "the model"))
            if mask.any():
                raise ValueError(
                    f"column {name!r} has a missing value at row "
                    f"{table.row_label(int(np.argmax(mask)))!r}"
                )
        kwargs: dict[str, Any] = {}
        extra = _vector_argument(offset, table, "offset")
        if extra is not None:
            table.columns["\0offset"] = extra
        total = _offset_values(self.layout, table, None if extra is None else "\0offset")
        if total is not None:
            kwargs["offset"] = total
        return native_matrix(self.layout, table), kwargs

    def predict(
        self,
        data: Any,
        type: str = "link",  # noqa: A002 -- mgcv's name
        offset: Any = None,
    ) -> np.ndarray:
        """Predictions at the rows of data: the linear predictor η ("link") or the mean μ
        ("response"), a 1-D array with one value per row. Formula offsets are evaluated on data;
        offset (an array or a column name) adds to them, as the offset= of the fit did."""
        x, kwargs = self._matrix(data, offset)
        if type == "link":
            return self.native.predict(x, **kwargs)
        if type == "response":
            return self.native.predict_response(x, **kwargs)
        raise ValueError(f"type must be 'link' or 'response', got {type!r}")

    def predict_ci(
        self, data: Any, level: float = 0.95, type: str = "response", offset: Any = None
    ) -> Any:  # noqa: A002
        """A DataFrame with columns fit, lower, upper: Wald intervals at the rows of data, on the
        link scale or mapped through the inverse link ("response")."""
        import pandas as pd

        x, kwargs = self._matrix(data, offset)
        fit, lo, hi = self.native.predict_ci(x, level=level, scale=type, **kwargs)
        return pd.DataFrame({"fit": fit, "lower": lo, "upper": hi})

    def predict_diff(self, data_a: Any, data_b: Any, level: float = 0.95) -> Any:
        """A DataFrame with columns diff, lower, upper: η(a) − η(b) with Wald intervals; a side
        with one row is broadcast against the other. Offsets are known, so they leave the
        interval alone and are not part of the contrast."""
        import pandas as pd

        xa, _ = self._matrix(data_a)
        xb, _ = self._matrix(data_b)
        diff, lo, hi = self.native.predict_diff(xa, xb, level=level)
        return pd.DataFrame({"diff": diff, "lower": lo, "upper": hi})

    def predict_proba(self, data: Any, offset: Any = None) -> np.ndarray:
        """Category probabilities, one row per data row: n×2 (P(first level), P(second level))
        for a binomial model, n×K (P(y = 1), …, P(y = K)) for ordered categories, where
        P(y ≤ j) = F(α_j − η) with F the logistic distribution function and the cut points
        α_j of ``family_params``. Rows sum to 1. Other families raise ValueError."""
        x, kwargs = self._matrix(data, offset)
        return self.native.predict_proba(x, **kwargs)

    def predict_proba_ci(
        self, data: Any, level: float = 0.95, offset: Any = None
    ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """(p, lower, upper), each n×K as predict_proba: a category's interval is the range of
        its probability as η runs over η's Wald interval at ``level``, so it holds the true
        probability whenever that interval holds the true η (the cut points taken as known)."""
        x, kwargs = self._matrix(data, offset)
        return self.native.predict_proba_ci(x, level=level, **kwargs)

    @property
    def family_params(self) -> dict[str, Any]:
        """The fitted family's own parameters (negbin theta; tweedie p and phi; tdist nu and
        sigma; ocat cut_points; quantile tau, sigma and lambda; {} for the others): see
        ``FittedGam.family_params``."""
        return self.native.family_params

    # ----- fit on the data -----
    @property
    def linear_predictor(self) -> np.ndarray:
        """η at the fitting rows."""
        kwargs = {} if self.offset is None else {"offset": self.offset}
        return self.native.predict(self.x, **kwargs)

    @property
    def fitted_values(self) -> np.ndarray:
        """μ at the fitting rows."""
        kwargs = {} if self.offset is None else {"offset": self.offset}
        return self.native.predict_response(self.x, **kwargs)

    @property
    def prior_weights(self) -> np.ndarray:
        return np.ones_like(self.y) if self.weights is None else self.weights

    def residuals(self, type: str = "deviance") -> np.ndarray:  # noqa: A002
        """Residuals at the fitting rows: "deviance" sign(y−μ)·√(w·d(y, μ)), "pearson"
        (y−μ)·√w/√V(μ), "working" (y−μ)·dη/dμ or "response" y−μ."""
        from zelki.families import link_inverse_derivative

        mu = self.fitted_values
        if type == "response":
            return self.y - mu
        facts = model_family_facts(self)
        w = self.prior_weights
        if type == "deviance":
            d = np.maximum(facts.unit_deviance(self.y, mu), 0.0)
            return np.sign(self.y - mu) * np.sqrt(w * d)
        if type == "pearson":
            return (self.y - mu) * np.sqrt(w / facts.variance(mu))
        if type == "working":
            return (self.y - mu) / link_inverse_derivative(facts.link, self.linear_predictor)
        raise ValueError(
            f"type must be 'deviance', 'pearson', 'working' or 'response', got {type!r}"
        )

    def deviance(self) -> float:
        facts = model_family_facts(self)
        return float(np.sum(self.prior_weights * facts.unit_deviance(self.y, self.fitted_values)))

    # ----- summaries, plots -----
    def summary(self) -> Any:
        """The mgcv-style summary: prints as text; ``parametric`` and ``smooth`` are DataFrames."""
        from zelki.summary import summarise

        return summarise(self)

    # ----- covariance and information criteria -----
    def vcov(self, corrected: bool = False) -> np.ndarray:
        """Posterior covariance of the coefficients, (p, p). With ``corrected=True`` the
        covariance corrected for the uncertainty of the estimated smoothing parameters (``Vc``)."""
        return self.Vc if corrected else np.asarray(self.native.vcov())

    @property
    def Vc(self) -> np.ndarray:  # noqa: N802 (the name of the matrix in the literature)
        """The covariance corrected for smoothing-parameter uncertainty, (p, p):
        V + J V_ρ Jᵀ + V″ with J = dβ̂/dρ and V_ρ the inverse Hessian of the REML/Laplace
        criterion in ρ (Wood, Pya and Säfken 2016), as mgcv's ``vcov(b, unconditional=TRUE)``.
        Equal to ``vcov()`` when no smoothing parameter was estimated."""
        vc = getattr(self, "_vc", None)
        return np.array(vc) if vc is not None else np.asarray(self.native.vcov(corrected=True))

    def logLik(self, corrected: bool = True) -> tuple[float, float]:  # noqa: N802 (R's name)
        """(log-likelihood, degrees of freedom) as R's ``logLik`` of an mgcv fit: log L at
        the fitted means and the maximum-likelihood scale, and the degrees of freedom (see
        ``aic``)."""
        from zelki.summary import log_likelihood

        return log_likelihood(self, corrected)

    def aic(self, corrected: bool = True) -> float:
        """Akaike's criterion −2 log L + 2 df, log L at the maximum-likelihood scale (R's
        convention). df is corrected for smoothing-parameter uncertainty as in mgcv's ``AIC``
        (Wood, Pya and Säfken 2016, section 5): Σ edf₂ + 1 for an estimated scale, where
        edf₂ = tr(V_c XᵀWX)/φ, capped at Σ edf₁ = tr(2F − F²), F = V XᵀWX/φ, plus one per
        estimated shape parameter (negbin θ, tweedie p, t ν and σ). With ``corrected=False``, the
        edf at the fitted smoothing parameters takes the place of Σ edf₂."""
        from zelki.summary import aic

        return aic(self, corrected)

    def partial_effect(self, term: str | Term, grid: int = 200, level: float = 0.95) -> Any:
        """A DataFrame of one term's contribution to η over a grid of its variables (other
        variables play no part): the variables, fit, se, lower, upper."""
        from zelki.plotting import partial_effect

        return partial_effect(self, term, grid, level)

    def plot(self, terms: list[str] | None = None, **kwargs: Any) -> Any:
        """Partial-effect plots of the smooth terms (or the named ones); returns the figure."""
        from zelki.plotting import plot

        return plot(self, terms, **kwargs)

    def check(self, n_permutations: int = 200, seed: int = 0) -> Any:
        """Residual diagnostics in one figure and the basis-dimension table; returns
        (figure, DataFrame)."""
        from zelki.plotting import check

        return check(self, n_permutations, seed)

    # ----- saving -----
    def save(self, path: str | Path) -> None:
        """Write the model (names, layout and the core's record) to a file; see load."""
        with open(path, "wb") as handle:
            pickle.dump(self, handle, protocol=pickle.HIGHEST_PROTOCOL)

    @staticmethod
    def load(path: str | Path) -> GAM:
        """Read a model written by save. Like any pickle, load only files you trust."""
        with open(path, "rb") as handle:
            model = pickle.load(handle)
        if not isinstance(model, GAM):
            raise ValueError(f"{path} does not hold a zelki GAM")
        return model

    def __repr__(self) -> str:
        return (
            f"<GAM {self.formula!r}, family {self.family}, n = {self.n}, "
            f"edf {self.native.edf_total:.2f}>"
        )
