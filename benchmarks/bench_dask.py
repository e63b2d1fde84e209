"""Fits from Dask collections: the cost of one partition's pass, the number of passes a fit makes,
and from them an estimate of a fit of 10⁹ rows on N workers.

On a distributed.LocalCluster (2 worker processes, one thread each) the script fits a Gaussian and
a Poisson additive model (cr smooth, te(4×4) surface, 4-level factor; p = 28) to n simulated rows
in partitions of a given size, counts the passes over the partitions, and times one partition's
pass of each kind in this process (the native block pass, no Dask). The in-memory fit of the same
rows is timed beside it, and the distributed fit is checked against it.

    OPENBLAS_NUM_THREADS=1 python benchmarks/bench_dask.py [--n 1000000] [--partition 250000]

The estimate for R rows on N workers assumes the partitions spread evenly and each worker runs its
partitions one after another: passes × (R / N × per-row cost of the pass + the measured per-pass
overhead of the scheduler).
"""

from __future__ import annotations

import argparse
import time

import numpy as np

TERMS = [(0, "cr", 10), ((1, 2), "te", (4, 4)), (3, "factor")]


def simulate(n: int, family: str, seed: int = 1) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    x = np.column_stack(
        [rng.uniform(0, 1, n), rng.uniform(0, 1, n), rng.uniform(0, 1, n),
         rng.integers(0, 4, n).astype(float)]
    )
    # Covariates rounded to 1e-4: 10⁴ distinct values per column, as measured data often have,
    # so that the distinct values the design gathers stay small.
    x[:, :3] = np.round(x[:, :3], 4)
    eta = np.sin(2 * np.pi * x[:, 0]) + 2 * x[:, 1] * x[:, 2] + 0.3 * x[:, 3] - 1
    if family == "gaussian":
        return x, eta + rng.normal(0, 0.3, n)
    return x, rng.poisson(np.exp(0.8 * eta + 1)).astype(float)


def per_row_costs(skeleton, family: str, x: np.ndarray, y: np.ndarray, p: int) -> dict[str, float]:
    """Seconds per row of one partition's pass of each kind, best of three."""
    from zelki import dask as zdask

    design = skeleton.design()
    rng = np.random.default_rng(0)
    beta = rng.normal(0, 0.01, p)
    h_inv = np.eye(p)
    base = {"beta": beta, "weighted_mean": 0.0, "mean": 0.0, "h_inv": np.zeros((0, 0)),
            "directions": np.zeros((0, 0))}
    kinds = ["gaussian"] if family == "gaussian" else ["iterate", "leverage"]
    costs = {}
    for kind in kinds:
        request = dict(base, kind=kind)
        if kind == "leverage":
            request.update(h_inv=h_inv, directions=rng.normal(0, 1, (p, 3)))
        best = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            design.block_pass(family, x, y, None, None, request)
            best = min(best, time.perf_counter() - start)
        costs[kind] = best / len(y)
    del zdask
    return costs


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--partition", type=int, default=250_000)
    parser.add_argument("--workers", type=int, nargs="*", default=[8, 32, 128])
    args = parser.parse_args()

    import dask
    import dask.array as da
    import distributed

    import zelki
    from zelki import dask as zdask

    with distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, dashboard_address=":0"
    ) as cluster, distributed.Client(cluster):
        # The scheduler's overhead of one pass: a map over 4 partitions and its reduction.
        start = time.perf_counter()
        for _ in range(20):
            dask.compute(zdask._tree_sum([dask.delayed(abs)(i) for i in range(4)], max))
        overhead = (time.perf_counter() - start) / 20
        print(f"scheduler overhead per pass (4 partitions): {overhead * 1e3:.1f} ms")
        print(f"{'family':10s}{'n':>10s}{'in-memory s':>13s}{'dask s':>9s}{'passes':>8s}"
              f"{'rel. η diff':>13s}  per-row cost of a pass (ns)")
        rows = []
        for family in ("gaussian", "poisson"):
            x, y = simulate(args.n, family)
            start = time.perf_counter()
            reference = zelki.fit_additive(family, x, y, TERMS, n_threads=2)
            in_memory = time.perf_counter() - start
            xd = da.from_array(x, chunks=(args.partition, 4)).persist()
            yd = da.from_array(y, chunks=(args.partition,)).persist()
            distributed.wait([xd, yd])
            passes = []
            compute = zdask.dask.compute

            def counting(*a, _compute=compute, **k):
                passes.append(1)
                return _compute(*a, **k)

            zdask.dask.compute = counting
            try:
                start = time.perf_counter()
                model = zdask.fit_additive(family, xd, yd, TERMS)
                elapsed = time.perf_counter() - start
            finally:
                zdask.dask.compute = compute
            eta, eta_ref = model.predict(x), reference.predict(x)
            difference = np.max(np.abs(eta - eta_ref)) / np.max(np.abs(eta_ref))
            block = slice(0, args.partition)
            skeleton = _skeleton_of(x, family)
            costs = per_row_costs(skeleton, family, x[block], y[block], len(model.beta))
            text = ", ".join(f"{k} {v * 1e9:.0f}" for k, v in costs.items())
            print(f"{family:10s}{args.n:10d}{in_memory:13.2f}{elapsed:9.2f}{len(passes):8d}"
                  f"{difference:13.1e}  {text}")
            rows.append((family, len(passes), costs))

        print("\nestimate for 10⁹ rows (partitions spread evenly; the pass kinds in the measured mix):")
        print(f"{'family':10s}" + "".join(f"{f'N = {w}':>12s}" for w in args.workers))
        for family, n_passes, costs in rows:
            # Gaussian: two cheap passes (moments, cross-products); Poisson: iterate passes with a
            # leverage pass per criterion evaluation, weighted as the fit makes them (about 4:1).
            per_row = (costs["gaussian"] if family == "gaussian"
                       else 0.8 * costs["iterate"] + 0.2 * costs["leverage"])
            estimates = [n_passes * (1e9 / w * per_row + overhead) for w in args.workers]
            print(f"{family:10s}" + "".join(f"{_duration(e):>12s}" for e in estimates))


def _skeleton_of(x: np.ndarray, family: str):
    """The skeleton zelki.dask builds, from the in-memory rows (for timing one partition)."""
    from zelki import dask as zdask

    del family
    columns = zdask._placed_columns(TERMS)
    values = {c: np.unique(x[:, c]) for c in columns}
    longest = max(len(v) for v in values.values())
    distinct = np.zeros((longest, x.shape[1]))
    for c, v in values.items():
        distinct[: len(v), c] = v
        distinct[len(v):, c] = v[-1]
    raw = zdask._Skeleton(TERMS, distinct, None)
    sums = raw.summary().raw_column_sums(x)
    return zdask._Skeleton(TERMS, distinct, sums)


def _duration(seconds: float) -> str:
    if seconds < 120:
        return f"{seconds:.0f} s"
    if seconds < 7200:
        return f"{seconds / 60:.0f} min"
    return f"{seconds / 3600:.1f} h"


if __name__ == "__main__":
    main()
