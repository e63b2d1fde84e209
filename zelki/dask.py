"""Fits from Dask collections whose rows never gather in one place.

``fit_additive`` takes Dask arrays chunked by rows and returns the ``FittedGam`` that
``zelki.fit_additive`` returns for the same rows. The client runs the smoothing-parameter search and
every p×p computation of the native core; each pass over the rows is mapped over the blocks on the
cluster and reduced to p- and p×p-sized sums:

* the design: the distinct values of each smoothed or factor column (spread over buckets by a hash
  on the cluster; sent to the client when there are at most ``_GATHERED_DISTINCT``, where the core
  places the knots and levels from them as the in-memory design does, otherwise only the order
  statistics the knots interpolate, selected by counting bisection), and the column sums and
  largest row sums of each smooth's raw basis (its sum-to-zero constraint and penalty scale);
  with parametric terms or smooths nested in others (``s(x0)`` and ``te(x0, x1)``), one more pass
  for the R factor of their blocks (each block's factor, stacked and factored again up the
  reduction tree), from which the core frees a smooth of the columns its nested terms span and
  checks the parametric columns' rank, as the in-memory design does over all rows;
* Gaussian fits: the moments of y, then XᵀWX, XᵀW(y − ȳ) and Σ w (y − ȳ)², once;
* the other families: one pass per PIRLS iterate or step halving (the deviance of the trial
  coefficients with the working cross-products for the next step) and one per criterion
  evaluation (the sums the Laplace gradient, its exact Hessian and the corrected covariance read);
  the quasi, Gamma and inverse-Gaussian fits one more for the Pearson statistic of their scale.

Block rows are built by the native predictor, as predictions are. A block that fails because its
worker died is recomputed by Dask from the same inputs, so the sums and the fit are unchanged.
"""

from __future__ import annotations

import importlib
import uuid
from collections.abc import Callable
from typing import Any

import numpy as np

from zelki import _zelki_native as _native
from zelki.gam import GAM

# The module (the package's attribute of this name is the function).
_gam = importlib.import_module("zelki.gam")

try:
    import dask
    import dask.array as da
except ImportError as error:  # pragma: no cover - exercised only without the extra
    raise ImportError(
        "zelki.dask needs dask: pip install 'dask[array,dataframe]' distributed"
    ) from error

__all__ = ["DaskGAM", "fit_additive", "gam"]

_FAMILIES = {
    "gaussian": "gaussian",
    "poisson": "poisson",
    "binomial": "binomial",
    "bernoulli": "binomial",
    "quasipoisson": "quasipoisson",
    "quasibinomial": "quasibinomial",
    "gamma": "gamma",
    "inverse_gaussian": "inverse_gaussian",
    "inverse.gaussian": "inverse_gaussian",
}
# Each family's name in messages, the range of its response and the test of a value outside
# it, as the in-memory fit checks them.
_RANGES = {
    "poisson": ("Poisson", "y ≥ 0", lambda v: v < 0),
    "quasipoisson": ("QuasiPoisson", "y ≥ 0", lambda v: v < 0),
    "binomial": ("Bernoulli", "y in [0, 1]", lambda v: (v < 0) | (v > 1)),
    "quasibinomial": ("QuasiBinomial", "y in [0, 1]", lambda v: (v < 0) | (v > 1)),
    "gamma": ("Gamma", "y > 0", lambda v: v <= 0),
    "inverse_gaussian": ("InverseGaussian", "y > 0", lambda v: v <= 0),
}
_OTHER_FAMILIES = (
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
    """What a worker needs to build the design's rows: the terms, per term the distinct values
    (or knots) of the columns it reads, the raw basis column sums and row-sum maxima (None before
    they are known) and the R factor of the dependent blocks (None when there are none). Pickled
    by value; each process builds the native objects once per skeleton."""

    def __init__(
        self,
        terms: list[Any],
        distinct: list[np.ndarray],
        sums: np.ndarray | None,
        maxima: np.ndarray | None = None,
        dependence: np.ndarray | None = None,
    ) -> None:
        self.terms = terms
        self.distinct = distinct
        self.sums = sums
        self.maxima = maxima
        self.dependence = dependence
        self.token = uuid.uuid4().hex

    def __getstate__(self) -> dict[str, Any]:
        return dict(self.__dict__)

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
    return _lookup(
        _designs,
        token,
        lambda: skeleton.summary().design(skeleton.sums, skeleton.maxima, skeleton.dependence),
    )


# --- the passes over the blocks ---------------------------------------------------------------


def _raw_sums(skeleton: _Skeleton, x: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The raw bases' column sums and largest absolute row sums over the block."""
    x = np.ascontiguousarray(x, dtype=np.float64)
    return skeleton.summary().raw_sums_and_maxima(x)


def _dependence_factor(skeleton: _Skeleton, x: np.ndarray) -> np.ndarray:
    """The R factor of the dependent blocks over the block's rows."""
    x = np.ascontiguousarray(x, dtype=np.float64)
    return skeleton.summary().dependence_factor(x, skeleton.sums, skeleton.maxima)


def _stack_factors(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """The R factor of two blocks' rows from their own: that of the two stacked (RᵀR adds)."""
    if a.size == 0:
        return b
    if b.size == 0:
        return a
    r: np.ndarray = np.linalg.qr(np.vstack([a, b]), mode="r")  # type: ignore[assignment]
    return r


def _has_dependences(terms: list[Any]) -> bool:
    """Whether a term is parametric or two terms read a common column (a smooth may then be
    nested in another)."""
    seen: set[int] = set()
    for term in terms:
        if term[1] in ("linear", "factor"):
            return True
        read = {int(c) for c in (term[0] if isinstance(term[0], tuple) else (term[0],))}
        if read & seen:
            return True
        seen |= read
    return False


def _add_sums_and_maxima(
    a: tuple[np.ndarray, np.ndarray], b: tuple[np.ndarray, np.ndarray]
) -> tuple[np.ndarray, np.ndarray]:
    return a[0] + b[0], np.maximum(a[1], b[1])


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
    """The row blocks of x, y, weights and offset (lists of delayed NumPy arrays, aligned; None
    for absent weights or offset) and the number of columns of x."""

    def __init__(self, x: list[Any], y: list[Any], weights: list[Any], offset: list[Any], columns: int) -> None:
        self.x_blocks, self.y_blocks, self.w_blocks, self.o_blocks = x, y, weights, offset
        self.columns = columns

    @classmethod
    def from_arrays(cls, x: Any, y: Any, weights: Any, offset: Any) -> _Blocks:
        x = da.asarray(x)
        if x.ndim != 2:
            raise ValueError(f"x must be a two-dimensional array; got {x.ndim} dimensions")
        # Columns in one chunk, so that each block holds whole rows.
        if len(x.chunks[1]) != 1:
            x = x.rechunk({1: -1})
        rows = x.chunks[0]

        def blocks(name: str, values: Any) -> list[Any]:
            if values is None:
                return [None] * len(rows)
            values = da.asarray(values)
            if values.ndim != 1 or values.shape[0] != x.shape[0]:
                raise ValueError(
                    f"{name} must be one-dimensional with one entry per row of x "
                    f"({x.shape[0]}); got shape {values.shape}"
                )
            if values.chunks[0] != rows:
                values = values.rechunk((rows,))
            return list(values.to_delayed().ravel())

        return cls(
            list(x.to_delayed().ravel()),
            blocks("y", y),
            blocks("weights", weights),
            blocks("offset", offset),
            int(x.shape[1]),
        )

    def zipped(self) -> Any:
        return zip(self.x_blocks, self.y_blocks, self.w_blocks, self.o_blocks, strict=True)


def _block_faults(
    x: np.ndarray, y: np.ndarray, w: np.ndarray | None, o: np.ndarray | None, columns: list[int], family: str
) -> list[str]:
    """What the in-memory fit would refuse in this block: values that are not finite in the
    columns the terms read, y, the weights or the offset; negative weights; a response outside
    the family's range."""
    faults = [f"x[:, {c}] is not finite" for c in columns if not np.all(np.isfinite(x[:, c]))]
    if not np.all(np.isfinite(y)):
        faults.append("y is not finite")
    if w is not None and not np.all(np.isfinite(w) & (w >= 0)):
        faults.append("weights must be finite and non-negative")
    if o is not None and not np.all(np.isfinite(o)):
        faults.append("offset is not finite")
    if family in _RANGES:
        label, requirement, outside = _RANGES[family]
        if np.any(outside(y)):
            faults.append(f"{label} requires {requirement}")
    return faults


def _concatenate_lists(*parts: list[str]) -> list[str]:
    return [fault for part in parts for fault in part]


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
            "gaussian, poisson, binomial, quasipoisson, quasibinomial, gamma and "
            "inverse_gaussian are"
        )
    if name not in _FAMILIES:
        raise ValueError(f"unknown family '{family_name}'")
    given = sorted(key for key, value in kwargs.items() if value is not None)
    if given:
        raise ValueError(f"family '{family_name}' takes no parameters; got {', '.join(given)}")
    return _FAMILIES[name]


# A column with at most this many distinct values sends them all to the client, where the core
# places the knots from them exactly as it does in memory; a column with more has only the order
# statistics its knots interpolate selected on the cluster.
_GATHERED_DISTINCT = 1_000_000
# Buckets the distinct values of a column are spread over (by a hash of their bits), so that each
# value lives in exactly one bucket and counts of values add over buckets.
_MAX_BUCKETS = 64
_SIGN = np.uint64(1 << 63)
_MIX = np.uint64(0x9E3779B97F4A7C15)


def _order_keys(values: np.ndarray) -> np.ndarray:
    """Unsigned integers in the order of the doubles: the sign bit set for positive values, all
    bits flipped for negative ones."""
    bits = np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)
    return np.where(bits & _SIGN, ~bits, bits | _SIGN)


def _from_keys(keys: np.ndarray) -> np.ndarray:
    keys = np.asarray(keys, dtype=np.uint64)
    return np.where(keys & _SIGN, keys & ~_SIGN, ~keys).view(np.float64)


def _split_distinct(x: np.ndarray, column: int, buckets: int) -> list[np.ndarray]:
    """The block's distinct keys of a column, one sorted array per bucket."""
    keys = np.unique(_order_keys(x[:, column]))
    bucket = ((keys * _MIX) >> np.uint64(40)) % np.uint64(buckets)
    return [keys[bucket == b] for b in range(buckets)]


def _merge_keys(*parts: np.ndarray) -> np.ndarray:
    return np.unique(np.concatenate(parts))


def _count_at_most(keys: np.ndarray, thresholds: np.ndarray) -> np.ndarray:
    return np.searchsorted(keys, thresholds, side="right").astype(np.int64)


def _select(buckets: list[Any], ranks: list[int]) -> dict[int, float]:
    """The distinct values of the given ranks (0-based) by bisection over the 2⁶⁴ keys: each of
    the 64 rounds counts, in every bucket, the values at most each rank's midpoint."""
    lo = np.zeros(len(ranks), dtype=np.uint64)
    hi = np.full(len(ranks), np.iinfo(np.uint64).max, dtype=np.uint64)
    wanted = np.asarray(ranks, dtype=np.int64) + 1
    # Invariant: count(≤ hi) ≥ rank + 1 and count(≤ lo − 1) < rank + 1 (lo ≤ answer ≤ hi).
    while np.any(lo < hi):
        mid = lo + (hi - lo) // np.uint64(2)
        parts = [dask.delayed(_count_at_most)(b, mid) for b in buckets]
        (counts,) = dask.compute(_tree_sum(parts, _add_arrays))
        enough = counts >= wanted
        hi = np.where(enough, mid, hi)
        lo = np.where(enough, lo, mid + np.uint64(1))
    return dict(zip(ranks, _from_keys(lo).tolist(), strict=True))


def _interpolated_knots(order: dict[int, float], m: int, k: int) -> np.ndarray:
    """k knots at the interpolated quantiles of m distinct values, as the core places them, from
    the order statistics they read."""
    knots = np.empty(k)
    for j in range(k):
        pos = (j / (k - 1)) * (m - 1)
        idx = int(np.floor(pos)) if pos > 0 else 0
        if idx < m - 1:
            frac = pos - idx
            knots[j] = (1.0 - frac) * order[idx] + frac * order[idx + 1]
        else:
            knots[j] = order[m - 1]
    return knots


def _knot_ranks(m: int, k: int) -> list[int]:
    ranks: set[int] = set()
    for j in range(k):
        pos = (j / (k - 1)) * (m - 1)
        idx = int(np.floor(pos)) if pos > 0 else 0
        ranks.update((idx, idx + 1) if idx < m - 1 else (m - 1,))
    return sorted(ranks)


def _term_bases(term: Any) -> list[tuple[int, int]]:
    """The (column, basis size) of each cr basis or tensor margin of a term."""
    if term[1] == "cr":
        return [(int(term[0]), int(term[2]) if len(term) > 2 else 10)]
    if term[1] == "te":
        k = term[2] if len(term) > 2 else (10, 10)
        k = (k, k) if isinstance(k, int) else k
        return [(int(c), int(kc)) for c, kc in zip(term[0], k, strict=True)]
    return []


def _basis_sizes(terms: list[Any], column: int) -> list[int]:
    """The basis sizes of the cr and te margins that place knots on the column (empty for a
    factor or re column, whose levels are all needed)."""
    return [k for term in terms for c, k in _term_bases(term) if c == column]


def _column_summaries(
    terms: list[Any], blocks: _Blocks, columns: list[int]
) -> tuple[list[np.ndarray], bool]:
    """What the design reads of each placed column, per term as a matrix with one column per
    column of x: all the column's distinct values, or, for a column with more than
    _GATHERED_DISTINCT, the knots of the term's own basis on it (a column may carry bases of
    several sizes, as s(x0) and te(x0, x1) do). Returns whether any column was summarised by its
    knots."""
    n_buckets = max(1, min(len(blocks.x_blocks), _MAX_BUCKETS))
    per_column: dict[int, list[Any]] = {}
    for column in columns:
        splits = [dask.delayed(_split_distinct, nout=n_buckets)(xb, column, n_buckets) for xb in blocks.x_blocks]
        per_column[column] = [
            dask.delayed(_merge_keys)(*[split[b] for split in splits]) for b in range(n_buckets)
        ]
    persisted = dask.persist(*[b for column in columns for b in per_column[column]])
    at = 0
    for column in columns:
        per_column[column] = list(persisted[at : at + n_buckets])
        at += n_buckets
    (sizes,) = dask.compute({c: [dask.delayed(len)(b) for b in per_column[c]] for c in columns})
    values: dict[int, np.ndarray] = {}
    knots: dict[tuple[int, int], np.ndarray] = {}
    for column in columns:
        m = int(sum(sizes[column]))
        k_sizes = sorted(set(_basis_sizes(terms, column)))
        if m <= _GATHERED_DISTINCT or not k_sizes or m < max(k_sizes):
            (keys,) = dask.compute(dask.delayed(_merge_keys)(*per_column[column]))
            values[column] = _from_keys(keys)
            continue
        ranks = sorted({r for k in k_sizes for r in _knot_ranks(m, k)})
        order = _select(per_column[column], ranks)
        for k in k_sizes:
            knots[(column, k)] = _interpolated_knots(order, m, k)
        values[column] = knots[(column, k_sizes[0])]
    longest = max([len(v) for v in values.values()] + [len(v) for v in knots.values()] + [1])

    def place(matrix: np.ndarray, column: int, column_values: np.ndarray) -> None:
        matrix[: len(column_values), column] = column_values
        matrix[len(column_values) :, column] = column_values[-1]

    distinct = np.zeros((longest, blocks.columns))
    for column, column_values in values.items():
        place(distinct, column, column_values)
    summaries = []
    for term in terms:
        own = [(c, knots[(c, k)]) for c, k in _term_bases(term) if (c, k) in knots]
        if not own:
            summaries.append(distinct)
            continue
        mine = distinct.copy()
        for column, column_knots in own:
            place(mine, column, column_knots)
        summaries.append(mine)
    return summaries, bool(knots)


def _check_data(blocks: _Blocks, columns: list[int], family: str) -> None:
    faults = [
        dask.delayed(_block_faults)(xb, yb, wb, ob, columns, family) for xb, yb, wb, ob in blocks.zipped()
    ]
    (found,) = dask.compute(_tree_sum(faults, _concatenate_lists))
    if found:
        raise ValueError(", ".join(dict.fromkeys(found)))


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
    elf_pilot: Any = None,
    n_threads: int | None = None,
    progress: Any = None,
) -> _native.FittedGam:
    """Fit an additive model to Dask arrays chunked by rows, as ``zelki.fit_additive`` fits
    NumPy arrays, and return the same ``FittedGam``.

    x (n×c, any row chunking; columns are gathered into one chunk), y, weights and offset are
    Dask arrays (NumPy arrays are wrapped); the blocks stay on the cluster of the current Dask
    scheduler (``distributed.Client``), and only p- and p×p-sized sums come back. Families:
    gaussian, poisson, binomial (bernoulli), quasipoisson, quasibinomial, gamma and
    inverse_gaussian. Terms: (col, "cr", k), ((a, b), "te", (ka, kb)),
    (col, "re"), (col, "linear") and (col, "factor"); a smooth nested in another (s(x0) and
    te(x0, x1)) is handled as in memory. Persist x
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
            "elf_pilot": elf_pilot,
        },
    )
    if not isinstance(terms, list) or not terms:
        raise ValueError("fit_additive: terms must be a non-empty list")
    blocks = _Blocks.from_arrays(x, y, weights, offset)
    return _fit_blocks(family, list(terms), blocks)


def _fit_blocks(family: str, terms: list[Any], blocks: _Blocks) -> _native.FittedGam:
    """The fit of the native terms to the blocks: the design's summaries, then the fit."""
    columns = _placed_columns(terms)
    for column in columns:
        if column >= blocks.columns:
            raise ValueError(f"a term reads column {column} but x has only {blocks.columns} columns")
    _check_data(blocks, columns, family)
    distinct, selected = _column_summaries(terms, blocks, columns)

    # The smooths' raw basis column sums, for their sum-to-zero constraints, and largest row sums,
    # for the cr penalties' scale when the knots were selected on the cluster.
    raw = _Skeleton(terms, distinct, None)
    maxima = None
    if raw.summary().raw_width > 0:
        raw_shared = _shared(raw)
        parts = [dask.delayed(_raw_sums)(raw_shared, xb) for xb in blocks.x_blocks]
        ((sums, row_maxima),) = dask.compute(_tree_sum(parts, _add_sums_and_maxima))
        if selected:
            maxima = np.asarray(row_maxima, dtype=np.float64)
    else:
        sums = np.zeros(0)
    sums = np.asarray(sums, dtype=np.float64)
    dependence = None
    if _has_dependences(terms):
        summed = _shared(_Skeleton(terms, distinct, sums, maxima))
        parts = [dask.delayed(_dependence_factor)(summed, xb) for xb in blocks.x_blocks]
        (dependence,) = dask.compute(_tree_sum(parts, _stack_factors))
    skeleton = _Skeleton(terms, distinct, sums, maxima, dependence)
    shared = _shared(skeleton)

    def row_pass(request: dict[str, Any]) -> dict[str, Any]:
        parts = [
            dask.delayed(_block_pass)(shared, family, xb, yb, wb, ob, request)
            for xb, yb, wb, ob in blocks.zipped()
        ]
        (total,) = dask.compute(_tree_sum(parts, _native._add_pass_sums))
        return total

    return _native._streamed_fit(family, skeleton.design(), row_pass)


# --- the formula entry --------------------------------------------------------------------------


def _partition_rows(
    part: Any,
    layout: Any,
    response: str,
    response_levels: list[Any] | None,
    family: str,
    weights: str | None,
    offset: str | None,
    needed: list[str],
    na_action: str,
) -> tuple[np.ndarray, np.ndarray, np.ndarray | None, np.ndarray | None, list[Any]]:
    """One partition as the in-memory formula fit reads its table: the core's matrix, y, the
    weights, the total offset and the labels of the rows dropped for missing values."""
    from zelki.data import as_table, factor_codes, numeric

    table, dropped = _gam._check_missing(as_table(part), needed, na_action)
    if response_levels is not None:
        y = factor_codes(response, table.column(response), response_levels, table.row_labels)
    else:
        y, _ = _gam._response(response, table, family)
    w = None if weights is None else numeric(weights, table.column(weights, "weights"))
    x = _gam.native_matrix(layout, table)
    o = _gam._offset_values(layout, table, offset)
    return x, y, w, o, [_plain(label) for label in dropped]


def _item(values: Any, index: int) -> Any:
    return values[index]


def _plain(value: Any) -> Any:
    return value.item() if isinstance(value, np.generic) else value


def _column_levels(values: Any) -> list[Any]:
    from zelki.data import factor_levels

    return factor_levels(np.asarray(values))


class _RowsOnCluster:
    """Row-sized arrays of a model fitted from a Dask DataFrame, gathered to the client the first
    time a method needs them (residuals, summaries, plots); a saved model leaves them out."""

    def __init__(self, blocks: list[Any] | None, index: int, columns: list[str] | None = None) -> None:
        self._blocks = blocks
        self._index = index
        self._columns = columns

    def gather(self) -> Any:
        if self._blocks is None:
            raise ValueError(
                "this model was fitted from a Dask DataFrame and saved without its rows: "
                "predictions work, residuals, summaries and plots need the rows"
            )
        (parts,) = dask.compute([dask.delayed(_item)(b, self._index) for b in self._blocks])
        if self._columns is not None:
            return {name: np.concatenate([p[name] for p in parts]) for name in self._columns}
        if any(p is None for p in parts):
            return None
        return np.concatenate(parts)


def _lazy_rows(blocks: list[Any], index: int, columns: list[str] | None = None) -> Any:
    """Stands where the GAM keeps an array of the rows; DaskGAM gathers it on first use."""
    return _RowsOnCluster(blocks, index, columns)


class DaskGAM(GAM):
    """A GAM fitted from a Dask DataFrame. Its coefficients, predictions and intervals are the
    in-memory fit's; the row-sized data (x, y, weights, offset, variables) stay on the cluster
    until a method needs them (residuals, summaries, plots gather them to the client), and a
    saved model leaves them out."""

    _ROW_FIELDS = ("x", "y", "weights", "offset", "variables")

    def __getattribute__(self, name: str) -> Any:
        value = object.__getattribute__(self, name)
        if name in DaskGAM._ROW_FIELDS and isinstance(value, _RowsOnCluster):
            value = value.gather()
            object.__setattr__(self, name, value)
        return value

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        for name in DaskGAM._ROW_FIELDS:
            if isinstance(state.get(name), _RowsOnCluster):
                state[name] = _RowsOnCluster(None, 0)
        return state


def gam(
    formula: Any,
    data: Any,
    family: str = "gaussian",
    weights: str | None = None,
    offset: str | None = None,
    *,
    response: str | None = None,
    na_action: str = "raise",
    n_threads: int | None = None,
    progress: Any = False,
    **family_parameters: float,
) -> Any:
    """``zelki.gam`` for a Dask DataFrame: the same formula, the same model. weights and offset
    are column names. Factor levels are gathered from the partitions first (distinct values), the
    formula's parametric columns are encoded per partition against them, and the fit runs as
    ``fit_additive`` does on the partitions' rows."""
    import warnings

    import pandas as pd

    from zelki.data import as_table, is_factor
    from zelki.formula import parse_formula
    from zelki.terms import Offset, as_term_list

    del n_threads
    if progress not in (False, None):
        raise NotImplementedError("progress reports are not given by fits from Dask collections")
    native_family = _family(family, dict(family_parameters))
    if na_action not in ("raise", "drop"):
        raise ValueError(f"na_action must be 'raise' or 'drop', got {na_action!r}")
    for name, value in (("weights", weights), ("offset", offset)):
        if value is not None and not isinstance(value, str):
            raise TypeError(f"{name} of a Dask DataFrame fit must be a column name")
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

    meta = as_table(data._meta)
    needed = [v for t in terms for v in t.variables]
    if response_name in meta:
        needed.append(response_name)
    else:
        import ast

        tree = ast.parse(response_name, mode="eval")
        needed += [
            n.id
            for n in ast.walk(tree)
            if isinstance(n, ast.Name) and n.id not in _gam._OFFSET_FUNCTIONS
        ]
    needed += [v for v in (weights, offset) if v is not None]
    needed = list(dict.fromkeys(needed))
    for name in needed:
        meta.column(name, "the model")

    # The levels of every factor (and of every re smooth's column) over all partitions.
    level_columns = [
        name
        for term in terms
        if not isinstance(term, Offset)
        for name in term.variables
        if is_factor(meta.column(name))
        or (getattr(term, "bs", None) == "re" and name in term.variables)
    ]
    if response_name in meta and is_factor(meta.column(response_name)):
        level_columns.append(response_name)
    level_columns = list(dict.fromkeys(level_columns))
    frame = data[needed]
    # The rows the fit keeps: levels and variables come from them; the partitions' conversion
    # drops (and names) the others itself.
    kept = frame.dropna() if na_action == "drop" else frame
    uniques = {name: kept[name].dropna().unique() for name in level_columns}
    (computed,) = dask.compute(uniques)
    levels: dict[str, list[Any]] = {}
    for name, values in computed.items():
        dtype = data._meta[name].dtype
        if isinstance(dtype, pd.CategoricalDtype) and dtype.categories is not None:
            levels[name] = list(dtype.categories)
        else:
            levels[name] = _column_levels(pd.Series(values).to_numpy())

    response_levels = None
    if response_name in levels:
        response_levels = levels[response_name]
        if native_family != "binomial" or len(response_levels) != 2:
            raise ValueError(
                f"response {response_name!r} is categorical; only a binomial model takes a "
                f"two-level factor response (levels: {response_levels[:10]})"
            )

    # The layout from a prototype: the first rows, factors as categoricals of all the levels.
    prototype = data[needed].head(64, npartitions=-1)
    if na_action == "drop":
        prototype = prototype.dropna()
    prototype = prototype.copy()
    for name, values in levels.items():
        prototype[name] = pd.Categorical(prototype[name], categories=values)
    layout = _gam.build_layout(terms, as_table(prototype))
    if not layout.native_terms:
        raise ValueError("the model has no terms besides the intercept")
    # Partitions are converted once and kept on the cluster for the passes of the fit.
    converted = [
        dask.delayed(_partition_rows)(
            part,
            layout,
            response_name,
            response_levels,
            family,
            weights,
            offset,
            needed,
            na_action,
        )
        for part in frame.to_delayed()
    ]
    converted = list(dask.persist(*converted))
    # Each array of each partition held by itself, so that a pass's tasks read it directly.
    item = [[dask.delayed(_item)(c, i) for c in converted] for i in range(5)]
    item[:4] = [list(dask.persist(*blocks)) for blocks in item[:4]]
    blocks = _Blocks(item[0], item[1], item[2], item[3], len(layout.columns))
    (dropped_parts,) = dask.compute(item[4])
    dropped: Any = [label for part in dropped_parts for label in part]  # a list, as in memory
    try:
        native = _fit_blocks(native_family, list(layout.native_terms), blocks)
    except ValueError as error:
        raise ValueError(_gam._name_native_term(str(error), terms, layout)) from None

    variable_names = [
        name
        for term in terms
        if not isinstance(term, Offset)
        for name in term.variables
        if name not in layout.levels
    ]
    variables_blocks = [
        dask.delayed(_numeric_variables)(part, variable_names) for part in kept.to_delayed()
    ]
    model = DaskGAM(
        formula_text,
        terms,
        family,
        dict(family_parameters),
        native,
        layout,
        response_name,
        _lazy_rows(converted, 1),
        _lazy_rows(converted, 2),
        _lazy_rows(converted, 3),
        _lazy_rows(converted, 0),
        dropped,
        response_levels,
        _lazy_rows(variables_blocks, 0, variable_names),
    )
    if not native.converged:
        warnings.warn(
            f"the smoothing-parameter iteration stopped after {native.n_iters} iterations "
            "without converging; the last iterate is returned",
            _gam.ConvergenceWarning,
            stacklevel=2,
        )
    return model


def _numeric_variables(part: Any, names: list[str]) -> tuple[dict[str, np.ndarray]]:
    from zelki.data import as_table, numeric

    table = as_table(part)
    return ({name: numeric(name, table.column(name)) for name in dict.fromkeys(names)},)
