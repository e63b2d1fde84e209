"""scikit-learn estimators over gam(): GAMRegressor and GAMClassifier.

X may be a DataFrame, whose column names the formula uses, or any 2-D array-like, whose columns
are then named x0, x1, … . Without a formula every numeric column gets a smooth s(xj) (k capped
by its number of distinct values; a column of fewer than 3 values enters linearly) and every
categorical column enters by treatment contrasts.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.utils.validation import check_is_fitted, validate_data

from zelki.gam import GAM, gam
from zelki.data import is_factor
from zelki.terms import Term, TermList, as_term_list, f, l, s

# A cubic regression spline needs at least this many distinct values (and coefficients).
_MIN_DISTINCT_FOR_SMOOTH = 3
_DEFAULT_K = 10
_RESPONSE = "_response"


def _frame(estimator: BaseEstimator, X: Any, reset: bool) -> tuple[dict[str, np.ndarray], int]:
    """Columns by name: a DataFrame's own, or x0, x1, … for arrays (checked as scikit-learn
    checks them: finite, 2-D, dense, the same features at fit and predict)."""
    if hasattr(X, "columns") and hasattr(X, "iloc"):
        names = [str(c) for c in X.columns]
        if reset:
            estimator.feature_names_in_ = np.asarray(names, dtype=object)
            estimator.n_features_in_ = len(names)
        else:
            missing = [n for n in estimator.feature_names_in_ if n not in names]
            if missing:
                raise ValueError(f"X lacks the columns {missing} seen in fit")
        return {n: X[c].to_numpy() for n, c in zip(names, X.columns)}, len(X)
    array = validate_data(
        estimator, X, reset=reset, dtype=np.float64, ensure_min_samples=2 if reset else 1
    )
    return {f"x{j}": array[:, j] for j in range(array.shape[1])}, array.shape[0]


def _weights(sample_weight: Any, n: int) -> np.ndarray | None:
    if sample_weight is None:
        return None
    from sklearn.utils.validation import _check_sample_weight

    w = _check_sample_weight(sample_weight, np.empty((n, 0)), dtype=np.float64)
    if not np.any(w > 0):
        raise ValueError("sample weights are all zero: nothing to fit")
    return w


def _terms(formula: str | Term | TermList | None, columns: dict[str, np.ndarray]) -> str | TermList:
    """The model's right-hand side: the given formula or terms, or a smooth per column."""
    if formula is None:
        terms: list[Term] = []
        for name, values in columns.items():
            if is_factor(values):
                terms.append(f(name))
                continue
            distinct = len(np.unique(values))
            # Too few values for a spline: the column enters linearly.
            terms.append(
                s(name, k=min(_DEFAULT_K, distinct))
                if distinct >= _MIN_DISTINCT_FOR_SMOOTH
                else l(name)
            )
        return TermList(terms)
    if isinstance(formula, str):
        rhs = formula.split("~", 1)[1] if "~" in formula else formula
        return f"{_RESPONSE} ~ {rhs}"
    return as_term_list(formula)


class _GAMEstimator(BaseEstimator):
    _family: str

    def _fit(
        self,
        X: Any,
        y: Any,
        sample_weight: Any,
        family: str,
        family_parameters: dict[str, float] | None = None,
    ) -> _GAMEstimator:
        from sklearn.utils.validation import column_or_1d

        if y is None:
            raise ValueError(
                f"{type(self).__name__} requires y to be passed, but the target y is None"
            )
        columns, n = _frame(self, X, reset=True)
        formula = _terms(self.formula, columns)
        response = column_or_1d(np.asarray(y, dtype=np.float64), warn=True)
        if response.size != n:
            raise ValueError(f"y has {response.size} values for {n} rows of X")
        if not np.all(np.isfinite(response)):
            raise ValueError("Input y contains NaN or infinity")
        data = {**columns, _RESPONSE: response}
        w = _weights(sample_weight, n)
        if family_parameters is None:
            family_parameters = self.family_parameters
        extra = dict(family_parameters or {})
        extra["n_threads"] = self.n_threads
        if isinstance(formula, str):
            self.model_: GAM = gam(formula, data, family=family, weights=w, **extra)
        else:
            self.model_ = gam(formula, data, family=family, weights=w, response=_RESPONSE, **extra)
        return self

    def _link(self, X: Any, type: str) -> np.ndarray:  # noqa: A002
        check_is_fitted(self, "model_")
        columns, _ = _frame(self, X, reset=False)
        return self.model_.predict(columns, type=type)


class GAMRegressor(RegressorMixin, _GAMEstimator):
    """A GAM as a scikit-learn regressor; predict gives the mean μ.

    formula: a right-hand side ("s(x0) + te(x1, x2)", "y ~ …" also accepted, the response then
    being the y passed to fit), terms built with zelki.s/te/…, or None for s() of every column.
    family: any family name of zelki.gam; family_parameters: a dict of its parameters;
    n_threads: the threads of a fit (None: every core).
    """

    def __init__(
        self,
        formula: str | Term | TermList | None = None,
        family: str = "gaussian",
        family_parameters: dict[str, float] | None = None,
        n_threads: int | None = None,
    ) -> None:
        self.formula = formula
        self.family = family
        self.family_parameters = family_parameters
        self.n_threads = n_threads

    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> GAMRegressor:
        self._fit(X, y, sample_weight, self.family)
        return self

    def predict(self, X: Any) -> np.ndarray:
        return self._link(X, "response")


class GAMClassifier(ClassifierMixin, _GAMEstimator):
    """A GAM as a scikit-learn classifier; predict_proba gives one column per entry of
    classes_. Two classes make one binomial model. More classes make one binomial model per
    class against the rest (its probabilities normalised to sum to one), in ``models_``, or,
    with ``ordered=True``, one ordered-categorical model of the classes in their sorted order
    (family "ocat" with r = the number of classes), whose probabilities are its own."""

    def __init__(
        self,
        formula: str | Term | TermList | None = None,
        family_parameters: dict[str, float] | None = None,
        ordered: bool = False,
        n_threads: int | None = None,
    ) -> None:
        self.formula = formula
        self.family_parameters = family_parameters
        self.ordered = ordered
        self.n_threads = n_threads

    def fit(self, X: Any, y: Any, sample_weight: Any = None) -> GAMClassifier:
        from sklearn.utils.multiclass import check_classification_targets
        from sklearn.utils.validation import column_or_1d

        if y is None:
            raise ValueError("GAMClassifier requires y to be passed, but the target y is None")
        labels = column_or_1d(y, warn=True)
        if labels.dtype.kind in "fc" and not np.all(np.isfinite(labels)):
            raise ValueError("Input y contains NaN or infinity")
        check_classification_targets(labels)
        self.classes_, encoded = np.unique(labels, return_inverse=True)
        w = _weights(sample_weight, len(labels))
        present = encoded if w is None else encoded[w > 0]
        if len(np.unique(present)) < 2:
            raise ValueError(
                "GAMClassifier needs samples of at least two classes (with "
                f"positive weight); got {len(np.unique(present))} class"
            )
        if self.ordered and len(self.classes_) > 2:
            # The classes in sorted order are the categories 1 … K.
            parameters = {**(self.family_parameters or {}), "r": len(self.classes_)}
            self._fit(X, encoded + 1.0, sample_weight, "ocat", parameters)
            self.models_ = [self.model_]
            return self
        targets = (
            [encoded == 1]
            if len(self.classes_) == 2
            else [encoded == c for c in range(len(self.classes_))]
        )
        models = []
        for target in targets:
            self._fit(X, target.astype(np.float64), sample_weight, "binomial")
            models.append(self.model_)
        self.models_ = models
        return self

    def predict_proba(self, X: Any) -> np.ndarray:
        check_is_fitted(self, "models_")
        columns, _ = _frame(self, X, reset=False)
        if len(self.models_) == 1:
            return self.models_[0].predict_proba(columns)
        p = np.column_stack([m.predict(columns, type="response") for m in self.models_])
        return p / p.sum(axis=1, keepdims=True)

    def decision_function(self, X: Any) -> np.ndarray:
        """η of the binomial or ordered-categorical model, or of each one-against-rest model."""
        check_is_fitted(self, "models_")
        columns, _ = _frame(self, X, reset=False)
        eta = np.column_stack([m.predict(columns, type="link") for m in self.models_])
        return eta[:, 0] if eta.shape[1] == 1 else eta

    def predict(self, X: Any) -> np.ndarray:
        proba = self.predict_proba(X)
        return self.classes_[np.argmax(proba, axis=1)]
