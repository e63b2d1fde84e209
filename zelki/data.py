"""Tables of named columns: reading them, telling factors from numbers, and missing values.

Anything with named columns is accepted: a pandas DataFrame, a dict of arrays, a NumPy record
array, or any object with ``columns`` (or ``keys()``) and item access by name.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np


@dataclass
class Table:
    """Columns as 1-D arrays of equal length, with the row labels used in messages."""

    columns: dict[str, np.ndarray]
    row_labels: np.ndarray
    n_rows: int

    def __contains__(self, name: str) -> bool:
        return name in self.columns

    def column(self, name: str, purpose: str = "the model") -> np.ndarray:
        if name not in self.columns:
            available = ", ".join(list(self.columns)[:20])
            raise ValueError(
                f"column {name!r} needed by {purpose} is not in the data (columns: {available})"
            )
        return self.columns[name]

    def row_label(self, position: int) -> Any:
        """The label of a row as a plain Python value, for messages."""
        label = self.row_labels[position]
        return label.item() if isinstance(label, np.generic) else label

    def take(self, rows: np.ndarray) -> Table:
        return Table(
            {k: v[rows] for k, v in self.columns.items()},
            self.row_labels[rows],
            int(np.count_nonzero(rows)) if rows.dtype == bool else len(rows),
        )

    def to_pandas(self, names: Sequence[str]) -> Any:
        import pandas as pd

        return pd.DataFrame({name: self.columns[name] for name in names})


def _as_1d(name: str, values: Any) -> np.ndarray:
    try:
        import pandas as pd

        if isinstance(values, pd.Series | pd.Categorical | pd.Index):
            if isinstance(values.dtype, pd.CategoricalDtype):
                return pd.Categorical(values)  # type: ignore[return-value]
            if pd.api.types.is_extension_array_dtype(values.dtype):
                kind = values.dtype.kind
                if kind in "iuf":
                    return values.to_numpy(dtype=float, na_value=np.nan)
                # Nullable booleans and strings: objects, pandas' NA found by missing().
                return np.asarray(values.astype(object))
            return values.to_numpy()
    except ImportError:
        pass
    array = np.asarray(values)
    if array.ndim == 2 and 1 in array.shape:
        array = array.reshape(-1)
    if array.ndim != 1:
        raise ValueError(f"column {name!r} must be one-dimensional, got shape {array.shape}")
    return array


def as_table(data: Any) -> Table:
    """Read data with named columns into a Table."""
    row_labels = None
    if hasattr(data, "columns") and hasattr(data, "__getitem__") and not isinstance(data, Mapping):
        names = [str(c) for c in data.columns]
        raw = {str(c): data[c] for c in data.columns}
        index = getattr(data, "index", None)
        if index is not None and len(index) == len(next(iter(raw.values()), [])):
            row_labels = np.asarray(index)
    elif isinstance(data, Mapping):
        names = [str(k) for k in data]
        raw = {str(k): v for k, v in data.items()}
    elif isinstance(data, np.ndarray) and data.dtype.names:
        names = list(data.dtype.names)
        raw = {k: data[k] for k in names}
    elif hasattr(data, "keys") and hasattr(data, "__getitem__"):
        names = [str(k) for k in data.keys()]
        raw = {str(k): data[k] for k in data.keys()}
    else:
        raise TypeError(
            f"data must have named columns (a DataFrame, a dict of arrays, a record array), "
            f"got {type(data).__name__}"
        )
    columns = {name: _as_1d(name, raw[name]) for name in names}
    lengths = {name: len(v) for name, v in columns.items()}
    if len(set(lengths.values())) > 1:
        raise ValueError(f"columns have different lengths: {lengths}")
    n = next(iter(lengths.values()), 0)
    return Table(columns, row_labels if row_labels is not None else np.arange(n), n)


def is_factor(values: np.ndarray) -> bool:
    """Categorical, object, string and bool columns are factors; numeric columns are not."""
    try:
        import pandas as pd

        if isinstance(values, pd.Categorical):
            return True
    except ImportError:
        pass
    return values.dtype.kind in "OUSb"


def missing(values: np.ndarray) -> np.ndarray:
    """Boolean mask of missing entries: NaN (and NaT, None, pandas NA) in any column type."""
    if values.dtype.kind in "fc":
        return np.isnan(values)
    if values.dtype.kind in "iub":
        return np.zeros(len(values), dtype=bool)
    try:
        import pandas as pd

        return np.asarray(pd.isna(values), dtype=bool)
    except ImportError:
        return np.array([v is None or (isinstance(v, float) and v != v) for v in values])


def factor_levels(values: np.ndarray) -> list[Any]:
    """The levels in order: a categorical's own order, otherwise sorted distinct values."""
    try:
        import pandas as pd

        if isinstance(values, pd.Categorical):
            return list(values.categories)
    except ImportError:
        pass
    return sorted(set(values.tolist()))


def factor_codes(
    name: str, values: np.ndarray, levels: Sequence[Any], row_labels: np.ndarray
) -> np.ndarray:
    """Level indices 0, 1, … as float64; an unseen level raises ValueError naming the column, the
    value and the row."""
    # The distinct values (compared by their text, so that any object dtype sorts) are looked
    # up once; each row then takes its value's code.
    objects = np.asarray(values, dtype=object)
    lookup = {level: i for i, level in enumerate(levels)}
    _, first, inverse = np.unique(objects.astype(str), return_index=True, return_inverse=True)
    code_of_distinct = np.empty(len(first))
    for j, row in enumerate(first):
        code = lookup.get(objects[row])
        if code is None:
            raise ValueError(
                f"column {name!r} has level {objects[row]!r} at row "
                f"{_plain(row_labels[row])!r}, not seen when the model was fitted "
                f"(levels: {list(levels)[:20]})"
            )
        code_of_distinct[j] = code
    codes = code_of_distinct[inverse.reshape(-1)]
    return codes


def _plain(value: Any) -> Any:
    return value.item() if isinstance(value, np.generic) else value


def numeric(name: str, values: np.ndarray) -> np.ndarray:
    """A numeric column as float64; factors are refused where a number is needed."""
    if is_factor(values):
        raise ValueError(f"column {name!r} is categorical where a numeric column is needed")
    try:
        return np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"column {name!r} cannot be read as numbers") from None
