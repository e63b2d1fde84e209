"""The core's family registry is what both Python entries obey: every name and alias it lists
fits and reports its canonical name, the unknown-family message lists its names, the data checks
use its labels and response ranges, and the modelling layer has formulas for exactly its
families."""

import numpy as np
import pytest

import zelki
from zelki import families

TABLE = zelki.family_table()
RNG = np.random.default_rng(8)
X = RNG.uniform(0.0, 1.0, (200, 1))

# A response inside each range, and a value just outside it.
RESPONSES = {
    "any": (np.sin(6.0 * X[:, 0]) + RNG.normal(0.0, 0.3, 200), None),
    "non_negative": (RNG.poisson(np.exp(1.0 + np.sin(6.0 * X[:, 0]))).astype(float), -1.0),
    "unit_interval": ((RNG.uniform(size=200) < 0.5).astype(float), 2.0),
    "positive": (RNG.gamma(2.0, np.exp(np.sin(6.0 * X[:, 0]))), 0.0),
}
# Parameters for the families whose facts need them.
PARAMS = {
    "theta": 2.0,
    "p": 1.5,
    "phi": 1.0,
    "nu": 5.0,
    "sigma": 1.0,
    "tau": 0.5,
    "lambda": 0.1,
    "cut_points": (-1.0, 0.5),
}
REQUIREMENT = {"non_negative": "y ≥ 0", "unit_interval": "y in [0, 1]", "positive": "y > 0"}


def _data(entry):
    if entry["name"] == "ocat":
        return (1.0 + np.digitize(RESPONSES["any"][0], [-0.5, 0.5])), {"r": 3}
    return RESPONSES[entry["response_range"]][0], {}


@pytest.mark.parametrize("entry", TABLE, ids=[e["name"] for e in TABLE])
def test_every_name_fits_and_reports_the_canonical_one(entry):
    y, kwargs = _data(entry)
    for name in (entry["name"], *entry["aliases"]):
        assert zelki.fit(name, X, y, k=5, **kwargs).family == entry["name"]
        assert zelki.fit_additive(name, X, y, [(0, "cr", 5)], **kwargs).family == entry["name"]
        facts = families.family_facts(name, PARAMS)
        assert facts.name == entry["name"]
        assert facts.link == entry["link"].lower()
        assert facts.scale_known == entry["scale_known"]


@pytest.mark.parametrize(
    "entry",
    [e for e in TABLE if e["response_range"] != "any"],
    ids=[e["name"] for e in TABLE if e["response_range"] != "any"],
)
def test_response_checks_use_the_label_and_range(entry):
    y, outside = RESPONSES[entry["response_range"]]
    y = y.copy()
    y[3] = outside
    with pytest.raises(ValueError) as info:
        zelki.fit_additive(entry["name"], X, y, [(0, "cr", 5)])
    assert str(info.value).startswith(
        f"{entry['label']} requires {REQUIREMENT[entry['response_range']]}; got y="
    )


def test_unknown_name_lists_the_registry():
    with pytest.raises(ValueError) as info:
        zelki.fit("nonsense", X, RESPONSES["any"][0])
    listed = ", ".join(e["listed_as"] for e in TABLE)
    assert str(info.value) == f"unknown family nonsense; supported: {listed}"


def test_modelling_layer_has_formulas_for_exactly_the_registry():
    names = {e["name"] for e in TABLE}
    assert set(families._FIXED) | set(families._SHAPE_BUILDERS) == names
    assert not set(families._FIXED) & set(families._SHAPE_BUILDERS)
    # A family needs fitted parameters exactly when the registry gives it shape parameters.
    assert {e["name"] for e in TABLE if e["shape_parameters"]} == set(families._SHAPE_BUILDERS)
    assert families.known_family_names() == tuple(
        n for e in TABLE for n in (e["name"], *e["aliases"])
    )


def test_defaults_are_those_a_fit_uses():
    y = RESPONSES["any"][0]
    quantile = next(e for e in TABLE if e["name"] == "quantile")
    tau = next(p for p in quantile["shape_parameters"] if p["name"] == "tau")
    assert zelki.fit("quantile", X, y, k=5).family_params["tau"] == tau["default"]
    # The negative binomial starts its θ search from the registry's default: an explicit start
    # equal to it gives the same fit bit for bit.
    counts = RESPONSES["non_negative"][0]
    negbin = next(e for e in TABLE if e["name"] == "negbin")
    theta0 = negbin["shape_parameters"][0]["default"]
    plain = zelki.fit("negbin", X, counts, k=5)
    given = zelki.fit("negbin", X, counts, k=5, theta=theta0)
    np.testing.assert_array_equal(plain.beta, given.beta)


def test_the_table_is_read_only():
    table = zelki.family_table()
    table[0]["name"] = "changed"
    assert zelki.family_table()[0]["name"] == "gaussian"
    assert zelki.fit("gaussian", X, RESPONSES["any"][0], k=5).family == "gaussian"
