# Type stubs of the compiled core (python/*.cpp). Arrays are float64 NumPy arrays; x matrices are
# 2-D (rows × columns), vectors 1-D.
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

_Array = npt.NDArray[np.float64]

__all__: list[str]

class FittedGam:
    @property
    def beta(self) -> _Array: ...
    @property
    def rho(self) -> _Array:
        """Log smoothing parameters, one per penalty."""
    @property
    def edf_per_term(self) -> _Array:
        """Effective degrees of freedom per penalty (in the order of rho)."""
    @property
    def scale(self) -> float: ...
    @property
    def edf_total(self) -> float: ...
    @property
    def n(self) -> int: ...
    @property
    def n_iters(self) -> int: ...
    @property
    def converged(self) -> bool: ...
    @property
    def reml_value(self) -> float: ...
    @property
    def family(self) -> str | None:
        """The fitted family's name ("negbin", "ocat", ...); None for a model saved before the
        family was recorded."""
    @property
    def family_params(self) -> dict[str, Any]:
        """A new dict of the family's own parameters: negbin {"theta"}, tweedie {"p", "phi"},
        tdist {"nu", "sigma"}, ocat {"cut_points": tuple of K - 1 floats, the first -1},
        quantile {"tau", "sigma", "lambda"}; {} for the other families."""
    def vcov(self, corrected: bool = False) -> _Array: ...
    def term_col_ranges(self) -> list[tuple[int, int]]: ...
    def evaluate_lpmatrix(self, x_new: _Array) -> _Array: ...
    def predict(self, x_new: _Array, offset: _Array | None = None) -> _Array: ...
    def predict_response(self, x_new: _Array, offset: _Array | None = None) -> _Array: ...
    def predict_ci(
        self,
        x_new: _Array,
        level: float = 0.95,
        scale: str = "response",
        offset: _Array | None = None,
    ) -> tuple[_Array, _Array, _Array]: ...
    def predict_proba(self, x_new: _Array, offset: _Array | None = None) -> _Array:
        """(n_new, K) category probabilities of an ocat (K categories) or binomial (K = 2)
        model; rows sum to 1."""
    def predict_proba_ci(
        self, x_new: _Array, level: float = 0.95, offset: _Array | None = None
    ) -> tuple[_Array, _Array, _Array]:
        """(p, lo, hi), each (n_new, K): the range of each probability over eta's Wald
        interval."""
    def predict_diff(
        self, x_a: _Array, x_b: _Array, level: float = 0.95
    ) -> tuple[_Array, _Array, _Array]: ...
    def serialize(self) -> bytes: ...
    @classmethod
    def deserialize(cls, bytes: bytes) -> FittedGam: ...
    def __reduce__(self) -> tuple[Any, tuple[bytes]]: ...

def fit(
    family_name: str,
    x: _Array,
    y: _Array,
    weights: _Array | None = None,
    k: int = 10,
    design: str = "cr",
    theta: float | None = None,
    nu: float | None = None,
    sigma2: float | None = None,
    tweedie_p: float | None = None,
    tweedie_phi: float | None = None,
    r: int | None = None,
    tau: float | None = None,
    elf_sigma: float | None = None,
    elf_lambda: float | None = None,
    *,
    n_threads: int | None = None,
    progress: Callable[[int, float, float], object] | None = None,
) -> FittedGam: ...
def fit_additive(
    family_name: str,
    x: _Array,
    y: _Array,
    terms: list[tuple[Any, ...]],
    weights: _Array | None = None,
    offset: _Array | None = None,
    *,
    n_threads: int | None = None,
    low_memory: bool | None = None,
    **family_parameters: Any,
) -> FittedGam: ...
def family_table() -> list[dict[str, Any]]: ...

# The native side of zelki.dask (private).
class _StreamedDesign:
    @property
    def p(self) -> int: ...
    def rows(self, x: _Array) -> npt.NDArray[np.float64]: ...
    def block_pass(
        self,
        family_name: str,
        x: _Array,
        y: _Array,
        weights: _Array | None,
        offset: _Array | None,
        request: dict[str, Any],
    ) -> dict[str, Any]: ...

class _SummaryDesign:
    def __init__(self, terms: list[tuple[Any, ...]], distinct: _Array | list[_Array]) -> None: ...
    @property
    def raw_width(self) -> int: ...
    def raw_sums_and_maxima(
        self, x: _Array
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]: ...
    def dependence_factor(
        self, x: _Array, column_sums: _Array, row_sum_maxima: _Array | None = None
    ) -> npt.NDArray[np.float64]: ...
    def design(
        self,
        column_sums: _Array,
        row_sum_maxima: _Array | None = None,
        dependence: _Array | None = None,
    ) -> _StreamedDesign: ...

def _add_pass_sums(a: dict[str, Any], b: dict[str, Any]) -> dict[str, Any]: ...
def _streamed_fit(
    family_name: str,
    design: _StreamedDesign,
    row_pass: Callable[[dict[str, Any]], dict[str, Any]],
) -> FittedGam: ...
