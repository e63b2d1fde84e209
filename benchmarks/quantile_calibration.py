"""Calibration of the quantile fit on simulated heteroscedastic data: the fraction of the
responses below each fitted curve, the RMS distance to the true quantile curve, the chosen loss
scale and the CPU time of the fit (single-threaded, so the wall time of an idle machine).

    OPENBLAS_NUM_THREADS=1 python benchmarks/quantile_calibration.py [--n 2000] [--seeds 1 2]

Data: x ~ U(0, 1), y = sin(2πx) + (0.2 + 0.8x)·N(0, 1); the true τ-quantile is
sin(2πx) + (0.2 + 0.8x)·Φ⁻¹(τ).
"""

import argparse
import time
from statistics import NormalDist

import numpy as np

import zelki

TAUS = (0.02, 0.05, 0.1, 0.5, 0.9, 0.95)


def simulate(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, n)
    y = np.sin(2.0 * np.pi * x) + (0.2 + 0.8 * x) * rng.standard_normal(n)
    return x[:, None], y


def true_quantile(x, tau):
    return np.sin(2.0 * np.pi * x) + (0.2 + 0.8 * x) * NormalDist().inv_cdf(tau)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=2000)
    parser.add_argument("--seeds", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--taus", type=float, nargs="+", default=list(TAUS))
    parser.add_argument("--additive", action="store_true", help="fit through fit_additive")
    args = parser.parse_args()
    print(f"n={args.n}  {'tau':>5} {'seed':>4} {'below':>7} {'rms':>8} {'edf':>6} "
          f"{'sigma':>9} {'conv':>5} {'cpu s':>7}")
    for tau in args.taus:
        for seed in args.seeds:
            x, y = simulate(args.n, seed)
            start = time.process_time()
            if args.additive:
                m = zelki.fit_additive("quantile", x, y, [(0, "cr")], tau=tau)
            else:
                m = zelki.fit("quantile", x, y, tau=tau)
            elapsed = time.process_time() - start
            fitted = m.predict(x)
            below = np.mean(y < fitted)
            rms = np.sqrt(np.mean((fitted - true_quantile(x[:, 0], tau)) ** 2))
            print(f"         {tau:5.2f} {seed:4d} {below:7.4f} {rms:8.4f} {m.edf_total:6.2f} "
                  f"{m.scale:9.4g} {str(m.converged):>5} {elapsed:7.3f}")


if __name__ == "__main__":
    main()
