"""Simulates tests/python/data/terms_sim.csv, exports three real data sets from R, and records
mgcv's REML fits of models that use every term kind of the additive model language.

Each case pairs an mgcv formula with the zelki term list of the same model (see
tests/python/test_model_language.py); mgcv writes the total edf and the fitted linear predictor
(offset included), fitted with tolerances far below mgcv's defaults. Real data: MASS::Insurance (Poisson claims with an exposure offset),
MASS::Boston (house values: a thin-plate surface, a parametric term, by-factor smooths) and
datasets::nottem (monthly temperatures: a cyclic smooth of the month).
Run from the repository root with R, mgcv and MASS installed; it rewrites the CSVs and the JSON.
"""

import json
import pathlib
import subprocess

import numpy as np

DATA = pathlib.Path(__file__).resolve().parents[1] / "python" / "data"

rng = np.random.default_rng(3)
n = 400
x = np.column_stack(
    [
        rng.uniform(0, 1, n),
        rng.uniform(0, 1, n),
        rng.integers(0, 3, n).astype(float),
        rng.uniform(-1, 1, n),
    ]
)
exposure = rng.uniform(0.5, 2, n)
eta = np.sin(2 * np.pi * x[:, 0]) + 0.5 * x[:, 2] + x[:, 3] * np.cos(3 * x[:, 1])
y = eta + rng.normal(0, 0.3, n)
counts = rng.poisson(exposure * np.exp(0.5 * np.sin(2 * np.pi * x[:, 0]) + 0.3 * x[:, 2]))
sim = DATA / "terms_sim.csv"
np.savetxt(sim, np.column_stack([x, y, counts, np.log(exposure)]), delimiter=",",
           header="x0,x1,x2,x3,y,yc,lo", comments="", fmt="%.17g")

# name: (data set, family, mgcv formula, knots argument)
CASES = {
    "linear_factor_cr": ("sim", "gaussian", "y ~ x3 + factor(x2) + s(x0, bs = 'cr')", "NULL"),
    "factor_by_factor": ("sim", "gaussian", "y ~ factor(x2) + s(x0, by = factor(x2), bs = 'cr')",
                         "NULL"),
    "by_numeric_cc": ("sim", "gaussian",
                      "y ~ s(x1, by = x3, bs = 'cr', k = 8) + s(x0, bs = 'cc', k = 8)", "NULL"),
    "cc_period": ("sim", "gaussian", "y ~ s(x0, bs = 'cc', k = 8)", "list(x0 = c(0, 1))"),
    "tp1": ("sim", "gaussian", "y ~ s(x0, bs = 'tp', k = 10)", "NULL"),
    "tp2": ("sim", "gaussian", "y ~ s(x0, x1, bs = 'tp', k = 20)", "NULL"),
    "tp3": ("sim", "gaussian", "y ~ s(x0, x1, x3, bs = 'tp', k = 30, m = 2)", "NULL"),
    "te_by": ("sim", "gaussian", "y ~ te(x0, x1, by = x3, k = 5, bs = 'cr')", "NULL"),
    "poisson_glm_offset": ("sim", "poisson", "yc ~ x3 + factor(x2) + offset(lo)", "NULL"),
    "poisson_cc_offset": ("sim", "poisson", "yc ~ factor(x2) + s(x0, bs = 'cc') + offset(lo)",
                          "NULL"),
    "insurance": ("insurance", "poisson",
                  "Claims ~ factor(District) + factor(Group) + factor(Age) + offset(log(Holders))",
                  "NULL"),
    "insurance_smooth": ("insurance", "poisson",
                         "Claims ~ factor(District) + s(Group, Age, bs = 'tp', k = 6) + "
                         "offset(log(Holders))", "NULL"),
    "boston_tp": ("boston", "gaussian",
                  "medv ~ crim + factor(chas) + s(lstat, rm, bs = 'tp', k = 25)", "NULL"),
    "boston_by": ("boston", "gaussian",
                  "medv ~ factor(chas) + s(lstat, by = factor(chas), bs = 'cr') + s(rm, bs = 'cr')",
                  "NULL"),
    "nottem": ("nottem", "gaussian", "temp ~ s(month, bs = 'cc', k = 10) + s(year, bs = 'cr')",
               "list(month = c(0.5, 12.5))"),
}

fits = "\n".join(
    f"""m <- gam({formula}, data = sets[["{data}"]], family = {family}(), method = "REML",
         knots = {knots}, control = tight)
res[["{name}"]] <- list(edf = sum(m$edf), eta = as.numeric(m$linear.predictors))"""
    for name, (data, family, formula, knots) in CASES.items()
)
script = f"""
suppressMessages({{library(mgcv); library(MASS)}})
ins <- data.frame(District = as.integer(Insurance$District), Group = as.integer(Insurance$Group),
                  Age = as.integer(Insurance$Age), Holders = Insurance$Holders,
                  Claims = Insurance$Claims)
bos <- Boston[, c("crim", "chas", "lstat", "rm", "medv")]
nt <- data.frame(month = as.numeric(cycle(nottem)), year = as.numeric(floor(time(nottem))),
                 temp = as.numeric(nottem))
write.csv(ins, "{DATA / 'insurance.csv'}", row.names = FALSE)
write.csv(bos, "{DATA / 'boston.csv'}", row.names = FALSE)
write.csv(nt, "{DATA / 'nottem.csv'}", row.names = FALSE)
# Outer and inner tolerances far below mgcv's defaults, so that the reference is the optimum
# itself rather than a point within mgcv's stopping tolerance of it.
tight <- gam.control(epsilon = 1e-12, newton = list(conv.tol = 1e-13), mgcv.tol = 1e-13)
sets <- list(sim = read.csv("{sim}"), insurance = ins, boston = bos, nottem = nt)
res <- list()
{fits}
for (name in names(res)) {{
  cat(name, sprintf("%.17g", res[[name]]$edf), sprintf("%.17g", res[[name]]$eta), "\\n")
}}
cat("mgcv", packageDescription("mgcv")$Version, "\\n")
"""
out = subprocess.run(["Rscript", "-e", script], capture_output=True, text=True, check=True)
reference = {}
for line in out.stdout.splitlines():
    name, *values = line.split()
    if name == "mgcv":
        reference["mgcv_version"] = values[0]
    else:
        reference[name] = {"edf_total": float(values[0]), "eta": [float(v) for v in values[1:]]}
(DATA / "terms_reference.json").write_text(json.dumps(reference) + "\n")
