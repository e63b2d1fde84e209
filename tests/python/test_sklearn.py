"""The scikit-learn estimators: the library's own estimator checks, parameters, clones,
pipelines and cross-validation, and agreement with gam()."""

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_allclose, assert_array_equal
from sklearn.base import clone
from sklearn.model_selection import cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

import zelki
from zelki.sklearn import GAMClassifier, GAMRegressor


def _core_fits_linear_terms():
    x = np.column_stack([np.linspace(0, 1, 30), np.tile([0.0, 1.0], 15)])
    try:
        zelki.fit_additive("gaussian", x, np.sin(3 * x[:, 0]), [(0, "cr", 5), (1, "linear")])
    except ValueError:
        return False
    return True


def expected_failures(estimator):
    failures = {
        # Weights are precision weights, as in mgcv: REML's residual degrees of freedom count
        # rows, so a weight of 2 and a repeated row give different smoothing parameters.
        "check_sample_weight_equivalence_on_dense_data": "precision weights are not frequency weights under REML",
    }
    if not _core_fits_linear_terms():
        # Binary columns enter linearly, which the core's additive fits do not yet take.
        failures["check_sample_weights_shape"] = "binary columns need linear terms"
        failures["check_sample_weights_not_overwritten"] = "binary columns need linear terms"
    return failures


# The checks fit tiny random data sets on which the smoothing-parameter iteration may stop
# early; the warning is the intended behaviour there, not a failure of the check.
@pytest.mark.filterwarnings("ignore::zelki.ConvergenceWarning")
@parametrize_with_checks(
    [GAMRegressor(), GAMClassifier()], expected_failed_checks=expected_failures
)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(21)
    n = 300
    x = rng.uniform(0, 1, (n, 3))
    eta = np.sin(2 * np.pi * x[:, 0]) + x[:, 1] ** 2
    return pd.DataFrame(
        {
            "a": x[:, 0],
            "b": x[:, 1],
            "c": x[:, 2],
            "y": eta + rng.normal(0, 0.3, n),
            "label": np.where(rng.uniform(size=n) < 1 / (1 + np.exp(-2 * eta)), "yes", "no"),
        }
    )


def test_regressor_is_gam_over_named_columns(frame):
    est = GAMRegressor("s(a) + s(b, k=6)").fit(frame[["a", "b", "c"]], frame["y"])
    direct = zelki.gam("y ~ s(a) + s(b, k=6)", frame)
    assert_array_equal(est.predict(frame), direct.predict(frame, type="response"))
    assert list(est.feature_names_in_) == ["a", "b", "c"]
    # Arrays: columns are x0, x1, … and every one gets a smooth by default.
    arr = GAMRegressor().fit(frame[["a", "b"]].to_numpy(), frame["y"].to_numpy())
    assert arr.model_.labels == ["s(x0)", "s(x1)"]


def test_parameters_clone_and_pipeline(frame):
    est = GAMRegressor("s(a)", family="gaussian")
    assert est.get_params() == {
        "formula": "s(a)", "family": "gaussian", "family_parameters": None, "n_threads": None
    }
    est.set_params(formula="s(a) + s(b)")
    twin = clone(est)
    assert twin.get_params() == est.get_params() and not hasattr(twin, "model_")
    pipe = make_pipeline(StandardScaler(), GAMRegressor("s(x0) + s(x1)"))
    pipe.fit(frame[["a", "b"]].to_numpy(), frame["y"].to_numpy())
    # Standardising the covariates is an affine change of each axis, which a cubic spline with
    # knots at quantiles follows: the same fitted values up to the fits' tolerance.
    plain = GAMRegressor("s(x0) + s(x1)").fit(frame[["a", "b"]].to_numpy(), frame["y"])
    assert_allclose(
        pipe.predict(frame[["a", "b"]].to_numpy()),
        plain.predict(frame[["a", "b"]].to_numpy()),
        rtol=1e-5,
        atol=1e-6,
    )


def test_cross_validation_of_both_estimators(frame):
    scores = cross_val_score(GAMRegressor("s(a) + s(b)"), frame[["a", "b"]], frame["y"], cv=3)
    # The simulated signal explains most of the variance (noise sd 0.3 against signal sd ~0.75).
    assert np.all(scores > 0.7)
    accuracy = cross_val_score(
        GAMClassifier("s(a) + s(b)"), frame[["a", "b"]], frame["label"], cv=3
    )
    assert np.all(accuracy > 0.6)


def test_classifier_probabilities_follow_the_classes(frame):
    est = GAMClassifier("s(a) + s(b)").fit(frame[["a", "b"]], frame["label"])
    assert list(est.classes_) == ["no", "yes"]
    proba = est.predict_proba(frame)
    direct = zelki.gam("label ~ s(a) + s(b)", frame, family="binomial")
    assert_allclose(proba, direct.predict_proba(frame), rtol=1e-12)
    assert_array_equal(est.predict(frame), np.where(proba[:, 1] > 0.5, "yes", "no"))
