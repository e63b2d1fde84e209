"""Progress reports of the smoothing-parameter iteration: each iterate in order through a
callable, as lines on stderr from the formula entry, and a callable's exception ends the fit."""

import numpy as np
import pandas as pd
import pytest

import zelki


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(4)
    x = rng.uniform(size=(400, 2))
    eta = np.sin(2 * np.pi * x[:, 0]) + x[:, 1] ** 2
    return x, eta + rng.normal(0, 0.3, 400), rng.poisson(np.exp(eta)).astype(float)


@pytest.mark.parametrize("entry", ["fit", "fit_additive"])
@pytest.mark.parametrize("family", ["gaussian", "poisson", "negbin", "ocat"])
def test_each_iterate_is_reported_in_order(data, entry, family):
    x, y, counts = data
    response = {"gaussian": y, "poisson": counts, "negbin": counts,
                "ocat": 1.0 + np.digitize(y, [-0.5, 0.5, 1.5])}[family]
    kwargs = {"r": 4} if family == "ocat" else {}
    seen = []
    call = zelki.fit if entry == "fit" else zelki.fit_additive
    args = (x, response) if entry == "fit" else (x, response, [(0, "cr"), (1, "cr")])
    model = call(family, *args, progress=lambda *step: seen.append(step), **kwargs)
    iterations = [step[0] for step in seen]
    assert iterations == list(range(model.n_iters + 1))
    assert seen[-1][1] == pytest.approx(model.reml_value, rel=1e-12)
    # The criterion never rises from one accepted iterate to the next.
    criteria = [step[1] for step in seen]
    assert all(b <= a + 1e-9 * abs(a) for a, b in zip(criteria, criteria[1:]))
    silent = call(family, *args, **kwargs)
    assert np.array_equal(silent.beta, model.beta)


def test_an_exception_in_the_callback_ends_the_fit(data):
    x, _, counts = data

    def stop_at_second(iteration, criterion, gradient):
        if iteration == 1:
            raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="enough"):
        zelki.fit("poisson", x, counts, progress=stop_at_second)
    with pytest.raises(TypeError, match="progress must be None or a callable"):
        zelki.fit("poisson", x, counts, progress=1)


def test_formula_entry_prints_progress_lines(data, capsys):
    x, y, _ = data
    frame = pd.DataFrame({"a": x[:, 0], "b": x[:, 1], "y": y})
    model = zelki.gam("y ~ s(a) + s(b)", frame, progress=True)
    lines = capsys.readouterr().err.strip().splitlines()
    assert len(lines) == model.native.n_iters + 1
    assert all(line.startswith("zelki: iteration") for line in lines)
    zelki.gam("y ~ s(a) + s(b)", frame)
    assert capsys.readouterr().err == ""
