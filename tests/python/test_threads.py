"""Fits release the interpreter lock: several Python threads fit at once, and each result is the
one a serial fit gives, bit for bit."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np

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
