"""Fits from Dask collections on a two-process local cluster: the same model as the in-memory fit
of the same rows, whatever the row chunking, and unchanged when a worker dies mid-fit."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
cloudpickle = pytest.importorskip("cloudpickle")

import zelki  # noqa: E402
import zelki.dask as zdask  # noqa: E402

# The workers rebuild this module's helpers from their pickles rather than importing it.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

TERMS = [(0, "cr", 8), ((1, 2), "te", (4, 4)), (3, "factor")]
NESTED = [(0, "cr", 8), ((0, 1), "te", (4, 4)), (2, "linear"), (2, "cr", 6)]
# Uneven row chunks, one of them a single row.
CHUNKS = (700, 1, 450, 900, 449)
N = sum(CHUNKS)


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, dashboard_address=":0"
    ) as cluster, distributed.Client(cluster) as c:
        yield c


def simulated(family: str, seed: int = 3) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    x = np.column_stack(
        [
            rng.uniform(0, 1, N),
            rng.uniform(0, 1, N),
            rng.uniform(0, 1, N),
            rng.integers(0, 4, N).astype(float),
            rng.integers(0, 6, N).astype(float),
            rng.normal(0, 1, N),
        ]
    )
    # A surface that needs both tensor margins, so that no smoothing parameter sits on a plateau
    # of the criterion (where rounding alone moves it; see the README).
    truth = (np.sin(2 * np.pi * x[:, 0]) + 1.5 * np.sin(3 * x[:, 1]) * np.cos(4 * x[:, 2])
             + 0.4 * x[:, 3] - 1.0)
    if family == "gaussian":
        y = truth + rng.normal(0, 0.3, N)
    elif family in ("poisson", "quasipoisson"):
        y = rng.poisson(np.exp(0.8 * truth + 1.0)).astype(float)
    elif family in ("gamma", "inverse_gaussian"):
        y = rng.gamma(4.0, np.exp(0.5 * truth) / 4.0)
    elif family == "quasibinomial":
        y = rng.binomial(5, 1 / (1 + np.exp(-1.5 * truth))) / 5.0
    else:
        y = (rng.uniform(size=N) < 1 / (1 + np.exp(-1.5 * truth))).astype(float)
    return x, y, truth


def relative_difference(a: np.ndarray, b: np.ndarray) -> float:
    return float(np.max(np.abs(a - b)) / np.max(np.abs(b)))


CASES = [
    pytest.param("gaussian", TERMS, False, False, id="gaussian"),
    pytest.param("gaussian", TERMS + [(4, "re"), (5, "linear")], True, False, id="gaussian-re-weights"),
    pytest.param("poisson", TERMS, False, True, id="poisson-offset"),
    pytest.param("binomial", TERMS, True, False, id="binomial-weights"),
    pytest.param("gamma", TERMS, True, False, id="gamma-weights"),
    pytest.param("quasibinomial", TERMS, False, False, id="quasibinomial"),
    pytest.param("inverse_gaussian", TERMS, False, True, id="inverse-gaussian-offset"),
    # s(x0) nested in te(x0, x1) and a linear term in x2 nested in both smooths of x2: the
    # tensor term gives up the columns they span, judged over the rows of every block.
    pytest.param("binomial", NESTED, False, False, id="binomial-nested"),
]


@pytest.mark.parametrize(("family", "terms", "weighted", "offset"), CASES)
def test_equals_in_memory_fit(client, family, terms, weighted, offset):
    x, y, _ = simulated(family)
    rng = np.random.default_rng(7)
    w = rng.uniform(0.5, 2.0, N) if weighted else None
    o = rng.normal(0, 0.2, N) if offset else None
    reference = zelki.fit_additive(family, x, y, terms, weights=w, offset=o)

    def chunked(a):
        # Persisted, as data on a cluster are: the fit then reads blocks held by the workers.
        return None if a is None else da.from_array(a, chunks=(CHUNKS,) + a.shape[1:]).persist()

    model = zdask.fit_additive(family, chunked(x), chunked(y), terms, weights=chunked(w), offset=chunked(o))

    assert isinstance(model, zelki.FittedGam)
    assert model.family == reference.family and model.n == N
    assert relative_difference(model.predict(x), reference.predict(x)) < 1e-8
    # A smoothing parameter on a plateau of the criterion (a term shrunk to its null space) is
    # fixed only loosely by either fit; what it does to the model, its edf, is fixed tightly.
    np.testing.assert_allclose(model.edf_per_term, reference.edf_per_term, atol=1e-6)
    np.testing.assert_allclose(model.edf_total, reference.edf_total, rtol=1e-7)
    np.testing.assert_allclose(model.reml_value, reference.reml_value, rtol=1e-9)
    assert relative_difference(model.vcov(), reference.vcov()) < 1e-6
    # The correction for the smoothing parameters' uncertainty inverts the criterion's Hessian,
    # which the plateau's loose ρ moves more.
    assert relative_difference(model.vcov(corrected=True), reference.vcov(corrected=True)) < 1e-4
    assert model.term_col_ranges() == reference.term_col_ranges()
    # The record is the in-memory one: it saves, loads and predicts with intervals.
    loaded = zelki.FittedGam.deserialize(model.serialize())
    mean, lo, hi = loaded.predict_ci(x[:5], level=0.95)
    np.testing.assert_allclose(mean, reference.predict_ci(x[:5], level=0.95)[0], rtol=1e-7)
    assert np.all(lo < mean) and np.all(mean < hi)


def test_recovers_the_simulated_truth(client):
    x, y, truth = simulated("gaussian", seed=11)
    model = zdask.fit_additive("gaussian", da.from_array(x, chunks=(CHUNKS, 6)), da.from_array(y, chunks=(CHUNKS,)), TERMS)
    # Noise sd 0.3 over 2500 rows: the fitted surface lies within a few standard errors of truth.
    assert np.sqrt(np.mean((model.predict(x) - truth) ** 2)) < 0.06


def _kill_once(block: np.ndarray, counter: str, flag: str, at: int) -> np.ndarray:
    """The block unchanged; the `at`-th call over the whole cluster ends its worker process,
    once."""
    with open(counter, "a") as f:
        f.write(".")
    if os.path.getsize(counter) == at and not os.path.exists(flag):
        Path(flag).touch()
        os._exit(1)
    return block


def test_worker_killed_mid_fit_is_retried(client, tmp_path):
    x, y, _ = simulated("poisson")
    reference = zelki.fit_additive("poisson", x, y, TERMS)
    counter, flag = str(tmp_path / "calls"), str(tmp_path / "killed")
    # x is not persisted: every pass recomputes its blocks, and the call that kills comes in the
    # middle of the PIRLS passes of the first criterion evaluations.
    at = 12 * len(CHUNKS)
    x_dask = da.from_array(x, chunks=(CHUNKS, 6)).persist().map_blocks(
        _kill_once, counter=counter, flag=flag, at=at, dtype=float
    )
    model = zdask.fit_additive("poisson", x_dask, da.from_array(y, chunks=(CHUNKS,)), TERMS)
    assert os.path.exists(flag), "no worker was killed: the fit made fewer passes than expected"
    assert os.path.getsize(counter) > at
    assert relative_difference(model.predict(x), reference.predict(x)) < 1e-8


@pytest.mark.parametrize(
    ("family", "terms", "error", "match"),
    [
        ("tweedie", TERMS, NotImplementedError, "tweedie"),
        ("gaussian", [((0, 1), "tp", 10)], NotImplementedError, "tp"),
        ("gaussian", [(0, "cr", 8, {"by": 3})], NotImplementedError, "by-variables"),
        ("gaussian", [(9, "cr", 8)], ValueError, "column 9"),
        ("nosuch", TERMS, ValueError, "unknown family"),
    ],
)
def test_refuses_what_it_does_not_fit(client, family, terms, error, match):
    x, y, _ = simulated("gaussian")
    with pytest.raises(error, match=match):
        zdask.fit_additive(family, da.from_array(x, chunks=(CHUNKS, 6)), da.from_array(y, chunks=(CHUNKS,)), terms)


def test_rejects_values_the_in_memory_fit_rejects(client):
    x, y, _ = simulated("poisson")
    y[100] = -1.0
    with pytest.raises(ValueError, match="Poisson requires y ≥ 0"):
        zdask.fit_additive("poisson", da.from_array(x, chunks=(CHUNKS, 6)), da.from_array(y, chunks=(CHUNKS,)), TERMS)


def test_formula_over_a_dask_dataframe(client, tmp_path):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    x, y, _ = simulated("gaussian", seed=5)
    sites = np.array(["north", "east", "south", "west"])
    frame = pd.DataFrame(
        {"x0": x[:, 0], "x1": x[:, 1], "x2": x[:, 2], "site": sites[x[:, 3].astype(int)],
         "w": np.random.default_rng(2).uniform(0.5, 2, N), "y": y}
    )
    formula = "y ~ s(x0, k=8) + te(x1, x2, k=(4, 4)) + C(site)"
    reference = zelki.gam(formula, frame, weights="w")
    model = zelki.gam(formula, dd.from_pandas(frame, npartitions=4), weights="w")

    assert isinstance(model, zdask.DaskGAM) and model.n == N
    assert relative_difference(model.predict(frame), reference.predict(frame)) < 1e-8
    assert model.coefficient_names == reference.coefficient_names
    # The summary gathers the rows and then reads as the in-memory one.
    summary, summary_ref = model.summary(), reference.summary()
    np.testing.assert_allclose(summary.smooth.to_numpy(float), summary_ref.smooth.to_numpy(float), rtol=1e-6, atol=1e-12)
    np.testing.assert_allclose(model.residuals(), reference.residuals(), atol=1e-8)
    # Saved without its rows: it predicts, and says why residuals need them.
    path = tmp_path / "model.zelki"
    zelki.gam(formula, dd.from_pandas(frame, npartitions=3), weights="w").save(path)
    loaded = zelki.load(path)
    np.testing.assert_allclose(loaded.predict(frame[:4]), reference.predict(frame[:4]), rtol=1e-8)
    with pytest.raises(ValueError, match="saved without its rows"):
        loaded.residuals()


@pytest.mark.parametrize("terms", [TERMS, NESTED], ids=["separate", "nested"])
def test_knots_selected_on_the_cluster_equal_the_gathered_ones(client, monkeypatch, terms):
    # Columns with more distinct values than the limit have their knots' order statistics found
    # by counting bisection over hash-partitioned distinct values instead of sending them all;
    # a column under two bases (s(x0) with 8 knots, te's margin with 4) gets both sets.
    monkeypatch.setattr(zdask, "_GATHERED_DISTINCT", 50)
    x, y, _ = simulated("gaussian", seed=8)
    x[:300, 0] = -x[300:600, 0]  # negative values and values repeated across blocks
    reference = zelki.fit_additive("gaussian", x, y, terms)
    model = zdask.fit_additive(
        "gaussian", da.from_array(x, chunks=(CHUNKS, 6)).persist(),
        da.from_array(y, chunks=(CHUNKS,)).persist(), terms
    )
    assert relative_difference(model.predict(x), reference.predict(x)) < 1e-8


def test_formula_drops_missing_rows_as_in_memory(client):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    x, y, _ = simulated("gaussian", seed=4)
    frame = pd.DataFrame({"x0": x[:, 0], "g": np.array(["u", "v", "w"])[x[:, 4].astype(int) % 3], "y": y})
    frame.loc[5, "x0"] = np.nan
    frame.loc[1800, "g"] = None
    reference = zelki.gam("y ~ s(x0) + C(g)", frame, na_action="drop")
    model = zelki.gam("y ~ s(x0) + C(g)", dd.from_pandas(frame, npartitions=3), na_action="drop")
    kept = frame.dropna()
    assert relative_difference(model.predict(kept), reference.predict(kept)) < 1e-8
    assert sorted(model.dropped_rows) == sorted(reference.dropped_rows) == [5, 1800]
    with pytest.raises(ValueError, match="missing value"):
        zelki.gam("y ~ s(x0) + C(g)", dd.from_pandas(frame, npartitions=3))
