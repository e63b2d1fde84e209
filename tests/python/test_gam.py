"""gam() over tables of named columns: agreement with the core entry it drives, the kinds of
data it reads, missing values, predictions by column name and saving."""

import importlib
import pickle

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_allclose, assert_array_equal

import zelki

FORMULA = "y ~ s(x0) + s(x1, k=8) + te(x0, x2) + s(g, bs='re')"


def make_frame(n=300, seed=11):
    rng = np.random.default_rng(seed)
    x0, x1, x2 = rng.uniform(0, 1, (3, n))
    g = rng.choice(["a", "b", "c", "d"], n)
    shift = pd.Series(g).map({"a": -0.3, "b": 0.0, "c": 0.2, "d": 0.4}).to_numpy()
    eta = np.sin(2 * np.pi * x0) + (x1 - 0.5) ** 2 + x0 * x2 + shift
    return pd.DataFrame(
        {
            "x0": x0,
            "x1": x1,
            "x2": x2,
            "g": g,
            "y": eta + rng.normal(0, 0.3, n),
            "count": rng.poisson(np.exp(0.5 + 0.5 * eta)),
        }
    )


@pytest.fixture(scope="module")
def frame():
    return make_frame()


@pytest.fixture(scope="module")
def model(frame):
    return zelki.gam(FORMULA, frame)


@pytest.mark.parametrize("family, response", [("gaussian", "y"), ("poisson", "count")])
def test_formula_fit_equals_the_core_entry_bit_for_bit(frame, family, response):
    m = zelki.gam(FORMULA.replace("y ~", f"{response} ~"), frame, family=family)
    codes = pd.Categorical(frame["g"]).codes.astype(float)
    x = np.column_stack([frame.x0, frame.x1, frame.x2, codes])
    direct = zelki.fit_additive(
        family,
        x,
        frame[response].to_numpy(float),
        [(0, "cr", 10), (1, "cr", 8), ((0, 2), "te", (5, 5)), (3, "re")],
    )
    assert_array_equal(m.native.beta, direct.beta)
    assert_array_equal(m.native.rho, direct.rho)
    assert_array_equal(m.predict(frame), direct.predict(x))
    assert m.labels == ["s(x0)", "s(x1)", "te(x0,x2)", "s(g)"]


def test_terms_built_by_hand_fit_like_the_formula(frame, model):
    terms = zelki.s("x0") + zelki.s("x1", k=8) + zelki.te("x0", "x2") + zelki.s("g", bs="re")
    by_hand = zelki.gam(terms, frame, response="y")
    assert_array_equal(by_hand.native.beta, model.native.beta)


def _as_dict(frame):
    return {name: frame[name].to_numpy() for name in frame.columns}


def _as_records(frame):
    return frame.to_records(index=False)


def _with_narrow_dtypes(frame):
    # float32 and integer columns; the float32 rounding changes the data, so compare loosely.
    out = frame.copy()
    out["x1"] = out["x1"].astype(np.float32)
    out["x2"] = np.round(out["x2"] * 1000).astype(np.int32)
    return out


def _as_lists(frame):
    return {name: frame[name].tolist() for name in frame.columns}


@pytest.mark.parametrize(
    "convert", [_as_dict, _as_records, _as_lists, lambda f: f[f.columns[::-1]]]
)
def test_any_table_with_named_columns_gives_the_same_fit(frame, model, convert):
    other = zelki.gam(FORMULA, convert(frame))
    assert_array_equal(other.native.beta, model.native.beta)
    # Predictions read columns by name, whatever their order or container.
    assert_array_equal(model.predict(convert(frame)), model.predict(frame))


def test_narrow_numeric_dtypes_are_read_as_float64(frame):
    narrow = _with_narrow_dtypes(frame)
    m = zelki.gam(FORMULA, narrow)
    wide = narrow.astype({"x1": np.float64, "x2": np.float64})
    assert_array_equal(m.native.beta, zelki.gam(FORMULA, wide).native.beta)


def test_nullable_pandas_columns_are_numbers_with_missing_values(frame):
    nullable = frame.assign(
        x1=frame["x1"].astype("Float64"), x2=(frame["x2"] * 1000).round().astype("Int64")
    )
    fitted = zelki.gam(FORMULA, nullable)
    plain = zelki.gam(FORMULA, nullable.astype({"x1": float, "x2": float}))
    assert_array_equal(fitted.native.beta, plain.native.beta)
    nullable.loc[4, "x2"] = pd.NA
    with pytest.raises(ValueError, match=r"column 'x2' has a missing value at row 4"):
        zelki.gam(FORMULA, nullable)


def test_categorical_object_and_bool_columns_are_factors(frame):
    flags = frame.assign(g=frame["g"] > "b", h=pd.Categorical(frame["g"]))
    m = zelki.gam("y ~ s(x0) + s(g, bs='re') + s(h, bs='re')", flags)
    assert m.layout.levels["g"] == [False, True]
    assert m.layout.levels["h"] == ["a", "b", "c", "d"]


def test_missing_values_raise_naming_column_and_row_or_are_dropped(frame, model):
    holed = frame.copy()
    holed.index = [f"r{i}" for i in range(len(frame))]
    holed.loc["r7", "x1"] = np.nan
    holed.loc["r9", "g"] = None
    with pytest.raises(ValueError, match=r"column 'x1' has a missing value at row 'r7'"):
        zelki.gam(FORMULA, holed)
    dropped = zelki.gam(FORMULA, holed, na_action="drop")
    assert list(dropped.dropped_rows) == ["r7", "r9"]
    assert dropped.n == len(frame) - 2
    kept = zelki.gam(FORMULA, frame.drop(index=[7, 9]))
    assert_array_equal(dropped.native.beta, kept.native.beta)
    with pytest.raises(ValueError, match=r"column 'x1' has a missing value at row 'r7'"):
        model.predict(holed)


@pytest.mark.parametrize(
    "change, match",
    [
        (lambda f: f.drop(columns="x2"), r"column 'x2' needed by the model is not in the data"),
        (lambda f: f.assign(g="z"), r"column 'g' has level 'z' at row 0, not seen"),
        (lambda f: f.assign(x0=f["g"]), r"column 'x0' is categorical"),
    ],
)
def test_prediction_data_is_checked_by_name(frame, model, change, match):
    with pytest.raises(ValueError, match=match):
        model.predict(change(frame.head(5)))


def test_intervals_and_contrasts_come_as_frames(frame, model):
    rows = frame.head(4)
    ci = model.predict_ci(rows, level=0.9, type="link")
    assert list(ci.columns) == ["fit", "lower", "upper"]
    assert_allclose(ci["fit"], model.predict(rows), rtol=1e-12)
    assert np.all(ci["lower"] < ci["fit"]) and np.all(ci["fit"] < ci["upper"])
    diff = model.predict_diff(rows, rows.head(1))
    assert_allclose(diff["diff"], model.predict(rows) - model.predict(rows.head(1))[0], atol=1e-12)


def test_pickle_and_file_keep_names_and_predictions(frame, model, tmp_path):
    path = tmp_path / "model.zelki"
    model.save(path)
    for again in (pickle.loads(pickle.dumps(model)), zelki.load(path)):
        assert again.labels == model.labels
        assert again.coefficient_names == model.coefficient_names
        assert again.layout.levels == model.layout.levels
        assert_array_equal(again.predict(frame), model.predict(frame))
        assert_array_equal(again.predict_ci(frame)["upper"], model.predict_ci(frame)["upper"])


def test_binomial_factor_response_and_class_probabilities(frame):
    labelled = frame.assign(high=np.where(frame["y"] > frame["y"].median(), "high", "low"))
    m = zelki.gam("high ~ s(x0) + s(x1)", labelled, family="binomial")
    assert m.classes == ["high", "low"]
    proba = m.predict_proba(labelled)
    assert proba.shape == (len(frame), 2)
    assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-15)
    assert_allclose(proba[:, 1], m.predict(labelled, type="response"), rtol=1e-15)
    # "low" is the second level: its probability falls as y's smooth in x0 rises.
    assert np.corrcoef(proba[:, 1], np.sin(2 * np.pi * labelled["x0"]))[0, 1] < -0.5


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"family": "gausian"}, ValueError, "unknown family 'gausian'"),
        ({"na_action": "omit"}, ValueError, "na_action"),
        ({"weights": np.ones(3)}, ValueError, "weights has 3 values for 300 rows"),
    ],
)
def test_bad_arguments_give_short_messages(frame, kwargs, error, match):
    with pytest.raises(error, match=match) as info:
        zelki.gam(FORMULA, frame, **kwargs)
    # The message names the problem, not the data.
    assert len(str(info.value)) < 300


def test_misspelt_keyword_does_not_print_the_data(frame):
    with pytest.raises(TypeError) as info:
        zelki.gam(FORMULA, frame, weight=np.ones(len(frame)))
    assert len(str(info.value)) < 300


class _RecordingCore:
    """Stands in for the core's fit_additive: records the call, fits without the keywords the
    installed core may not take yet, and can report the fit as not converged."""

    def __init__(self, converged=True):
        self.calls = []
        self.converged = converged

    def __call__(self, family, x, y, terms, weights=None, **kwargs):
        self.calls.append(dict(kwargs, terms=terms, x=x))
        record = _real_fit_additive(family, x, y, terms, weights)
        if self.converged:
            return record
        return type(
            "NotConverged",
            (),
            {
                "__getattr__": lambda _, name: getattr(record, name),
                "converged": False,
                "n_iters": 200,
            },
        )()


_real_fit_additive = zelki._zelki_native.fit_additive
_gam_module = importlib.import_module("zelki.gam")


def test_offsets_reach_the_core_as_one_vector(frame, monkeypatch):
    core = _RecordingCore()
    monkeypatch.setattr(_gam_module._zelki_native, "fit_additive", core)
    exposure = frame.assign(exposure=np.linspace(1.0, 3.0, len(frame)))
    extra = np.full(len(frame), 0.5)
    zelki.gam(
        "count ~ s(x0) + offset(log(exposure))", exposure, family="poisson", offset=extra, theta=2.0
    )
    (call,) = core.calls
    assert_allclose(call["offset"], np.log(exposure["exposure"]) + 0.5, rtol=1e-15)
    assert call["theta"] == 2.0
    assert call["terms"] == [(0, "cr", 10)]


def test_a_fit_that_did_not_converge_warns_and_is_returned(frame, monkeypatch):
    monkeypatch.setattr(_gam_module._zelki_native, "fit_additive", _RecordingCore(converged=False))
    with pytest.warns(zelki.ConvergenceWarning, match="after 200 iterations"):
        model = zelki.gam("y ~ s(x0)", frame)
    assert model.predict(frame.head(3)).shape == (3,)


def test_a_term_the_core_refuses_is_named_as_in_the_model(frame, monkeypatch):
    def refuse(family, x, y, terms, weights=None, **kwargs):
        raise ValueError("fit_additive: term 1 basis must be 'cr'; got linear")

    monkeypatch.setattr(_gam_module._zelki_native, "fit_additive", refuse)
    with pytest.raises(ValueError, match=r"got linear \(model term s\(x1\)\)"):
        zelki.gam("y ~ s(x0) + s(x1)", frame)
