"""Inputs that once crashed the interpreter, exhausted memory, hung, or returned a wrong answer as a
success. Each case runs in a child process, so that a segfault or an abort is reported as a failure
of that case instead of taking the test session down, and a hang is cut by a timeout."""

import subprocess
import sys
import textwrap

import pytest

# The data every case starts from: 200 draws of sin(2πx) + N(0, 0.3²) at uniform x.
PRELUDE = """
import numpy as np
import zelki
rng = np.random.default_rng(0)
x = rng.uniform(size=(200, 1))
y = np.sin(2 * np.pi * x[:, 0]) + rng.normal(0.0, 0.3, 200)
cats = np.ceil(3 * x[:, 0])
try:
{body}
except Exception as error:
    print(type(error).__name__ + ": " + str(error))
else:
    print("no exception")
"""

# A case that allocates nothing of the hostile size finishes in well under a second; the limit
# only has to tell a refusal from a runaway computation.
CHILD_TIMEOUT_S = 60

DISTINCT_50 = "exceeds the 50 distinct values of x[:, 0]"
R_UNIDENTIFIED = "exceeds what the data can identify"
ZERO_WEIGHTS = "weights are all 0; a fit needs at least one observation of positive weight"

CASES = [
    # Basis sizes beyond the data: a segfault from 2⁶³ on, the OOM killer at 3·10⁹, MemoryError at
    # 10⁶ and minutes of uninterruptible work at 4000.
    ("k=2**63", "zelki.fit('gaussian', x[:50], y[:50], k=2**63)", "ValueError: k=9223372036854775808 " + DISTINCT_50),
    ("k=2**64-1", "zelki.fit('gaussian', x[:50], y[:50], k=2**64 - 1)", "ValueError: k=18446744073709551615 " + DISTINCT_50),
    ("k=3e9", "zelki.fit('gaussian', x[:50], y[:50], k=3 * 10**9)", "ValueError: k=3000000000 " + DISTINCT_50),
    ("k=1e6", "zelki.fit('poisson', x[:50], np.round(np.exp(y[:50])), k=10**6)", "ValueError: k=1000000 " + DISTINCT_50),
    ("k=4000", "zelki.fit('gaussian', x[:50], y[:50], k=4000)", "ValueError: k=4000 " + DISTINCT_50),
    ("k=-1", "zelki.fit('gaussian', x, y, k=-1)", "OverflowError: can't convert negative int to unsigned"),
    ("ocat r=1e9", "zelki.fit('ocat', x, cats, r=10**9)", "ValueError: r=1000000000 " + R_UNIDENTIFIED),
    ("ocat r=1000", "zelki.fit('ocat', x, cats, r=1000)", "ValueError: r=1000 " + R_UNIDENTIFIED),
    ("ocat r=-3", "zelki.fit('ocat', x, cats, r=-3)", "OverflowError: can't convert negative int to unsigned"),
    ("ocat y=1.5", "zelki.fit('ocat', x, np.r_[1.5, cats[1:]], r=3)", "ValueError: Ocat requires y to be an integer in 1..=3; got y=1.5 at row 0"),
    # Covariates whose units used to matter.
    ("x*1e-12", "g = zelki.fit('gaussian', x * 1e-12, y); assert 5 < g.edf_total < 9, g.edf_total", "no exception"),
    ("x*1e140", "g = zelki.fit('gaussian', x * 1e140, y); assert g.n_iters > 0 and g.edf_total < 9, g.edf_total", "no exception"),
    ("constant x", "zelki.fit('gaussian', 0 * x + 3, y)", "ValueError: x[:, 0] has a single distinct value; a smooth needs at least 3"),
    # Data with nothing to fit, and terms that cannot be told apart.
    ("n=0", "zelki.fit('gaussian', x[:0], y[:0])", "ValueError: x[:, 0] has no values"),
    ("n=0 additive", "zelki.fit_additive('gaussian', x[:0], y[:0], [(0, 'cr')])", "ValueError: x[:, 0] has no values"),
    ("zero weights", "zelki.fit('gaussian', x, y, weights=np.zeros(200))", "ValueError: " + ZERO_WEIGHTS),
    ("zero weights quantile", "zelki.fit('quantile', x, y, weights=np.zeros(200))", "ValueError: " + ZERO_WEIGHTS),
    ("zero weights ocat", "zelki.fit('ocat', x, cats, r=3, weights=np.zeros(200))", "ValueError: " + ZERO_WEIGHTS),
    ("zero weights additive", "zelki.fit_additive('poisson', x, np.round(np.exp(y)), [(0, 'cr')], weights=np.zeros(200))", "ValueError: " + ZERO_WEIGHTS),
    ("duplicate terms", "zelki.fit_additive('gaussian', np.c_[x, x], y, [(0, 'cr'), (0, 'cr')])", "ValueError: term 1 repeats term 0"),
    ("unknown additive family", "zelki.fit_additive('nonsense', x, y, [(0, 'cr')])", "ValueError: unknown family nonsense; supported:"),
    ("y*1e-300", "zelki.fit('gaussian', x, y * 1e-300)", "ValueError: y varies by less than 1e-150"),
    # Intervals: a NaN standard error gives NaN bounds, and a level whose z is finite is accepted.
    # Quantiles beyond what the data can place: about n·τ observations lie below the curve.
    ("tau=1e-6", "zelki.fit('quantile', x, y, tau=1e-6)", "ValueError: tau=0.000001 is too extreme for 200 observations: about 0.0002 are expected below the curve"),
    ("tau=1-1e-12", "zelki.fit('quantile', x, y, tau=1 - 1e-12)", "ValueError: tau=0.999999999999 is too extreme for 200 observations"),
    ("tau=0.03", "g = zelki.fit('quantile', x, y, tau=0.03); assert g.converged", "no exception"),
    # A loss scale and smoothness of 1e-300 overflow the curvature: refused, not fitted into NaN
    # intervals. A loss scale of 1e-300 alone, with the automatic smoothness, is a learning rate
    # that leaves the penalty no weight: an unpenalised fit whose posterior is a point mass.
    ("elf_sigma=elf_lambda=1e-300", "zelki.fit('quantile', x, y, elf_sigma=1e-300, elf_lambda=1e-300)", "RuntimeError: singular system: ELF Cholesky"),
    ("elf_sigma=1e-300", "g = zelki.fit('quantile', x, y, elf_sigma=1e-300); m, lo, hi = g.predict_ci(x[:5]); assert g.edf_total > 9.99 and np.isfinite(lo).all() and (lo <= m).all() and (m <= hi).all()", "no exception"),
    ("level 1-1e-16", "m, lo, hi = zelki.fit('gaussian', x, y).predict_ci(x[:5], level=1 - 1e-16); assert (hi - lo > 0).all()", "no exception"),
    ("x spans ±1.7e308", "zelki.fit('gaussian', np.r_[-1.7e308, 0.0, 1.7e308, x[3:, 0]][:, None], y, k=3)", "ValueError: x[:, 0] spans a range too wide for a double"),
]


def run_child(script, cwd, timeout=CHILD_TIMEOUT_S):
    # Run from an empty directory: `python -c` puts the working directory first on sys.path, and
    # at the repository root the source package would shadow the installed one.
    return subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout, cwd=cwd
    )


@pytest.mark.parametrize("body, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_input_ends_cleanly(body, expected, tmp_path):
    child = run_child(PRELUDE.format(body=textwrap.indent(body, "    ")), tmp_path)
    assert child.returncode == 0, f"child died with {child.returncode}: {child.stderr[-2000:]}"
    assert child.stdout.strip().startswith(expected), child.stdout


MEMORY_SCRIPT = """
import resource
import numpy as np
import zelki
rng = np.random.default_rng(0)
n = 600_000
x = rng.uniform(size=(n, 1))
y = (rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-np.sin(6.0 * x[:, 0])))).astype(float)
limit = {limit_mb} * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    g = zelki.fit("binomial", x, y, k=20)
except MemoryError:
    print("MemoryError")
else:
    print("fitted", g.converged)
"""


@pytest.mark.parametrize("limit_mb", [250, 340, 380, 600])
def test_fit_under_an_address_space_limit_ends(limit_mb, tmp_path):
    # Under limits of 300–380 MB a factorisation used to spin for ever retrying a refused mapping
    # of its work buffer. Whatever the limit, the fit must end: with MemoryError or a result.
    child = run_child(MEMORY_SCRIPT.format(limit_mb=limit_mb), tmp_path)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.strip() in {"MemoryError", "fitted True"}, child.stdout
