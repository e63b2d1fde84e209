"""The fitted family and its parameters: what each family reports against what its fit used,
their survival through saving, old frames without them, refusal of damaged ones, and the category
probabilities of ordered-categorical and binomial models against the cumulative logistic model
written out in NumPy and against mgcv."""

import json
import pickle
import struct
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_allclose

import zelki
from zelki.sklearn import GAMClassifier

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
DATA_DIR = Path(__file__).parent / "data"
HEADER = 17
CHECKSUM = 4
N = 300


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(17)
    t = rng.uniform(0.0, 1.0, N)
    f = np.sin(2.0 * np.pi * t)
    mu = np.exp(1.0 + f)
    latent = 1.5 * f + rng.logistic(size=N)
    responses = {
        "gaussian": f + rng.normal(0.0, 0.3, N),
        "binomial": (rng.uniform(size=N) < 1.0 / (1.0 + np.exp(-2.0 * f))).astype(float),
        "count": rng.negative_binomial(3.0, 3.0 / (3.0 + mu)).astype(float),
        "positive": rng.gamma(2.0, mu / 2.0),
        "tweedie": np.where(rng.uniform(size=N) < 0.3, 0.0, rng.gamma(2.0, mu / 2.0)),
        "heavy": f + 0.3 * rng.standard_t(4.0, N),
        "ordered": 1.0 + np.searchsorted([-1.0, 0.5, 2.0], latent).astype(float),
    }
    return t[:, None], responses


def _positive_finite(v):
    return np.isfinite(v) and v > 0.0


# (name given to fit, response, keywords, the stored name, a check of the parameters against the
# fit's other outputs). `scale` keeps its per-family meaning, so each shape parameter that it
# has always held must be the same number.
FAMILIES = [
    ("gaussian", "gaussian", {}, "gaussian", lambda p, m: p == {}),
    ("bernoulli", "binomial", {}, "binomial", lambda p, m: p == {}),
    ("quasibinomial", "binomial", {}, "quasibinomial", lambda p, m: p == {}),
    ("poisson", "count", {}, "poisson", lambda p, m: p == {}),
    ("quasipoisson", "count", {}, "quasipoisson", lambda p, m: p == {}),
    ("gamma", "positive", {}, "gamma", lambda p, m: p == {}),
    ("inverse_gaussian", "positive", {}, "inverse_gaussian", lambda p, m: p == {}),
    ("nb", "count", {}, "negbin",
     lambda p, m: p.keys() == {"theta"} and _positive_finite(p["theta"]) and p["theta"] == m.scale),
    ("negbin", "count", {"theta": 50.0}, "negbin",
     lambda p, m: p["theta"] == m.scale and 1.0 < p["theta"] < 10.0),
    ("tw", "tweedie", {}, "tweedie",
     lambda p, m: p.keys() == {"p", "phi"} and 1.01 <= p["p"] <= 1.99 and p["phi"] == m.scale),
    ("scat", "heavy", {}, "tdist",
     lambda p, m: p.keys() == {"nu", "sigma"} and p["nu"] > 2.0
     and p["sigma"] ** 2 == pytest.approx(m.scale, rel=1e-15)),
    ("ocat", "ordered", {"r": 4}, "ocat",
     lambda p, m: p.keys() == {"cut_points"} and isinstance(p["cut_points"], tuple)
     and len(p["cut_points"]) == 3 and p["cut_points"][0] == -1.0
     and np.all(np.diff(p["cut_points"]) > 0.0)),
    # Automatic: λ from the residual spread, σ calibrated on its own.
    ("quantile", "gaussian", {"tau": 0.3}, "quantile",
     lambda p, m: p.keys() == {"tau", "sigma", "lambda", "pilot"} and p["tau"] == 0.3
     and p["sigma"] == m.scale and _positive_finite(p["lambda"]) and p["pilot"] is True),
    ("elf", "gaussian", {"tau": 0.8, "elf_sigma": 0.25, "elf_lambda": 0.125}, "quantile",
     lambda p, m: p == {"tau": 0.8, "sigma": 0.25, "lambda": 0.125, "pilot": True}),
    ("elf", "gaussian", {"tau": 0.8, "elf_pilot": False}, "quantile",
     lambda p, m: p["pilot"] is False),
]


@pytest.fixture(scope="module")
def fitted(data):
    x, responses = data
    return {
        (given, str(kwargs)): zelki.fit(given, x, responses[response], k=8, **kwargs)
        for given, response, kwargs, _, _ in FAMILIES
    }


@pytest.mark.parametrize(
    "given, response, kwargs, stored, check", FAMILIES, ids=[f"{c[0]}{c[2]}" for c in FAMILIES]
)
def test_family_params_report_what_the_fit_used(fitted, given, response, kwargs, stored, check):
    model = fitted[(given, str(kwargs))]
    assert model.family == stored
    params = model.family_params
    assert check(params, model), params
    # A new dict on each access: changing one leaves the model alone.
    params["extra"] = 1.0
    assert "extra" not in model.family_params


def _body(frame: bytes) -> dict:
    return json.loads(frame[HEADER:-CHECKSUM])


def _frame(body: dict) -> bytes:
    text = json.dumps(body, separators=(",", ":")).encode()
    frame = b"ZELKI" + struct.pack("<IQ", 2, len(text)) + text
    return frame + struct.pack("<I", _crc32c(frame))


def _crc32c(data: bytes) -> int:
    """CRC-32C from its definition, a bit at a time: reflected polynomial 0x82F63B78."""
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def test_family_survives_serialize_pickle_and_gam_save(fitted, data, tmp_path):
    x, _ = data
    for model in fitted.values():
        for back in (
            zelki.FittedGam.deserialize(model.serialize()),
            pickle.loads(pickle.dumps(model)),
        ):
            assert back.family == model.family
            assert back.family_params == model.family_params
            assert back.predict(x[:5]).tobytes() == model.predict(x[:5]).tobytes()
    frame = pd.DataFrame({"t": x[:, 0], "y": data[1]["ordered"]})
    gam = zelki.gam("y ~ s(t, k=8)", frame, family="ocat", r=4)
    gam.save(tmp_path / "ocat.zelki")
    same = zelki.load(tmp_path / "ocat.zelki")
    assert same.family_params == gam.family_params
    assert same.predict_proba(frame).tobytes() == gam.predict_proba(frame).tobytes()


@pytest.mark.parametrize("name", ["frame_v1_cr.bin", "frame_v1_re.bin", "frame_v2_cr.bin"])
def test_frames_saved_before_the_family_load_without_it(name):
    model = zelki.FittedGam.deserialize((FIXTURES / name).read_bytes())
    assert model.family is None
    assert model.family_params == {}
    with pytest.raises(ValueError, match="saved without its family"):
        model.predict_proba(np.array([[0.5]]))


@pytest.mark.parametrize("name", ["ocat", "tweedie"])
def test_fixture_frames_with_a_family_keep_loading(name):
    expected = json.loads((FIXTURES / "frame_v2_family_expected.json").read_text())[name]
    model = zelki.FittedGam.deserialize((FIXTURES / f"frame_v2_{name}.bin").read_bytes())
    assert model.family == expected["family"]
    params = {
        key: tuple(float.fromhex(v) for v in value) if isinstance(value, list)
        else float.fromhex(value)
        for key, value in expected["family_params"].items()
    }
    assert model.family_params == params
    x_new = np.array([float.fromhex(v) for v in expected["x_new"]])[:, None]
    want = np.array([float.fromhex(v) for v in expected["predict"]])
    # The stored numbers read back exactly; prediction may be reorganised to within rounding.
    assert_allclose(model.predict(x_new), want, rtol=1e-13, atol=1e-13)
    if "predict_proba" in expected:
        proba = np.array([[float.fromhex(v) for v in row] for row in expected["predict_proba"]])
        assert_allclose(model.predict_proba(x_new), proba, rtol=1e-13, atol=1e-15)


def _set(path, value):
    def damage(body):
        node = body["family"]
        for key in path[:-1]:
            node = node[key]
        node[path[-1]] = value

    return damage


DAMAGE = [
    ("nb", _set(["theta"], -1.0), "the negbin family's theta is -1; it must be positive"),
    ("nb", _set(["theta"], None), "the negbin family's theta is NaN"),
    ("tw", _set(["p"], 2.5), "the tweedie family's p is 2.5; it must be strictly between 1 and 2"),
    ("scat", _set(["nu"], 0.0), "the tdist family's nu is 0; it must be positive"),
    ("ocat", _set(["cut_points", "data", 2], -2.0),
     "the ocat cut_points must be strictly increasing"),
    ("ocat", _set(["cut_points", "data", 0], 0.0), "the ocat family's first cut point is 0"),
    ("quantile", _set(["tau"], 1.2), "the quantile family's tau is 1.2; it must be strictly"),
    ("poisson", _set(["kind"], "negbin"), "missing field `theta`"),
    ("poisson", _set(["kind"], "gaussian"),
     "the gaussian family has the Identity link, but link_kind is Log"),
    ("poisson", _set(["kind"], "zipoisson"), "unknown variant `zipoisson`"),
]


@pytest.mark.parametrize("given, damage, message", DAMAGE, ids=[d[2] for d in DAMAGE])
def test_damaged_family_params_are_refused(fitted, given, damage, message):
    model = next(m for (g, _), m in fitted.items() if g == given)
    body = _body(model.serialize())
    damage(body)
    # A well-formed frame with a valid checksum, holding what no fit produces.
    with pytest.raises(ValueError, match=r"^FittedGam::deserialize: ") as info:
        zelki.FittedGam.deserialize(_frame(body))
    assert message in str(info.value)


# --- category probabilities -------------------------------------------------------------------


def _logistic(u):
    return 1.0 / (1.0 + np.exp(-u))


def _cumulative_model(cut_points, eta):
    """P(y = j) = F(α_j − η) − F(α_{j−1} − η) with α_0 = −∞ and α_K = +∞."""
    upper = np.column_stack([_logistic(a - eta) for a in cut_points] + [np.ones_like(eta)])
    return np.diff(np.column_stack([np.zeros_like(eta), upper]), axis=1)


def test_ordered_probabilities_follow_the_cumulative_logistic_model(fitted, data):
    model = fitted[("ocat", str({"r": 4}))]
    x_new = np.linspace(-0.2, 1.2, 57)[:, None]
    p = model.predict_proba(x_new)
    assert p.shape == (57, 4)
    assert np.all((p >= 0.0) & (p <= 1.0))
    # Differences of values in [0, 1]: the row sums are 1 to a few ulps.
    assert_allclose(p.sum(axis=1), 1.0, rtol=0, atol=1e-14)
    expected = _cumulative_model(model.family_params["cut_points"], model.predict(x_new))
    assert_allclose(p, expected, rtol=0, atol=1e-15)


def test_probability_intervals_are_the_image_of_the_link_interval(fitted):
    model = fitted[("ocat", str({"r": 4}))]
    x_new = np.linspace(0.0, 1.0, 9)[:, None]
    p, lo, hi = model.predict_proba_ci(x_new, level=0.9)
    assert_allclose(p, model.predict_proba(x_new), rtol=0, atol=0)
    _, eta_lo, eta_hi = model.predict_ci(x_new, level=0.9, scale="link")
    # Brute force: each probability over a fine grid of η across its interval.
    grid = eta_lo[:, None] + (eta_hi - eta_lo)[:, None] * np.linspace(0.0, 1.0, 4001)[None, :]
    over = _cumulative_model(model.family_params["cut_points"], grid.ravel()).reshape(9, 4001, 4)
    # P_j moves at most 1/4 per unit of η, so the grid misses the extremes by at most this.
    resolution = 0.25 * (eta_hi - eta_lo)[:, None] / 4000 + 1e-15
    assert np.all(np.abs(lo - over.min(axis=1)) <= 1e-15)
    assert np.all(hi >= over.max(axis=1) - 1e-15)
    assert np.all(hi <= over.max(axis=1) + resolution)
    assert np.all((lo <= p) & (p <= hi))


def test_binomial_probabilities_are_the_two_outcomes(fitted, data):
    x, _ = data
    model = fitted[("bernoulli", "{}")]
    p = model.predict_proba(x[:20])
    mu = model.predict_response(x[:20])
    assert_allclose(p, np.column_stack([1.0 - mu, mu]), rtol=0, atol=1e-15)
    with pytest.raises(ValueError, match="not a poisson model"):
        fitted[("poisson", "{}")].predict_proba(x[:3])


REFERENCE = json.loads((DATA_DIR / "family_reference.json").read_text())


# Both fits maximise the same Laplace criterion over ρ and the shape parameters; the parameters
# agree to the convergence of the two outer iterations (relative 1e-7 for the parametric quine
# models, 4e-5 for the smooth of cars).
@pytest.mark.parametrize(
    "data_set, family, terms, k, rtol",
    [
        ("quine", "negbin", [(0, "factor"), (1, "factor"), (2, "factor"), (3, "factor")], None,
         1e-5),
        ("quine", "tweedie", [(0, "factor"), (1, "factor"), (2, "factor"), (3, "factor")], None,
         1e-5),
        ("cars", "tdist", None, 8, 1e-3),
    ],
)
def test_shape_parameters_match_mgcv(data_set, family, terms, k, rtol):
    ref = REFERENCE[data_set]
    x = np.array(ref["x"], dtype=float)
    y = np.array(ref["y"], dtype=float)
    if terms is None:
        model = zelki.fit(family, x[:, None], y, k=k)
    else:
        model = zelki.fit_additive(family, x, y, terms)
    expected = ref[family]
    assert model.family_params.keys() == expected.keys()
    for name, value in expected.items():
        assert model.family_params[name] == pytest.approx(value, rel=rtol), name


def test_housing_ordered_logit_matches_mgcv():
    # No smooth: the fit is the maximum-likelihood ordered logit, so the two implementations
    # agree to the convergence of their iterations (1e-8 in the probabilities seen here).
    ref = REFERENCE["housing"]
    x = np.array(ref["x"])
    model = zelki.fit_additive(
        "ocat", x, np.array(ref["y"]), [(0, "factor"), (1, "factor"), (2, "factor")],
        weights=np.array(ref["weights"]), r=3,
    )
    assert_allclose(model.family_params["cut_points"], ref["cut_points"], rtol=0, atol=1e-6)
    assert_allclose(model.predict_proba(x), ref["proba"], rtol=0, atol=1e-6)


def test_smooth_ordered_model_matches_mgcv():
    # The Laplace criteria of the two fits are the same function of ρ; the optima differ by the
    # outer tolerances (edf 7.55 against 7.56, probabilities within 4e-4 here).
    ref = REFERENCE["smooth"]
    model = zelki.fit("ocat", np.array(ref["x"])[:, None], np.array(ref["y"]), r=4, k=10)
    assert abs(model.edf_total - ref["edf_total"]) < 0.1
    assert_allclose(model.family_params["cut_points"], ref["cut_points"], rtol=0, atol=5e-3)
    proba = model.predict_proba(np.array(ref["grid"])[:, None])
    assert_allclose(proba, ref["proba"], rtol=0, atol=5e-3)


def test_gam_and_classifier_give_ordered_probabilities(data):
    x, responses = data
    # The classes in sorted order are the ordered categories 1 … K.
    labels = 10 * responses["ordered"].astype(int)
    frame = pd.DataFrame({"t": x[:, 0]})
    clf = GAMClassifier("s(t, k=8)", ordered=True).fit(frame, labels)
    assert list(clf.classes_) == [10, 20, 30, 40]
    direct = zelki.gam("y ~ s(t, k=8)", frame.assign(y=labels / 10.0), family="ocat", r=4)
    proba = clf.predict_proba(frame)
    assert_allclose(proba, direct.predict_proba(frame), rtol=0, atol=0)
    assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-14)
    assert np.all(clf.predict(frame) == clf.classes_[np.argmax(proba, axis=1)])
    p, lo, hi = direct.predict_proba_ci(frame.iloc[:5], level=0.8)
    assert p.shape == lo.shape == hi.shape == (5, 4)
    assert np.all((lo <= p) & (p <= hi))
