"""Records mgcv's fitted family parameters and ordered-categorical probabilities for
tests/python/data/family_reference.json.

The reference comes from mgcv, an independent implementation of the same models, run as a black
box with gam(..., method = "REML"); family$getTheta(TRUE) gives a family's parameters on their
natural scale.
- quine (MASS): Days ~ Eth + Sex + Age + Lrn with nb() (θ) and tw() (p, and φ = sig2); the factor
  levels as codes 0, 1, … in R's order, so that the first is the reference.
- cars (datasets): dist ~ s(speed, bs = "cr", k = 8) with scat() (ν, σ).
For ocat(R = K), predict(type = "response") gives the n × K category probabilities and
getTheta(TRUE) the cut points (the first fixed at -1):
- housing: MASS's housing satisfaction survey, y = Sat (Low < Medium < High) with the treatment
  contrasts of Infl, Type and Cont and the counts Freq as weights; no smooth, so the fit is the
  maximum-likelihood ordered logit and the two implementations must agree to its convergence.
- smooth: n = 500 draws with the latent logistic variable 3 sin(2πx) + ε cut at -1, 0.3 and 2
  into K = 4 categories, fitted with y ~ s(x, bs = "cr", k = 10); probabilities on 11 grid points.
Run from the repository root with R, mgcv and MASS installed; it rewrites the JSON.
"""

import json
import pathlib
import subprocess
import tempfile

import numpy as np

DATA = pathlib.Path(__file__).resolve().parents[1] / "python" / "data"


def rscript(code: str) -> list[str]:
    return subprocess.run(
        ["Rscript", "-e", code], capture_output=True, text=True, check=True
    ).stdout.splitlines()


def numbers(line: str) -> list[float]:
    return [float(v) for v in line.split()]


def housing() -> dict:
    # Level codes 0, 1, … in R's level order, so that the first level is the reference.
    lines = rscript(
        """
suppressMessages({library(mgcv); library(MASS)})
h <- housing
h$y <- as.integer(h$Sat)
b <- gam(y ~ Infl + Type + Cont, family = ocat(R = 3), weights = Freq, data = h,
         method = "REML")
f <- function(v) cat(sprintf("%.17g", v), "\\n")
f(as.integer(h$Infl) - 1); f(as.integer(h$Type) - 1); f(as.integer(h$Cont) - 1)
f(h$y); f(h$Freq); f(b$family$getTheta(TRUE)); f(t(predict(b, type = "response")))
"""
    )
    infl, kind, cont, y, freq, cut_points, proba = (numbers(line) for line in lines)
    return {
        "x": np.column_stack([infl, kind, cont]).tolist(),
        "y": y,
        "weights": freq,
        "cut_points": cut_points,
        "proba": np.reshape(proba, (len(y), 3)).tolist(),
    }


def shape_families() -> dict:
    lines = rscript(
        """
suppressMessages({library(mgcv); library(MASS)})
q <- quine
rhs <- "Eth + Sex + Age + Lrn"
nb_fit <- gam(as.formula(paste("Days ~", rhs)), family = nb(), data = q, method = "REML")
tw_fit <- gam(as.formula(paste("Days ~", rhs)), family = tw(), data = q, method = "REML")
t_fit <- gam(dist ~ s(speed, bs = "cr", k = 8), family = scat(), data = cars, method = "REML")
f <- function(v) cat(sprintf("%.17g", v), "\n")
f(cbind(as.integer(q$Eth), as.integer(q$Sex), as.integer(q$Age), as.integer(q$Lrn)) - 1)
f(q$Days); f(nb_fit$family$getTheta(TRUE)); f(c(tw_fit$family$getTheta(TRUE), tw_fit$sig2))
f(cars$speed); f(cars$dist); f(t_fit$family$getTheta(TRUE))
"""
    )
    codes, days, theta, tweedie, speed, dist, tdist = (numbers(line) for line in lines)
    return {
        "quine": {
            "x": np.reshape(codes, (4, len(days))).T.tolist(),
            "y": days,
            "negbin": {"theta": theta[0]},
            "tweedie": {"p": tweedie[0], "phi": tweedie[1]},
        },
        "cars": {"x": speed, "y": dist, "tdist": {"nu": tdist[0], "sigma": tdist[1]}},
    }


def smooth() -> dict:
    rng = np.random.default_rng(11)
    n = 500
    x = rng.uniform(0.0, 1.0, n)
    latent = 3.0 * np.sin(2.0 * np.pi * x) + rng.logistic(size=n)
    y = 1 + np.searchsorted([-1.0, 0.3, 2.0], latent)
    grid = np.linspace(0.0, 1.0, 11)
    with tempfile.TemporaryDirectory() as tmp:
        csv = pathlib.Path(tmp) / "smooth.csv"
        np.savetxt(csv, np.column_stack([x, y]), delimiter=",", header="x,y", comments="",
                   fmt="%.17g")
        lines = rscript(
            f"""
suppressMessages(library(mgcv))
d <- read.csv("{csv}")
b <- gam(y ~ s(x, bs = "cr", k = 10), family = ocat(R = 4), data = d, method = "REML")
f <- function(v) cat(sprintf("%.17g", v), "\\n")
f(b$family$getTheta(TRUE))
f(t(predict(b, data.frame(x = seq(0, 1, length.out = 11)), type = "response")))
f(sum(b$edf))
"""
        )
    cut_points, proba, edf = (numbers(line) for line in lines)
    return {
        "x": x.tolist(),
        "y": y.astype(float).tolist(),
        "grid": grid.tolist(),
        "cut_points": cut_points,
        "proba": np.reshape(proba, (grid.size, 4)).tolist(),
        "edf_total": edf[0],
    }


if __name__ == "__main__":
    reference = {"housing": housing(), "smooth": smooth(), **shape_families()}
    (DATA / "family_reference.json").write_text(json.dumps(reference, indent=1) + "\n")
