"""The covariance corrected for smoothing-parameter uncertainty and the corrected AIC, against
their defining properties and against mgcv on real data sets."""

import pathlib

import numpy as np
import pandas as pd
import pytest
from numpy.testing import assert_allclose

import zelki

DATA = pathlib.Path(__file__).parent / "data"

# mgcv 1.8-41, gam(..., method = "REML") with bs = "cr" smooths (k = 10) on R's MASS data
# (mcycle, epil, Boston, Pima.tr with yes = type == "Yes"; the CSVs in data/ are those tables),
# numbers printed by AIC(b) and attr(logLik(b), "df"), and for mcycle
# sqrt(diag(X %*% vcov(b, unconditional = TRUE) %*% t(X))) at rows 1, 30, 60, 90, 133 of
# X = predict(b, type = "lpmatrix").
MGCV = {
    "mcycle": ("accel ~ s(times)", "gaussian", 1216.85398274, 10.5613949171),
    "epil": ("y ~ s(age) + s(base)", "poisson", 1476.94263105, 15.1512739068),
    "boston": ("medv ~ s(lstat) + s(rm) + s(crim)", "gaussian", 2899.72812301, 16.7884449065),
    "pima": ("yes ~ s(glu) + s(bmi) + s(age)", "binomial", 193.949750643, 7.55226748256),
}
MCYCLE_ROWS = [0, 29, 59, 89, 132]
MCYCLE_SE_CORRECTED = [11.508488751, 4.273739854, 5.690842647, 5.764483157, 13.148652113]


@pytest.fixture(scope="module")
def models():
    return {
        name: zelki.gam(formula, pd.read_csv(DATA / f"{name}.csv"), family=family)
        for name, (formula, family, _, _) in MGCV.items()
    }


@pytest.mark.parametrize("name", list(MGCV))
def test_corrected_covariance_is_symmetric_and_exceeds_v(models, name):
    model = models[name]
    v, vc = model.vcov(), model.Vc
    assert_allclose(model.vcov(corrected=True), vc, rtol=0, atol=0)
    assert np.array_equal(vc, vc.T)
    # Loewner order Vc ⪰ V ⪰ 0, up to the rounding of an eigen-decomposition of Vc − V.
    excess = np.linalg.eigvalsh(vc - v)
    assert excess.min() > -1e-10 * excess.max()
    assert excess.max() > 0.0
    assert np.linalg.eigvalsh(vc).min() > 0.0


def test_corrected_covariance_equals_v_without_smoothing_parameters(models):
    frame = pd.read_csv(DATA / "mcycle.csv")
    model = zelki.gam("accel ~ times", frame)
    assert np.array_equal(model.Vc, model.vcov())
    # No smoothing parameter, no correction: the AIC is the GLM's with edf = p.
    assert_allclose(model.aic(), model.aic(corrected=False), rtol=1e-12)


def test_mcycle_corrected_standard_errors_match_mgcv(models):
    model = models["mcycle"]
    x = model.native.evaluate_lpmatrix(model.x)[MCYCLE_ROWS]
    se = np.sqrt(np.einsum("ij,jk,ik->i", x, model.Vc, x))
    # The first-order term J V_ρ Jᵀ is basis-free; the second-order term depends on the
    # Cholesky root of V in each program's own basis: agreement to 0.1% (measured 2e-4).
    assert_allclose(se, MCYCLE_SE_CORRECTED, rtol=1e-3)


@pytest.mark.parametrize(
    "name, atol",
    # Measured: mcycle 6e-5, pima 1e-4, boston 5e-4 (a smoothing parameter at 18 on a nearly flat
    # criterion), epil 0.06 (mgcv's second-order term, whose root differs, moves edf₂ by 0.03).
    [("mcycle", 1e-3), ("pima", 1e-3), ("boston", 5e-3), ("epil", 0.1)],
)
def test_corrected_aic_matches_mgcv(models, name, atol):
    _, _, aic, df = MGCV[name]
    model = models[name]
    log_l, model_df = model.logLik()
    assert_allclose(model.aic(), aic, atol=atol)
    assert_allclose(model_df, df, atol=atol / 2)
    assert_allclose(-2.0 * log_l + 2.0 * model_df, model.aic(), rtol=1e-14)
    # The correction only ever adds degrees of freedom (edf₂ ≥ edf, capped at edf₁).
    assert model.aic() >= model.aic(corrected=False) - 1e-9


def test_corrected_covariance_survives_pickling(models, tmp_path):
    model = models["epil"]
    path = tmp_path / "m.zelki"
    model.save(path)
    again = zelki.load(path)
    assert np.array_equal(again.Vc, model.Vc)
    assert again.aic() == model.aic()
    # The core's frame does not keep it: a bare FittedGam read back says so.
    bare = zelki.FittedGam.deserialize(model.native.serialize())
    with pytest.raises(ValueError, match="no corrected covariance"):
        bare.vcov(corrected=True)
