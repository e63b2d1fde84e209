"""Fits release the interpreter lock: several Python threads fit at once, and each result is the
one a serial fit gives, bit for bit."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import zelki


def make_case(seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(400, 2))
    eta = np.sin(2.0 * np.pi * x[:, 0]) + x[:, 1]
    if seed % 2:
        return "poisson", x, rng.poisson(np.exp(eta)).astype(float)
    return "gaussian", x, eta + rng.normal(0.0, 0.3, 400)


def run(case):
    family, x, y = case
    single = zelki.fit(family, x, y)
    additive = zelki.fit_additive(family, x, y, [(0, "cr"), (1, "cr", 6)])
    return single.beta, additive.beta, additive.predict(x)


def test_threaded_fits_equal_serial_fits():
    cases = [make_case(seed) for seed in range(6)]
    serial = [run(case) for case in cases]
    with ThreadPoolExecutor(max_workers=3) as pool:
        threaded = list(pool.map(run, cases))
    for expected, got in zip(serial, threaded):
        for a, b in zip(expected, got):
            np.testing.assert_array_equal(a, b)


# Enough rows for several row groups, so that the passes over the data really are split.
N_SPLIT = 60_000


def _large_case(family, seed=11):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(N_SPLIT, 3))
    eta = np.sin(2.0 * np.pi * x[:, 0]) + x[:, 1] * x[:, 2]
    y = {"gaussian": lambda: eta + rng.normal(0.0, 0.3, N_SPLIT),
         "poisson": lambda: rng.poisson(np.exp(eta)).astype(float),
         "binomial": lambda: (rng.uniform(size=N_SPLIT) < 1 / (1 + np.exp(-eta))).astype(float)}
    return x, y[family]()


@pytest.mark.parametrize("family", ["gaussian", "poisson", "binomial"])
def test_fits_do_not_depend_on_the_thread_count(family):
    # Row groups are fixed by n and their sums added in group order: bit for bit the same fit.
    x, y = _large_case(family)
    terms = [(0, "cr"), (1, "cr", 6), ((1, 2), "te", (4, 4))]
    fits = {t: (zelki.fit(family, x, y, n_threads=t),
                zelki.fit_additive(family, x, y, terms, n_threads=t)) for t in (1, 2, 3)}
    for t in (2, 3):
        for one, many in zip(fits[1], fits[t]):
            np.testing.assert_array_equal(many.beta, one.beta)
            np.testing.assert_array_equal(many.predict(x), one.predict(x))
            assert many.reml_value == one.reml_value


@pytest.mark.parametrize("value", [0, -2, 1.5, "2", True, np.float64(2.0)])
def test_n_threads_must_be_a_positive_integer_or_none(value):
    x, y = _large_case("gaussian")
    with pytest.raises(ValueError, match="n_threads must be a positive integer or None"):
        zelki.fit("gaussian", x[:100], y[:100], n_threads=value)
    with pytest.raises(ValueError, match="n_threads must be a positive integer or None"):
        zelki.fit_additive("gaussian", x[:100], y[:100], [(0, "cr")], n_threads=value)


def test_n_threads_is_keyword_only_and_defaults_to_all_cores():
    x, y = _large_case("gaussian")
    default = zelki.fit("gaussian", x[:500], y[:500])
    np.testing.assert_array_equal(
        zelki.fit("gaussian", x[:500], y[:500], n_threads=None).beta, default.beta)
    np.testing.assert_array_equal(
        zelki.fit("gaussian", x[:500], y[:500], n_threads=np.int64(1)).beta, default.beta)
    with pytest.raises(TypeError):
        zelki.fit("gaussian", x[:500], y[:500], None, 10, "cr", None, None, None, None, None,
                  None, None, None, None, 2)


def test_the_modelling_layer_passes_the_thread_count_on():
    x, y = _large_case("gaussian")
    frame = {"x0": x[:300, 0], "x1": x[:300, 1], "y": y[:300]}
    one = zelki.gam("y ~ s(x0) + s(x1)", frame, n_threads=1)
    two = zelki.gam("y ~ s(x0) + s(x1)", frame, n_threads=2)
    np.testing.assert_array_equal(two.predict(frame), one.predict(frame))
    with pytest.raises(ValueError, match="n_threads"):
        zelki.gam("y ~ s(x0)", frame, n_threads=0)


def _fit_in_child(x, y, expected, queue):
    queue.put(bool(np.array_equal(zelki.fit("poisson", x, y, n_threads=2).beta, expected)))


def test_a_forked_child_fits_on_threads_of_its_own():
    # The worker threads kept by the parent do not exist in a forked child: its fits must start
    # their own rather than wait for the parent's.
    import multiprocessing

    x, y = _large_case("poisson")
    expected = zelki.fit("poisson", x, y, n_threads=2).beta
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=_fit_in_child, args=(x, y, expected, queue))
    child.start()
    child.join(timeout=120)
    if child.is_alive():
        child.kill()
        pytest.fail("the forked child's fit did not finish")
    assert child.exitcode == 0
    assert queue.get(timeout=5)
