"""Ctrl-C stops a running fit: a SIGINT sent while a long fit runs ends it with
KeyboardInterrupt, long before the fit would have finished. Run in a child process, so that the
signal cannot reach the test runner."""

import subprocess
import sys
import textwrap

CHILD = textwrap.dedent(
    """
    import os, signal, threading, time
    import numpy as np
    import zelki

    # An interactive session has Python's handler; a process started in the background may
    # inherit SIGINT ignored, so install it.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    rng = np.random.default_rng(0)
    n = 20000
    x = rng.uniform(size=(n, 6))
    eta = np.sin(2 * np.pi * x[:, 0]) + x[:, 1] ** 2 - x[:, 2]
    y = (rng.uniform(size=n) < 1 / (1 + np.exp(-eta))).astype(float)
    terms = [(j, "cr", 20) for j in range(6)]

    start = time.monotonic()
    zelki.fit_additive("binomial", x, y, terms)
    full = time.monotonic() - start

    threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    start = time.monotonic()
    try:
        zelki.fit_additive("binomial", x, y, terms)
        print("finished", full)
    except KeyboardInterrupt:
        print("interrupted", full, time.monotonic() - start)
    """
)


def test_ctrl_c_stops_a_running_fit(tmp_path):
    # From a directory of its own, so that the child imports the installed package.
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True,
                          timeout=600, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    words = done.stdout.split()
    assert words[0] == "interrupted", done.stdout
    full, interrupted = float(words[1]), float(words[2])
    # The stop comes at the next step of the outer iteration or of its Hessian, a small part of
    # the whole fit (the signal arrives 0.3 s in).
    assert interrupted < 0.3 + 0.5 * full
