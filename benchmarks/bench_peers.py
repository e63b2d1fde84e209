"""One table of fit times and peak memory: zelki on one thread and on every core against mgcv's
gam, bam and bam(discrete = TRUE, nthreads = 1), and pyGAM.

Cases: Gaussian, Poisson and binomial fits of one cubic regression spline (k = 10) and a Gaussian
additive model of three cr smooths and a te(5, 5) surface. Every tool fits the same simulated data
in a fresh process, timed around the fit alone: the median of --reps runs in that process up to
--reps-max-n rows (the first run pays the fresh process's page faults, and a single run on a
shared machine is noisy), one run above; its peak is the process's peak resident memory, data included. A peer that is not
installed, or that runs past --timeout, shows as such. Each ratio is the column's time over
zelki's on one thread: above 1 for a peer means zelki is faster, below 1 for zelki on every core
is its speed-up.

    OPENBLAS_NUM_THREADS=1 .venv/bin/python benchmarks/bench_peers.py \\
        [--sizes 10000 100000 1000000] [--pygam-python /tmp/pygam-venv/bin/python]

pyGAM is looked for in --pygam-python (a separate environment, as its pins clash with ours); R
with mgcv through Rscript. mgcv's gam is run up to --gam-max-n rows (its n×p QR and REML search
grow slow beyond), every other tool at every size.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

CASES = ("gaussian", "poisson", "binomial", "additive")
ADDITIVE_TERMS = [(0, "cr"), (1, "cr"), (2, "cr"), ((0, 3), "te", (5, 5))]
R_FAMILY = {"gaussian": "gaussian()", "poisson": "poisson()", "binomial": "binomial()",
            "additive": "gaussian()"}
R_FORMULA = {
    "additive": 'y ~ s(x0, bs = "cr") + s(x1, bs = "cr") + s(x2, bs = "cr") + '
                'te(x0, x3, bs = "cr", k = c(5, 5))',
}
R_SINGLE = 'y ~ s(x0, bs = "cr", k = 10)'
R_CALLS = {
    "gam": 'gam({f}, family = {fam}, data = d, method = "REML")',
    "bam": 'bam({f}, family = {fam}, data = d, method = "fREML")',
    "bam_discrete": 'bam({f}, family = {fam}, data = d, method = "fREML", discrete = TRUE, '
                    'nthreads = 1)',
}
PYGAM_CLASS = {"gaussian": "LinearGAM", "poisson": "PoissonGAM", "binomial": "LogisticGAM",
               "additive": "LinearGAM"}


def simulate(case: str, n: int, seed: int = 1) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    if case == "additive":
        x = rng.uniform(0.0, 1.0, (n, 4))
        f = (np.sin(2.0 * np.pi * x[:, 0]) + np.exp(2.0 * x[:, 1]) / 4.0
             + 5.0 * x[:, 2] ** 2 * (1.0 - x[:, 2]) + np.sin(3.0 * x[:, 0] * x[:, 3]))
        return x, f + rng.normal(0.0, 0.3, n)
    x = rng.uniform(0.0, 1.0, (n, 1))
    f = np.sin(2.0 * np.pi * x[:, 0])
    if case == "gaussian":
        return x, f + rng.normal(0.0, 0.3, n)
    if case == "poisson":
        return x, rng.poisson(np.exp(1.0 + f)).astype(float)
    return x, (rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-2.0 * f))).astype(float)


# ------------------------------------------------------------- Python workers (fresh process)


def _peak_rss_bytes() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def worker(tool: str, case: str, data: str, reps: int, threads: int) -> None:
    loaded = np.load(data)
    x, y = loaded["x"], loaded["y"]
    if tool == "zelki":
        import zelki

        def run():
            if case == "additive":
                return zelki.fit_additive("gaussian", x, y, ADDITIVE_TERMS, n_threads=threads)
            return zelki.fit(case, x, y, k=10, n_threads=threads)
    else:
        import pygam

        def run():
            if case == "additive":
                terms = (pygam.s(0, n_splines=10) + pygam.s(1, n_splines=10)
                         + pygam.s(2, n_splines=10) + pygam.te(0, 3, n_splines=5))
            else:
                terms = pygam.s(0, n_splines=10)
            return getattr(pygam, PYGAM_CLASS[case])(terms).gridsearch(x, y, progress=False)

    times = []
    for _ in range(reps):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    print(json.dumps({"median": statistics.median(times), "peak": _peak_rss_bytes()}))


def run_python(python: str, tool: str, case: str, data: Path, reps: int, threads: int,
               timeout: float) -> dict:
    cmd = [python, __file__, "--worker", tool, case, str(data), str(reps), str(threads)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    if tool == "pygam":
        env.pop("PYTHONPATH")
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, check=True,
                             env=env)
    except subprocess.TimeoutExpired:
        return {"error": f">{timeout:.0f}s"}
    except subprocess.CalledProcessError as e:
        return {"error": "failed: " + ((e.stderr.strip().splitlines() or ["?"])[-1][:40])}
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_r(call: str, case: str, csv: Path, reps: int, timeout: float) -> dict:
    formula = R_FORMULA.get(case, R_SINGLE)
    fit = R_CALLS[call].format(f=formula, fam=R_FAMILY[case])
    script = f"""
suppressMessages(library(mgcv))
d <- read.csv("{csv}")
t <- numeric({reps})
for (i in seq_len({reps})) t[i] <- system.time(invisible({fit}))[["elapsed"]]
peak <- as.numeric(sub(" kB", "", grep("VmHWM", readLines("/proc/self/status"), value = TRUE)
                       |> sub(pattern = "VmHWM:\\\\s*", replacement = "")))
cat(median(t), peak * 1024, "\\n")
"""
    try:
        out = subprocess.run(["Rscript", "-e", script], capture_output=True, text=True,
                             timeout=timeout, check=True)
    except subprocess.TimeoutExpired:
        return {"error": f">{timeout:.0f}s"}
    except subprocess.CalledProcessError as e:
        return {"error": "failed: " + ((e.stderr.strip().splitlines() or ["?"])[-1][:40])}
    median, peak = out.stdout.split()[-2:]
    return {"median": float(median), "peak": float(peak)}


def have_mgcv() -> bool:
    if shutil.which("Rscript") is None:
        return False
    return subprocess.run(["Rscript", "-e", "library(mgcv)"], capture_output=True).returncode == 0


def have_pygam(python: str) -> bool:
    if not Path(python).exists():
        return False
    return subprocess.run([python, "-c", "import pygam"], capture_output=True).returncode == 0


def cell(result: dict | None, base: dict | None) -> str:
    if result is None:
        return f"{'-':>22}"
    if "error" in result:
        return f"{result['error']:>22}"
    ratio = ""
    if base is not None and "median" in base:
        ratio = f"{result['median'] / base['median']:.2f}x"
    return f"{result['median']:8.3f}s {ratio:>6} {result['peak'] / 2**20:5.0f}M"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--cases", nargs="+", default=list(CASES))
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--reps-max-n", type=int, default=1_000_000,
                        help="largest n timed as the median of --reps runs; one run above")
    parser.add_argument("--timeout", type=float, default=600.0)
    parser.add_argument("--gam-max-n", type=int, default=100_000)
    parser.add_argument("--pygam-python", default="/tmp/pygam-venv/bin/python")
    parser.add_argument("--only", nargs="+", help="run only these columns (zelki_1, zelki_all, "
                        "gam, bam, bam_discrete, pygam)")
    args = parser.parse_args()

    columns = ["zelki_1", "zelki_all"]
    if have_mgcv():
        columns += ["gam", "bam", "bam_discrete"]
    if have_pygam(args.pygam_python):
        columns.append("pygam")
    if args.only:
        columns = [c for c in columns if c in args.only]
    cores = os.cpu_count() or 1
    print(f"zelki_all: {cores} threads; OPENBLAS_NUM_THREADS="
          f"{os.environ.get('OPENBLAS_NUM_THREADS', 'unset')}; cell = median time, ratio to "
          "zelki_1 (this column's time / zelki_1's), peak resident memory of the process")
    print(f"{'case':9} {'n':>8} " + " ".join(f"{c:>22}" for c in columns), flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        for case in args.cases:
            for n in args.sizes:
                x, y = simulate(case, n)
                data = Path(tmp) / "data.npz"
                np.savez(data, x=x, y=y)
                csv = Path(tmp) / "data.csv"
                if any(c in columns for c in ("gam", "bam", "bam_discrete")):
                    names = ",".join(f"x{j}" for j in range(x.shape[1])) + ",y"
                    np.savetxt(csv, np.column_stack([x, y]), delimiter=",", header=names,
                               comments="", fmt="%.17g")
                reps = args.reps if n <= args.reps_max_n else 1
                results = {}
                for column in columns:
                    if column == "zelki_1":
                        results[column] = run_python(sys.executable, "zelki", case, data, reps, 1,
                                                     args.timeout)
                    elif column == "zelki_all":
                        results[column] = run_python(sys.executable, "zelki", case, data, reps,
                                                     cores, args.timeout)
                    elif column == "pygam":
                        results[column] = run_python(args.pygam_python, "pygam", case, data, reps,
                                                     1, args.timeout)
                    elif column == "gam" and n > args.gam_max_n:
                        results[column] = None
                    else:
                        results[column] = run_r(column, case, csv, reps, args.timeout)
                base = results.get("zelki_1")
                print(f"{case:9} {n:>8} " + " ".join(cell(results[c], base) for c in columns),
                      flush=True)
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]))
        sys.exit(0)
    sys.exit(main())
