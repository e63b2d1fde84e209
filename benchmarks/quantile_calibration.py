"""Calibration of the quantile fit on simulated heteroscedastic data: the fraction of the
responses below each fitted curve, the RMS distance to the true quantile curve, the chosen loss
scale and the CPU time of the fit (single-threaded, so the wall time of an idle machine).

    OPENBLAS_NUM_THREADS=1 python benchmarks/quantile_calibration.py [--n 2000] [--seeds 1 2]

Data: x ~ U(0, 1), y = sin(2πx) + (0.2 + 0.8x)·N(0, 1); the true τ-quantile is
sin(2πx) + (0.2 + 0.8x)·Φ⁻¹(τ).

By default the fit corrects a location-scale pilot curve (elf_pilot=True); --no-pilot fits with
the loss alone. `ratio` is the RMS over the RMS of the fit with the rule-of-thumb loss scale σ = λ that quantile
fits used before the loss scale was calibrated, read from quantile_calibration_baseline.json
(n = 2000, seeds 1–40); the last line per τ is the mean of the ratios over the seeds run. The
baseline was written by `--write-baseline` with zelki built from commit 5a3fd57.
"""

import argparse
import json
import pathlib
import time
from statistics import NormalDist

import numpy as np

import zelki

TAUS = (0.02, 0.05, 0.1, 0.5, 0.9, 0.95)
BASELINE = pathlib.Path(__file__).with_name("quantile_calibration_baseline.json")


def simulate(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, n)
    y = np.sin(2.0 * np.pi * x) + (0.2 + 0.8 * x) * rng.standard_normal(n)
    return x[:, None], y


def true_quantile(x, tau):
    return np.sin(2.0 * np.pi * x) + (0.2 + 0.8 * x) * NormalDist().inv_cdf(tau)


def rms_to_truth(model, x, tau):
    return float(np.sqrt(np.mean((model.predict(x) - true_quantile(x[:, 0], tau)) ** 2)))


def write_baseline(taus, seeds, n):
    """RMS of the installed build's automatic fit per τ and seed: run against the old build."""
    table = {f"{tau:g}": {} for tau in taus}
    for tau in taus:
        for seed in seeds:
            x, y = simulate(n, seed)
            fit = zelki.fit("quantile", x, y, tau=tau)
            table[f"{tau:g}"][str(seed)] = round(rms_to_truth(fit, x, tau), 6)
    BASELINE.write_text(json.dumps({"n": n, "rms": table}, indent=1) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=2000)
    parser.add_argument("--seeds", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--taus", type=float, nargs="+", default=list(TAUS))
    parser.add_argument("--additive", action="store_true", help="fit through fit_additive")
    parser.add_argument("--no-pilot", action="store_true",
                        help="the loss alone (elf_pilot=False), without the location-scale pilot")
    parser.add_argument("--write-baseline", action="store_true",
                        help="record this build's RMS for seeds 1-40 as the baseline")
    args = parser.parse_args()
    if args.write_baseline:
        write_baseline(args.taus, range(1, 41), args.n)
        return
    baseline = {}
    if BASELINE.exists():
        stored = json.loads(BASELINE.read_text())
        if stored["n"] == args.n:
            baseline = stored["rms"]
    print(f"n={args.n}  {'tau':>5} {'seed':>4} {'below':>7} {'rms':>8} {'ratio':>6} {'edf':>6} "
          f"{'sigma':>9} {'conv':>5} {'cpu s':>7}")
    for tau in args.taus:
        ratios, rms_all, old_all = [], [], []
        for seed in args.seeds:
            x, y = simulate(args.n, seed)
            start = time.process_time()
            pilot = not args.no_pilot
            if args.additive:
                m = zelki.fit_additive("quantile", x, y, [(0, "cr")], tau=tau, elf_pilot=pilot)
            else:
                m = zelki.fit("quantile", x, y, tau=tau, elf_pilot=pilot)
            elapsed = time.process_time() - start
            below = np.mean(y < m.predict(x))
            rms = rms_to_truth(m, x, tau)
            old = baseline.get(f"{tau:g}", {}).get(str(seed))
            ratio = f"{rms / old:6.3f}" if old else f"{'-':>6}"
            if old:
                ratios.append(rms / old)
                rms_all.append(rms)
                old_all.append(old)
            print(f"         {tau:5.2f} {seed:4d} {below:7.4f} {rms:8.4f} {ratio} "
                  f"{m.edf_total:6.2f} {m.scale:9.4g} {str(m.converged):>5} {elapsed:7.3f}")
        if ratios:
            print(f"         {tau:5.2f} mean ratio over {len(ratios)} seeds: {np.mean(ratios):.3f}"
                  f" (ratio of the mean RMS: {np.mean(rms_all) / np.mean(old_all):.3f})")


if __name__ == "__main__":
    main()
