"""Model terms by name: smooths, tensor products, random effects, parametric terms and offsets.

Terms are plain descriptions of what to fit; they know nothing of data until a model is built.
They combine with ``+`` into a :class:`TermList`, the right-hand side of a model, and are what
formula strings are parsed into.
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any

# The bases of a smooth of one variable.
_UNIVARIATE_BASES = ("cr", "cr_stable", "cc", "tp", "re")
# The thin-plate basis is the only isotropic smooth of several variables.
_MULTIVARIATE_BASES = ("tp",)
_DEFAULT_K = 10
_DEFAULT_TENSOR_MARGIN_K = 5
_MAX_TP_VARIABLES = 3


def _check_name(name: object, what: str) -> str:
    if not isinstance(name, str) or not name:
        raise TypeError(f"{what} must be a non-empty column name (str), got {type(name).__name__}")
    return name


def _check_k(k: object, what: str) -> int:
    if isinstance(k, bool) or not isinstance(k, int):
        raise TypeError(f"{what}: k must be an int, got {type(k).__name__}")
    if k < 3:
        raise ValueError(f"{what}: k must be at least 3, got {k}")
    return k


class Term:
    """Base of every term: a label for tables and plots, the data columns it reads."""

    @property
    def label(self) -> str:
        raise NotImplementedError

    @property
    def variables(self) -> tuple[str, ...]:
        raise NotImplementedError

    def __add__(self, other: Term | TermList) -> TermList:
        return TermList([self]) + other

    def __radd__(self, other: object) -> TermList:
        # sum([s("a"), s("b")]) starts from 0.
        if other == 0:
            return TermList([self])
        return NotImplemented

    def __repr__(self) -> str:
        return self.label


@dataclass(frozen=True, repr=False)
class Smooth(Term):
    """A penalised smooth of one or more columns, optionally multiplied by a by-variable.

    ``bs`` is the basis: "cr" (cubic regression spline, the default for one variable),
    "cr_stable" (the same smooth, reparameterised for stability), "cc" (cyclic cubic spline, with
    an optional ``period=(lo, hi)``), "tp" (thin-plate regression spline of 1 to 3 variables, the
    default for several; isotropic, so scale its variables alike) or "re" (a random effect: one
    ridge-penalised coefficient per level of the column). With ``by`` naming a numeric column the
    smooth is the varying coefficient f(x)·z; naming a factor, one smooth per level, which needs
    the factor's own term in the model for the level means, as in ``s(t, by=site) + C(site)``.
    """

    terms_variables: tuple[str, ...]
    k: int | None = None
    bs: str = "cr"
    by: str | None = None
    period: tuple[float, float] | None = None

    @property
    def variables(self) -> tuple[str, ...]:
        return self.terms_variables + ((self.by,) if self.by is not None else ())

    @property
    def label(self) -> str:
        text = f"s({','.join(self.terms_variables)})"
        return text if self.by is None else f"{text}:{self.by}"


@dataclass(frozen=True, repr=False)
class TensorSmooth(Term):
    """A tensor-product smooth of two columns from cubic regression spline margins, one penalty
    per margin, so each direction has its own smoothness (scale-invariant, unlike "tp")."""

    terms_variables: tuple[str, ...]
    k: tuple[int, ...] = (_DEFAULT_TENSOR_MARGIN_K, _DEFAULT_TENSOR_MARGIN_K)

    @property
    def variables(self) -> tuple[str, ...]:
        return self.terms_variables

    @property
    def label(self) -> str:
        return f"te({','.join(self.terms_variables)})"


@dataclass(frozen=True, repr=False)
class Linear(Term):
    """A numeric column entering the linear predictor with one unpenalised coefficient."""

    name: str

    @property
    def variables(self) -> tuple[str, ...]:
        return (self.name,)

    @property
    def label(self) -> str:
        return self.name


@dataclass(frozen=True, repr=False)
class Factor(Term):
    """A categorical column by treatment contrasts: one unpenalised coefficient per level but the
    first."""

    name: str

    @property
    def variables(self) -> tuple[str, ...]:
        return (self.name,)

    @property
    def label(self) -> str:
        return f"C({self.name})"


@dataclass(frozen=True, repr=False)
class Parametric(Term):
    """Any parametric formula expression ("log(x)", "x1:x2", "I(x**2)"), expanded into
    unpenalised columns by formulaic."""

    expression: str
    required: tuple[str, ...] = field(default=())

    @property
    def variables(self) -> tuple[str, ...]:
        return self.required

    @property
    def label(self) -> str:
        return self.expression


@dataclass(frozen=True, repr=False)
class Offset(Term):
    """A known term added to the linear predictor, such as log(exposure), evaluated from the data
    like a parametric expression."""

    expression: str
    required: tuple[str, ...] = field(default=())

    @property
    def variables(self) -> tuple[str, ...]:
        return self.required or (self.expression,)

    @property
    def label(self) -> str:
        return f"offset({self.expression})"


class TermList:
    """The right-hand side of a model: terms in order, without duplicates."""

    def __init__(self, terms: list[Term] | tuple[Term, ...] = ()) -> None:
        self._terms: list[Term] = []
        for term in terms:
            if not isinstance(term, Term):
                raise TypeError(f"a model term was expected, got {type(term).__name__}")
            if term not in self._terms:
                self._terms.append(term)

    def __add__(self, other: Term | TermList) -> TermList:
        if isinstance(other, Term):
            return TermList([*self._terms, other])
        if isinstance(other, TermList):
            return TermList([*self._terms, *other._terms])
        return NotImplemented

    def __iter__(self) -> Iterator[Term]:
        return iter(self._terms)

    def __len__(self) -> int:
        return len(self._terms)

    def __getitem__(self, index: int) -> Term:
        return self._terms[index]

    def __eq__(self, other: object) -> bool:
        return isinstance(other, TermList) and self._terms == other._terms

    def __hash__(self) -> int:
        return hash(tuple(self._terms))

    def __repr__(self) -> str:
        return " + ".join(term.label for term in self._terms)


def s(
    *variables: str,
    k: int | None = None,
    bs: str | None = None,
    by: str | None = None,
    period: tuple[float, float] | None = None,
) -> Smooth:
    """A smooth of the named columns (see :class:`Smooth` for the bases and options).

    k is the basis dimension (default 10; ignored by "re"). The default basis is "cr" for one
    variable and "tp" for several.
    """
    if not variables:
        raise ValueError("s() needs at least one column name")
    names = tuple(_check_name(v, "s()") for v in variables)
    if len(set(names)) != len(names):
        raise ValueError(f"s(): a column is repeated in {names}")
    basis = bs if bs is not None else ("cr" if len(names) == 1 else "tp")
    label = f"s({','.join(names)})"
    if basis not in _UNIVARIATE_BASES:
        raise ValueError(
            f"{label}: unknown basis {basis!r}; expected one of {', '.join(_UNIVARIATE_BASES)}"
        )
    if len(names) > 1 and basis not in _MULTIVARIATE_BASES:
        raise ValueError(
            f"{label}: basis {basis!r} smooths one column; use bs='tp' or te() for several"
        )
    if len(names) > _MAX_TP_VARIABLES:
        raise ValueError(f"{label}: a thin-plate smooth takes at most {_MAX_TP_VARIABLES} columns")
    if k is not None:
        _check_k(k, label)
    if by is not None:
        _check_name(by, f"{label}: by")
        if by in names:
            raise ValueError(f"{label}: the by column {by!r} is also smoothed")
    if period is not None:
        if basis != "cc":
            raise ValueError(f"{label}: period applies to the cyclic basis bs='cc' only")
        lo, hi = (float(p) for p in period)
        if not lo < hi:
            raise ValueError(f"{label}: period must be (lo, hi) with lo < hi, got {period}")
        period = (lo, hi)
    return Smooth(names, k, basis, by, period)


def te(*variables: str, k: int | tuple[int, ...] | None = None, bs: str = "cr") -> TensorSmooth:
    """A tensor-product smooth of two columns with cubic regression spline margins; k is one
    margin dimension for both or a tuple (default (5, 5))."""
    names = tuple(_check_name(v, "te()") for v in variables)
    label = f"te({','.join(names)})"
    if len(names) != 2:
        raise ValueError(f"{label}: tensor products take exactly 2 columns, got {len(names)}")
    if len(set(names)) != len(names):
        raise ValueError(f"{label}: a column is repeated")
    if bs != "cr":
        raise ValueError(f"{label}: tensor margins are cubic regression splines (bs='cr')")
    if k is None:
        ks = (_DEFAULT_TENSOR_MARGIN_K,) * len(names)
    elif isinstance(k, tuple | list):
        ks = tuple(k)
        if len(ks) != len(names):
            raise ValueError(f"{label}: k needs one dimension per margin, got {k}")
    else:
        ks = (k,) * len(names)
    return TensorSmooth(names, tuple(_check_k(v, label) for v in ks))


def l(name: str) -> Linear:  # noqa: E743 -- the short name users of pyGAM know
    """A numeric column as one unpenalised coefficient."""
    return Linear(_check_name(name, "l()"))


def f(name: str) -> Factor:
    """A categorical column as treatment-contrast dummies."""
    return Factor(_check_name(name, "f()"))


def offset(expression: str) -> Offset:
    """A known term of the linear predictor: a column name or an expression such as
    "log(exposure)"."""
    return Offset(_check_name(expression, "offset()"))


def as_term_list(terms: Any) -> TermList:
    """A TermList from one term, a TermList or a sequence of terms."""
    if isinstance(terms, TermList):
        return terms
    if isinstance(terms, Term):
        return TermList([terms])
    if isinstance(terms, (list, tuple)):
        return TermList(list(terms))
    raise TypeError(f"expected model terms or a formula string, got {type(terms).__name__}")
