"""Side-by-side fits of zelki and the R package mgcv (gam, method = "REML") on real data sets.

Each case names an R data set, the columns to smooth, the response and the family in both
systems. R exports the complete rows and its own fit (total edf, the linear predictor and its
standard errors, the shape parameters); zelki fits the same rows, and the table reports how far
apart they are:
  edf      total effective degrees of freedom of each fit,
  d_eta    max |η_zelki − η_mgcv| relative to the range of η_mgcv,
  d_se     max |se_zelki − se_mgcv| / se_mgcv over the rows, for the standard errors of η,
  shape    the estimated shape parameters (θ, p, ν …) side by side.

Run: .venv/bin/python benchmarks/compare_mgcv.py   (needs Rscript with mgcv and MASS)
"""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import zelki


@dataclass
class Case:
    name: str
    data: str  # R expression of a data frame
    xs: list[str]  # smoothed columns
    y: str  # R expression of the response, in the data frame's columns
    zelki_family: str
    r_family: str
    k: int = 10
    kwargs: dict = field(default_factory=dict)
    r_shape: str = "NA"  # R expression of the shape parameters of the fit `b`


CASES = [
    Case("gaussian mcycle", "MASS::mcycle", ["times"], "accel", "gaussian", "gaussian()"),
    Case("poisson exp(12x)",
         "local({set.seed(1); x <- runif(200); data.frame(x = x, y = rpois(200, exp(12 * x)))})",
         ["x"], "y", "poisson", "poisson()"),
    Case("binomial Pima glu", "MASS::Pima.tr", ["glu"], "as.numeric(type == 'Yes')", "binomial",
         "binomial()"),
    Case("binomial Pima glu+bmi", "MASS::Pima.tr", ["glu", "bmi"], "as.numeric(type == 'Yes')",
         "binomial", "binomial()"),
    Case("gamma ozone~temp", "na.omit(airquality)", ["Temp"], "Ozone", "gamma",
         "Gamma(link = 'log')"),
    Case("inverse gaussian ozone~temp", "na.omit(airquality)", ["Temp"], "Ozone",
         "inverse_gaussian", "inverse.gaussian(link = 'log')"),
    Case("quasipoisson epil age", "MASS::epil", ["age"], "y", "quasipoisson", "quasipoisson()"),
    Case("negbin epil age", "MASS::epil", ["age"], "y", "nb", "nb()",
         r_shape="b$family$getTheta(TRUE)"),
    Case("scaled t mcycle", "MASS::mcycle", ["times"], "accel", "tdist", "scat()",
         r_shape="b$family$getTheta(TRUE)"),
    Case("scaled t mcycle + outlier",
         "local({d <- MASS::mcycle; d$accel[60] <- d$accel[60] + 300; d})", ["times"], "accel",
         "tdist", "scat()", r_shape="b$family$getTheta(TRUE)"),
    Case("tweedie rainfall-like",
         "local({set.seed(3); x <- runif(500); mu <- exp(0.3 + sin(2*pi*x)); "
         "n <- rpois(500, mu^0.9/(1.1*0.9)); "
         "y <- sapply(n, function(k) if (k == 0) 0 else sum(rgamma(k, shape = 9, scale = mu^0.1*1.1*0.1/0.9*0.9/9*10))); "
         "data.frame(x = x, y = y)})",
         ["x"], "y", "tweedie", "tw()", r_shape="b$family$getTheta(TRUE)"),
    Case("tweedie p near 1",
         "local({set.seed(4); x <- runif(600); "
         "data.frame(x = x, y = rTweedie(exp(0.2 + sin(2*pi*x)), p = 1.02, phi = 0.6))})",
         ["x"], "y", "tweedie", "tw()", r_shape="b$family$getTheta(TRUE)"),
]

R_TEMPLATE = r"""
suppressMessages({library(mgcv); library(MASS)})
d <- @data@
d$.y <- with(d, @y@)
d <- d[complete.cases(d[, c(@cols@, ".y")]), ]
b <- gam(@formula@, data = d, family = @family@, method = "REML")
write.csv(d[, c(@cols@, ".y")], "@dir@/data.csv", row.names = FALSE)
shape <- tryCatch(@shape@, error = function(e) NA)
se <- predict(b, se.fit = TRUE)$se.fit
cat(paste0('{"edf": ', sum(b$edf), ', "eta": [',
           paste(format(b$linear.predictors, digits = 17), collapse = ","),
           '], "se": [', paste(format(se, digits = 17), collapse = ","),
           '], "shape": [', paste(format(shape, digits = 17), collapse = ","), ']}'),
    file = "@dir@/fit.json")
"""


def run_case(case: Case, work: Path) -> dict:
    smooths = " + ".join(f"s({c}, bs = 'cr', k = {case.k})" for c in case.xs)
    script = R_TEMPLATE
    for key, value in {"data": case.data, "y": case.y,
                       "cols": ", ".join(f"'{c}'" for c in case.xs),
                       "formula": f".y ~ {smooths}", "family": case.r_family,
                       "dir": str(work), "shape": case.r_shape}.items():
        script = script.replace(f"@{key}@", value)
    (work / "fit.R").write_text(script)
    done = subprocess.run(["Rscript", str(work / "fit.R")], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip().splitlines()[-1])
    ref = json.loads((work / "fit.json").read_text().replace("NA", "null"))
    table = np.genfromtxt(work / "data.csv", delimiter=",", skip_header=1)
    x = np.ascontiguousarray(table[:, :-1])
    y = np.ascontiguousarray(table[:, -1])
    if len(case.xs) == 1:
        model = zelki.fit(case.zelki_family, x, y, k=case.k, **case.kwargs)
    else:
        terms = [(j, "cr", case.k) for j in range(len(case.xs))]
        model = zelki.fit_additive(case.zelki_family, x, y, terms, **case.kwargs)
    eta = model.predict(x)
    eta_ref = np.asarray(ref["eta"])
    spread = np.ptp(eta_ref) or 1.0
    # Standard errors of η from the 95% Wald interval on the link scale.
    fit, _, upper = model.predict_ci(x, level=0.95, scale="link")
    se = (upper - fit) / 1.959963984540054
    se_ref = np.asarray(ref["se"])
    return {
        "case": case.name,
        "n": len(y),
        "edf_zelki": model.edf_total,
        "edf_mgcv": ref["edf"],
        "d_eta": float(np.max(np.abs(eta - eta_ref)) / spread),
        "d_se": float(np.max(np.abs(se - se_ref) / se_ref)),
        "converged": model.converged,
        "iters": model.n_iters,
        "scale_zelki": model.scale,
        "shape_mgcv": ref["shape"],
    }


def main() -> int:
    if shutil.which("Rscript") is None:
        print("Rscript not found: apt-get install r-base-core r-cran-mgcv r-cran-mass")
        return 1
    print(f"{'case':32s} {'n':>5s} {'edf zelki':>10s} {'edf mgcv':>9s} {'d_eta':>9s} "
          f"{'d_se':>9s} {'conv':>5s} {'it':>3s}  scale(zelki)  shape(mgcv)")
    for case in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            try:
                r = run_case(case, Path(tmp))
            except Exception as error:  # noqa: BLE001 - report and go on with the next case
                print(f"{case.name:32s} failed: {type(error).__name__}: {error}")
                continue
        shape = ", ".join(f"{v:.4g}" for v in r["shape_mgcv"] if v is not None)
        print(f"{r['case']:32s} {r['n']:5d} {r['edf_zelki']:10.3f} {r['edf_mgcv']:9.3f} "
              f"{r['d_eta']:9.2e} {r['d_se']:9.2e} {str(r['converged']):>5s} {r['iters']:3d}  "
              f"{r['scale_zelki']:11.4g}  {shape}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
