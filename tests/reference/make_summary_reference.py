"""Simulates tests/python/data/summary_sim.csv and records mgcv's summaries of two models on it.

The reference comes from mgcv, an independent implementation of the same models and tests:
    gam(y ~ s(x0, bs = "cr") + s(x1, bs = "cr", k = 8) + s(x4, bs = "cr")
          + te(x2, x3, bs = "cr", k = c(5, 5), np = FALSE), method = "REML")
with family gaussian() for y and poisson() for count. Recorded per smooth: edf, Ref.df, the F or
chi-square statistic and its p-value (summary.gam); per model: adjusted R², deviance explained,
scale, the REML score, -2 log L + 2(Σ edf + an estimated scale) (the criterion without the
smoothing-parameter correction) and k.check's k', edf and k-index. x4 has a weak effect so that
one p-value lies in the body of its distribution. The same numbers are recorded for a Gaussian
model of scikit-learn's diabetes data.
Run from the repository root with R and mgcv installed; it rewrites the CSV and the JSON.
"""

import json
import pathlib
import subprocess
import tempfile

import numpy as np

DATA = pathlib.Path(__file__).resolve().parents[1] / "python" / "data"

rng = np.random.default_rng(5)
n = 400
x = rng.uniform(0.0, 1.0, (5, n))
eta = (
    np.sin(2 * np.pi * x[0])
    + 0.5 * x[1]
    + 0.15 * np.sin(3 * x[4])
    + np.exp(-5 * ((x[2] - 0.5) ** 2 + (x[3] - 0.5) ** 2))
)
y = eta + rng.normal(0, 0.3, n)
count = rng.poisson(np.exp(eta))
csv = DATA / "summary_sim.csv"
np.savetxt(
    csv,
    np.column_stack([*x, y, count]),
    delimiter=",",
    header="x0,x1,x2,x3,x4,y,count",
    comments="",
    fmt="%.17g",
)
script = f"""
suppressMessages(library(mgcv))
d <- read.csv("{csv}")
rhs <- "s(x0, bs = 'cr') + s(x1, bs = 'cr', k = 8) + s(x4, bs = 'cr') +
        te(x2, x3, bs = 'cr', k = c(5, 5), np = FALSE)"
emit <- function(case, name, v) cat(case, name, sprintf("%.17g", v), "\\n")
for (case in list(list("gaussian", "y", gaussian()), list("poisson", "count", poisson()))) {{
  b <- gam(as.formula(paste(case[[2]], "~", rhs)), data = d, family = case[[3]], method = "REML")
  s <- summary(b)
  set.seed(1)
  k <- k.check(b)
  c1 <- case[[1]]
  emit(c1, "edf", s$s.table[, 1]); emit(c1, "ref_df", s$s.table[, 2])
  emit(c1, "statistic", s$s.table[, 3]); emit(c1, "p_value", s$s.table[, 4])
  emit(c1, "r_squared_adjusted", s$r.sq); emit(c1, "deviance_explained", s$dev.expl)
  emit(c1, "scale", b$sig2); emit(c1, "reml", b$gcv.ubre[[1]])
  emit(c1, "aic_uncorrected",
       -2 * as.numeric(logLik(b)) + 2 * (sum(b$edf) + (c1 == "gaussian")))
  emit(c1, "k_prime", k[, 1]); emit(c1, "k_edf", k[, 2]); emit(c1, "k_index", k[, 3])
}}
cat("mgcv version", as.character(packageVersion("mgcv")), "\\n")
"""
result = subprocess.run(["Rscript", "-e", script], capture_output=True, text=True, check=True)
reference: dict = {}
for line in result.stdout.splitlines():
    case, name, *values = line.split()
    if case == "mgcv":
        reference["mgcv_version"] = values[0]
        continue
    numbers = [float(v) for v in values]
    reference.setdefault(case, {})[name] = numbers if len(numbers) > 1 else numbers[0]

# Real data: the diabetes data that scikit-learn ships (442 patients), the disease progression
# on BMI, log triglycerides (s5) and a surface of age and blood pressure.
from sklearn.datasets import load_diabetes  # noqa: E402

diabetes = load_diabetes(scaled=False, as_frame=True).frame
diabetes_csv = pathlib.Path(tempfile.mkdtemp()) / "diabetes.csv"
diabetes.to_csv(diabetes_csv, index=False)
script = f"""
suppressMessages(library(mgcv))
d <- read.csv("{diabetes_csv}")
b <- gam(target ~ s(bmi, bs = "cr") + s(s5, bs = "cr") +
         te(age, bp, bs = "cr", k = c(5, 5), np = FALSE), data = d, method = "REML")
s <- summary(b)
emit <- function(name, v) cat("diabetes", name, sprintf("%.17g", v), "\\n")
emit("edf", s$s.table[, 1]); emit("ref_df", s$s.table[, 2])
emit("statistic", s$s.table[, 3]); emit("p_value", s$s.table[, 4])
emit("r_squared_adjusted", s$r.sq); emit("deviance_explained", s$dev.expl)
emit("scale", b$sig2); emit("reml", b$gcv.ubre[[1]])
emit("aic_uncorrected", -2 * as.numeric(logLik(b)) + 2 * (sum(b$edf) + 1))
"""
result = subprocess.run(["Rscript", "-e", script], capture_output=True, text=True, check=True)
for line in result.stdout.splitlines():
    case, name, *values = line.split()
    numbers = [float(v) for v in values]
    reference.setdefault(case, {})[name] = numbers if len(numbers) > 1 else numbers[0]
(DATA / "summary_sim.json").write_text(json.dumps(reference, indent=1) + "\n")
