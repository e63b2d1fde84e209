"""Fits from Dask collections whose rows never gather in one place.

``fit_additive`` takes Dask arrays chunked by rows and returns the ``FittedGam`` that
``zelki.fit_additive`` returns for the same rows. The client runs the smoothing-parameter search and
every p×p computation of the native core; each pass over the rows is mapped over the blocks on the
cluster and reduced to p- and p×p-sized sums:

* the design: the distinct values of each smoothed or factor column (per-block ``np.unique``,
  merged; they place the knots and levels exactly as the in-memory design does) and the column sums
  of each smooth's raw basis (its sum-to-zero constraint);
* Gaussian fits: the moments of y, then XᵀWX, XᵀW(y − ȳ) and Σ w (y − ȳ)², once;
* Poisson and binomial fits: one pass per PIRLS iterate or step halving (the deviance of the trial
  coefficients with the working cross-products for the next step) and one per criterion
  evaluation (the leverage sums of the Laplace gradient).

Block rows are built by the native predictor, as predictions are. A block that fails because its
worker died is recomputed by Dask from the same inputs, so the sums and the fit are unchanged.
"""

from __future__ import annotations

import uuid
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from zelki import _zelki_native as _native

try:
    import dask
    import dask.array as da
except ImportError as error:  # pragma: no cover - exercised only without the extra
    raise ImportError(
        "zelki.dask needs dask: pip install 'dask[array,dataframe]' distributed"
    ) from error

__all__ = ["fit_additive"]

_FAMILIES = {
    "gaussian": "gaussian",
    "poisson": "poisson",
    "binomial": "binomial",
    "bernoulli": "binomial",
}
_OTHER_FAMILIES = (
    "quasipoisson",
    "quasibinomial",
    "gamma",
    "inverse_gaussian",
    "negbin",
    "nb",
    "tdist",
    "scat",
    "tweedie",
    "tw",
    "ocat",
    "quantile",
    "elf",
)
# Terms whose knots or levels are placed from a column's distinct values.
_PLACED = {"cr": 1, "te": 2, "re": 1, "factor": 1}


class _Skeleton:
    """What a worker needs to build the design's rows: the terms, the distinct values of the
    columns and the raw basis column sums (None before they are known). Pickled by value; each
    process builds the native objects once per skeleton."""

    def __init__(self, terms: list[Any], distinct: np.ndarray, sums: np.ndarray | None) -> None:
        self.terms = terms
        self.distinct = distinct
        self.sums = sums
        self.token = uuid.uuid4().hex

    def __getstate__(self) -> dict[str, Any]:
        return {"terms": self.terms, "distinct": self.distinct, "sums": self.sums, "token": self.token}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)

    def summary(self) -> Any:
        return _summary(self.token, self)

    def design(self) -> Any:
        return _design(self.token, self)


def _summary(token: str, skeleton: _Skeleton) -> Any:
    return _lookup(
        _summaries, token, lambda: _native._SummaryDesign(list(skeleton.terms), skeleton.distinct)
    )


_summaries: dict[str, Any] = {}
_designs: dict[str, Any] = {}
_CACHE_SIZE = 8


def _lookup(cache: dict[str, Any], token: str, make: Callable[[], Any]) -> Any:
    if token not in cache:
        if len(cache) >= _CACHE_SIZE:
            cache.pop(next(iter(cache)))
        cache[token] = make()
    return cache[token]


def _design(token: str, skeleton: _Skeleton) -> Any:
    return _lookup(_designs, token, lambda: skeleton.summary().design(skeleton.sums))


# --- the passes over the blocks ---------------------------------------------------------------


def _raw_sums(skeleton: _Skeleton, x: np.ndarray) -> np.ndarray:
    return skeleton.summary().raw_column_sums(np.ascontiguousarray(x, dtype=np.float64))


def _block_pass(
    skeleton: _Skeleton,
    family: str,
    x: np.ndarray,
    y: np.ndarray,
    weights: np.ndarray | None,
    offset: np.ndarray | None,
    request: dict[str, Any],
) -> dict[str, Any]:
    def as_float(a: np.ndarray | None) -> np.ndarray | None:
        return None if a is None else np.asarray(a, dtype=np.float64)

    return skeleton.design().block_pass(
        family, as_float(x), as_float(y), as_float(weights), as_float(offset), request
    )


def _unique(values: np.ndarray) -> np.ndarray:
    return np.unique(np.asarray(values, dtype=np.float64))


def _merge_unique(parts: Sequence[np.ndarray]) -> np.ndarray:
    return np.unique(np.concatenate(parts))


# Parts a reduction task adds: few levels of tasks (each a round trip to the scheduler) for
# any number of blocks, and at most this many p×p sums held by one task.
_FAN_IN = 16


def _fold(add: Callable[[Any, Any], Any], *parts: Any) -> Any:
    total = parts[0]
    for part in parts[1:]:
        total = add(total, part)
    return total


def _tree_sum(parts: list[Any], add: Callable[[Any, Any], Any]) -> Any:
    """The sum of the blocks' parts by a tree of reduction tasks, in block order."""
    while len(parts) > 1:
        parts = [
            dask.delayed(_fold)(add, *parts[i : i + _FAN_IN]) for i in range(0, len(parts), _FAN_IN)
        ]
    return parts[0]


def _shared(value: Any) -> Any:
    """The value placed once on every worker of the current distributed client (a future the
    tasks take in its place), or the value itself under another scheduler."""
    try:
        from distributed import default_client

        client = default_client()
    except (ImportError, ValueError):
        return value
    return client.scatter(value, broadcast=True, hash=False)


def _add_arrays(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    return a + b


class _Blocks:
    """The row blocks of x, y, weights and offset, aligned on x's row chunks."""

    def __init__(self, x: Any, y: Any, weights: Any, offset: Any) -> None:
        x = da.asarray(x)
        if x.ndim != 2:
            raise ValueError(f"x must be a two-dimensional array; got {x.ndim} dimensions")
        # Columns in one chunk, so that each block holds whole rows.
        if len(x.chunks[1]) != 1:
            x = x.rechunk({1: -1})
        rows = x.chunks[0]

        def aligned(name: str, values: Any) -> Any:
            if values is None:
                return None
            values = da.asarray(values)
            if values.ndim != 1 or values.shape[0] != x.shape[0]:
                raise ValueError(
                    f"{name} must be one-dimensional with one entry per row of x "
                    f"({x.shape[0]}); got shape {values.shape}"
                )
            return values.rechunk((rows,)) if values.chunks[0] != rows else values

        self.x = x
        self.y = aligned("y", y)
        self.weights = aligned("weights", weights)
        self.offset = aligned("offset", offset)
        self.n_blocks = len(rows)

        def delayed_blocks(values: Any) -> list[Any]:
            if values is None:
                return [None] * self.n_blocks
            return list(values.to_delayed().ravel())

        self.x_blocks = delayed_blocks(x)
        self.y_blocks = delayed_blocks(self.y)
        self.w_blocks = delayed_blocks(self.weights)
        self.o_blocks = delayed_blocks(self.offset)


# --- the terms ----------------------------------------------------------------------------------


def _placed_columns(terms: list[Any]) -> list[int]:
    """The columns whose distinct values the design reads, refusing terms built only in memory."""
    columns: list[int] = []
    for index, term in enumerate(terms):
        if not isinstance(term, tuple) or len(term) < 2 or not isinstance(term[1], str):
            raise ValueError(f"fit_additive: term {index} must be a tuple (column, basis, ...)")
        basis = term[1]
        if basis not in _PLACED and basis != "linear":
            raise NotImplementedError(
                f"term {index}: basis '{basis}' is not fitted from Dask collections "
                "(cr, te, re, linear and factor terms are)"
            )
        if isinstance(term[-1], dict):
            raise NotImplementedError(
                f"term {index}: options (by-variables, periods) are not fitted from Dask collections"
            )
        if basis == "linear":
            continue
        read = term[0] if isinstance(term[0], tuple) else (term[0],)
        for column in read:
            column = int(column)
            if column not in columns:
                columns.append(column)
    return columns


def _family(family_name: str, kwargs: dict[str, Any]) -> str:
    if not isinstance(family_name, str):
        raise TypeError(f"family_name must be a str; got {type(family_name).__name__}")
    name = family_name.lower()
    if name in _OTHER_FAMILIES:
        raise NotImplementedError(
            f"family '{family_name}' is not fitted from Dask collections yet; "
            "gaussian, poisson and binomial are"
        )
    if name not in _FAMILIES:
        raise ValueError(f"unknown family '{family_name}'")
    given = sorted(key for key, value in kwargs.items() if value is not None)
    if given:
        raise ValueError(f"family '{family_name}' takes no parameters; got {', '.join(given)}")
    return _FAMILIES[name]


def _check_data(blocks: _Blocks, columns: list[int], family: str) -> None:
    """The in-memory fit's checks of the data, as reductions: finite columns, response and
    weights; the response's range for the family."""
    checks: dict[str, Any] = {"y": da.isfinite(blocks.y).all()}
    for column in columns:
        checks[f"x[:, {column}]"] = da.isfinite(blocks.x[:, column]).all()
    if blocks.weights is not None:
        checks["weights"] = (da.isfinite(blocks.weights) & (blocks.weights >= 0)).all()
    if blocks.offset is not None:
        checks["offset"] = da.isfinite(blocks.offset).all()
    if family == "poisson":
        checks["y (Poisson counts must be non-negative)"] = (blocks.y >= 0).all()
    elif family == "binomial":
        checks["y (Bernoulli responses must lie in [0, 1])"] = (
            (blocks.y >= 0) & (blocks.y <= 1)
        ).all()
    (results,) = dask.compute(checks)
    for name, ok in results.items():
        if not bool(ok):
            raise ValueError(f"{name} holds values outside its range or that are not finite")


# --- the entry ----------------------------------------------------------------------------------


def fit_additive(
    family_name: str,
    x: Any,
    y: Any,
    terms: list[Any],
    weights: Any = None,
    offset: Any = None,
    theta: Any = None,
    nu: Any = None,
    sigma2: Any = None,
    tweedie_p: Any = None,
    tweedie_phi: Any = None,
    r: Any = None,
    tau: Any = None,
    elf_sigma: Any = None,
    elf_lambda: Any = None,
    *,
    n_threads: int | None = None,
    progress: Any = None,
) -> _native.FittedGam:
    """Fit an additive model to Dask arrays chunked by rows, as ``zelki.fit_additive`` fits
    NumPy arrays, and return the same ``FittedGam``.

    x (n×c, any row chunking; columns are gathered into one chunk), y, weights and offset are
    Dask arrays (NumPy arrays are wrapped); the blocks stay on the cluster of the current Dask
    scheduler (``distributed.Client``), and only p- and p×p-sized sums come back. Families:
    gaussian, poisson and binomial (bernoulli). Terms: (col, "cr", k), ((a, b), "te", (ka, kb)),
    (col, "re"), (col, "linear") and (col, "factor"), no two reading a common column. Persist x
    (``x.persist()``) first when it is costly to compute: a fit reads the blocks many times.
    """
    del n_threads  # each block pass runs on its worker's threads
    if progress is not None:
        raise NotImplementedError("progress reports are not given by fits from Dask collections")
    family = _family(
        family_name,
        {
            "theta": theta,
            "nu": nu,
            "sigma2": sigma2,
            "tweedie_p": tweedie_p,
            "tweedie_phi": tweedie_phi,
            "r": r,
            "tau": tau,
            "elf_sigma": elf_sigma,
            "elf_lambda": elf_lambda,
        },
    )
    if not isinstance(terms, list) or not terms:
        raise ValueError("fit_additive: terms must be a non-empty list")
    terms = list(terms)
    columns = _placed_columns(terms)
    blocks = _Blocks(x, y, weights, offset)
    for column in columns:
        if column >= blocks.x.shape[1]:
            raise ValueError(f"a term reads column {column} but x has only {blocks.x.shape[1]} columns")
    _check_data(blocks, columns, family)

    # The distinct values of each placed column: per block, then merged on the client.
    uniques = {
        column: dask.delayed(_merge_unique)(
            [dask.delayed(_unique)(xb[:, column]) for xb in blocks.x_blocks]
        )
        for column in columns
    }
    (distinct_values,) = dask.compute(uniques)
    longest = max((len(v) for v in distinct_values.values()), default=1)
    distinct = np.zeros((longest, blocks.x.shape[1]))
    for column, values in distinct_values.items():
        distinct[: len(values), column] = values
        distinct[len(values) :, column] = values[-1]

    # The smooths' raw basis column sums, for their sum-to-zero constraints.
    raw = _Skeleton(terms, distinct, None)
    if raw.summary().raw_width > 0:
        raw_shared = _shared(raw)
        parts = [dask.delayed(_raw_sums)(raw_shared, xb) for xb in blocks.x_blocks]
        (sums,) = dask.compute(_tree_sum(parts, _add_arrays))
    else:
        sums = np.zeros(0)
    skeleton = _Skeleton(terms, distinct, np.asarray(sums, dtype=np.float64))
    shared = _shared(skeleton)

    def row_pass(request: dict[str, Any]) -> dict[str, Any]:
        parts = [
            dask.delayed(_block_pass)(shared, family, xb, yb, wb, ob, request)
            for xb, yb, wb, ob in zip(
                blocks.x_blocks, blocks.y_blocks, blocks.w_blocks, blocks.o_blocks, strict=True
            )
        ]
        (total,) = dask.compute(_tree_sum(parts, _native._add_pass_sums))
        return total

    return _native._streamed_fit(family, skeleton.design(), row_pass)
