"""zelki: fast, exact generalised additive models with a C++ core.

The native entries ``fit``, ``fit_additive`` and ``FittedGam`` take NumPy arrays; ``gam`` takes a
formula (or terms built with ``s``, ``te``, ``l``, ``f``, ``offset``) over a table of named columns
and returns a :class:`GAM` that keeps the names.
"""

from zelki._zelki_native import FittedGam, family_table, fit, fit_additive
from zelki.gam import GAM, ConvergenceWarning, gam
from zelki.terms import (
    Factor,
    Linear,
    Offset,
    Parametric,
    Smooth,
    TensorSmooth,
    TermList,
    f,
    l,
    offset,
    s,
    te,
)


def load(path: str) -> GAM:
    """Read a model written by ``GAM.save``."""
    return GAM.load(path)


__all__ = [
    "GAM",
    "ConvergenceWarning",
    "Factor",
    "FittedGam",
    "Linear",
    "Offset",
    "Parametric",
    "Smooth",
    "TensorSmooth",
    "TermList",
    "f",
    "family_table",
    "fit",
    "fit_additive",
    "gam",
    "l",
    "load",
    "offset",
    "s",
    "te",
]
