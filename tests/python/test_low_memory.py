"""fit_additive reading its rows a block at a time from the caller's arrays (low_memory): the
same fit as the in-memory one for every array layout, the same messages for bad data, and clear
refusals for models it does not take."""

import numpy as np
import pytest
from numpy.testing import assert_allclose

import zelki

# s(x0) nested in te(x0, x3), as in the benchmark's additive model, with parametric terms.
TERMS = [(0, "cr"), (1, "cr", 8), ((0, 3), "te", (5, 5)), (2, "linear"), (4, "factor")]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(21)
    n = 6000
    x = rng.uniform(0.0, 1.0, (n, 5))
    x[:, 4] = rng.integers(0, 3, n)
    eta = np.sin(2 * np.pi * x[:, 0]) + x[:, 1] ** 2 + x[:, 0] * x[:, 3] + 0.3 * x[:, 2] + 0.2 * x[:, 4] - 0.5
    responses = {
        "gaussian": eta + rng.normal(0.0, 0.3, n),
        "binomial": (rng.uniform(size=n) < 1 / (1 + np.exp(-eta))).astype(float),
        "poisson": rng.poisson(np.exp(eta)).astype(float),
        "gamma": rng.gamma(4.0, np.exp(eta) / 4.0),
    }
    weights = rng.uniform(0.5, 2.0, n)
    offset = 0.1 * np.cos(np.arange(n))
    return x, responses, weights, offset


LAYOUTS = {
    "c_order": lambda x: x,
    "fortran_order": np.asfortranarray,
    # A column-reversed view: strides whole but not those of either order.
    "strided_view": lambda x: np.ascontiguousarray(x[:, ::-1])[:, ::-1],
}


@pytest.mark.parametrize(
    "family, layout, weighted",
    [
        ("gaussian", "c_order", False),
        ("gaussian", "strided_view", True),
        ("binomial", "fortran_order", False),
        ("poisson", "c_order", True),
        ("gamma", "strided_view", False),
    ],
)
def test_row_blocks_reach_the_in_memory_fit(data, family, layout, weighted):
    x, responses, weights, offset = data
    y = responses[family]
    extra = {"weights": weights, "offset": offset} if weighted else {}
    dense = zelki.fit_additive(family, x, y, TERMS, low_memory=False, **extra)
    blocked = zelki.fit_additive(family, LAYOUTS[layout](x), y, TERMS, low_memory=True, **extra)
    eta = dense.predict(x)
    assert np.abs(blocked.predict(x) - eta).max() <= 1e-8 * np.ptp(eta)
    # The criterion is flat in ρ at its optimum, and the two searches stop within the outer
    # tolerance of each other: η agrees closely, the edf and the covariance less so.
    assert blocked.edf_total == pytest.approx(dense.edf_total, abs=1e-4)
    assert_allclose(blocked.vcov(), dense.vcov(), rtol=0, atol=1e-4 * np.abs(dense.vcov()).max())
    assert blocked.converged == dense.converged
    # The record is the in-memory fit's: it saves and loads the same way.
    again = zelki.FittedGam.deserialize(blocked.serialize())
    assert_allclose(again.predict(x), blocked.predict(x), rtol=0, atol=1e-12)


def test_a_non_contiguous_response_is_read_through_a_copy(data):
    x, responses, _, _ = data
    y = np.repeat(responses["gaussian"], 2)[::2]
    dense = zelki.fit_additive("gaussian", x, responses["gaussian"], TERMS)
    blocked = zelki.fit_additive("gaussian", x, y, TERMS, low_memory=True)
    assert_allclose(blocked.predict(x), dense.predict(x), rtol=0, atol=1e-8 * np.ptp(dense.predict(x)))


@pytest.mark.parametrize(
    "make",
    [
        lambda x, y: (np.where(np.arange(len(x))[:, None] == 7, np.nan, x), y, {}),
        lambda x, y: (x, np.where(np.arange(len(y)) == 3, -1.0, y), {}),
        lambda x, y: (x, y, {"weights": np.full(len(y), -1.0)}),
        lambda x, y: (x, y[:-1], {}),
        lambda x, y: (x, y, {"offset": np.zeros(3)}),
    ],
    ids=["nan_covariate", "negative_count", "negative_weights", "short_y", "short_offset"],
)
def test_bad_data_gets_the_in_memory_message(data, make):
    x, responses, _, _ = data
    bad_x, bad_y, extra = make(x, responses["poisson"])
    with pytest.raises(ValueError) as dense:
        zelki.fit_additive("poisson", bad_x, bad_y, TERMS, low_memory=False, **extra)
    with pytest.raises(ValueError) as blocked:
        zelki.fit_additive("poisson", bad_x, bad_y, TERMS, low_memory=True, **extra)
    assert str(blocked.value) == str(dense.value)


@pytest.mark.parametrize(
    "family, terms, kwargs",
    [
        ("negbin", TERMS, {}),
        ("ocat", TERMS, {"r": 3}),
        ("gaussian", [(0, "cc")], {}),
        ("gaussian", [(0, "cr", 10, {"by": 1})], {}),
        ("gaussian", [((0, 1), "tp", 10)], {}),
    ],
)
def test_low_memory_refuses_what_it_cannot_read_by_blocks(data, family, terms, kwargs):
    x, responses, _, _ = data
    y = np.clip(np.round(responses["poisson"]), 0, 2) if family == "ocat" else responses["poisson"]
    with pytest.raises(ValueError, match="low_memory=True"):
        zelki.fit_additive(family, x, y + (1 if family == "ocat" else 0), terms, low_memory=True, **kwargs)
    # Left to choose, the same models fit in memory.
    assert zelki.fit_additive(family, x, y + (1 if family == "ocat" else 0), terms, **kwargs).edf_total > 0


@pytest.mark.parametrize("value", [1, "yes", 0.0])
def test_low_memory_takes_only_booleans_or_none(data, value):
    x, responses, _, _ = data
    with pytest.raises(ValueError, match="low_memory must be True, False or None"):
        zelki.fit_additive("gaussian", x, responses["gaussian"], TERMS, low_memory=value)


def test_the_formula_layer_passes_low_memory_on(data):
    pd = pytest.importorskip("pandas")
    x, responses, _, _ = data
    frame = pd.DataFrame({"a": x[:, 0], "b": x[:, 3], "c": x[:, 2], "y": responses["poisson"]})
    formula = "y ~ c + s(a) + te(a, b, k=5)"
    dense = zelki.gam(formula, frame, family="poisson", low_memory=False)
    blocked = zelki.gam(formula, frame, family="poisson", low_memory=True)
    assert_allclose(blocked.predict(frame), dense.predict(frame), rtol=1e-8)
    with pytest.raises(ValueError, match="low_memory=True"):
        zelki.gam("y ~ s(a, bs='cc')", frame, family="poisson", low_memory=True)


def test_row_blocks_do_not_depend_on_the_units_of_x(data):
    # Knots and penalties of the row-block design work in each column's unit coordinate: columns
    # in tiny and huge units fit as the same columns in ordinary units. (The penalty taken in the
    # covariate's units used to overflow at 1e-120 and fail the eigendecomposition.)
    x, responses, _, _ = data
    terms = TERMS[:3]
    units = np.array([1e-120, 1e150, 1.0, 3.0, 1.0])
    a = zelki.fit_additive("gaussian", x, responses["gaussian"], terms, low_memory=True)
    b = zelki.fit_additive("gaussian", x * units, responses["gaussian"], terms, low_memory=True)
    assert_allclose(b.predict(x * units), a.predict(x), rtol=1e-6, atol=1e-6)
    assert_allclose(b.edf_total, a.edf_total, rtol=1e-5)
