"""Records mgcv's REML fits of ordered-categorical models with an offset, and MASS::polr's fit of
the same parametric model, for tests/python/test_ocat_quantile.py.

- ocat_offset_sim.csv: n = 2000 draws of t on [0, 1] and a known offset o ~ N(0, 1.5²), with
  categories cut at (−1, 0.5, 2) from 0.4 + 1.5 sin(2πt) + o + logistic noise; mgcv fits
  y ~ s(t, bs = "cr") + offset(o) with ocat(R = 4).
- housing.csv: MASS::housing (satisfaction in three ordered levels, frequency weights), the
  factors as integer codes in R's level order; the offset 0.4·[Cont = High] stands for a known
  effect. mgcv fits y ~ Infl + Type + offset(o) with ocat(R = 3) and weights Freq; polr fits the
  same cumulative logit model without penalty, an implementation independent of both.

mgcv and polr each write their cut points, coefficients (mgcv also edf and η with the offset).
Run from the repository root with R, mgcv and MASS installed; it rewrites the CSVs and the JSON.
"""

import json
import pathlib
import subprocess

import numpy as np

DATA = pathlib.Path(__file__).resolve().parents[1] / "python" / "data"

rng = np.random.default_rng(17)
n = 2000
t = rng.uniform(0.0, 1.0, n)
o = rng.normal(0.0, 1.5, n)
latent = 0.4 + 1.5 * np.sin(2.0 * np.pi * t) + o + rng.logistic(size=n)
y = 1.0 + np.searchsorted(np.array([-1.0, 0.5, 2.0]), latent)
sim = DATA / "ocat_offset_sim.csv"
np.savetxt(sim, np.column_stack([t, o, y]), delimiter=",", header="t,o,y", comments="",
           fmt="%.17g")
housing = DATA / "housing.csv"

script = f"""
suppressMessages({{library(mgcv); library(MASS)}})
tight <- gam.control(epsilon = 1e-12, newton = list(conv.tol = 1e-13), mgcv.tol = 1e-13)
h <- data.frame(Sat = as.integer(housing$Sat), Infl = as.integer(housing$Infl),
                Type = as.integer(housing$Type), Cont = as.integer(housing$Cont),
                Freq = housing$Freq)
write.csv(h, "{housing}", row.names = FALSE)
h$o <- 0.4 * (h$Cont == 2)
s <- read.csv("{sim}")
out <- function(name, values) cat(name, sprintf("%.17g", values), "\\n")
m <- gam(y ~ s(t, bs = "cr") + offset(o), family = ocat(R = 4), data = s, method = "REML",
         control = tight)
out("sim_cut_points", m$family$getTheta(TRUE))
out("sim_edf", sum(m$edf))
out("sim_eta", m$linear.predictors)
m <- gam(Sat ~ factor(Infl) + factor(Type) + offset(o), family = ocat(R = 3), data = h,
         weights = Freq, method = "REML", control = tight)
out("housing_cut_points", m$family$getTheta(TRUE))
out("housing_beta", coef(m))
p <- polr(factor(Sat) ~ factor(Infl) + factor(Type) + offset(o), data = h, weights = Freq,
          control = list(reltol = 1e-14))
out("polr_zeta", p$zeta)
out("polr_beta", coef(p))
cat("versions", packageDescription("mgcv")$Version, packageDescription("MASS")$Version, "\\n")
"""
result = subprocess.run(["Rscript", "-e", script], capture_output=True, text=True, check=True)
reference = {}
for line in result.stdout.splitlines():
    name, *values = line.split()
    reference[name] = values if name == "versions" else [float(v) for v in values]
(DATA / "ocat_offset.json").write_text(json.dumps(reference) + "\n")
