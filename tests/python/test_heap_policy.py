"""Freed memory kept for the next fit (glibc), and the environment's way to opt out."""

import os
import platform
import subprocess
import sys

import pytest

# In a fresh interpreter: resident memory after freeing a 40 MB block allocated after the import.
_PROBE = """
import numpy as np, zelki
def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096
block = np.ones(5_000_000)
before = resident()
del block
print(before - resident())
"""


def _released_bytes(extra_env, cwd):
    env = {k: v for k, v in os.environ.items()
           if k != "GLIBC_TUNABLES" and not k.startswith("MALLOC_") and k != "ZELKI_DEFAULT_HEAP"}
    env.update(extra_env)
    # From a directory without the source tree, so that the installed package is imported.
    out = subprocess.run([sys.executable, "-c", _PROBE], env=env, capture_output=True, text=True,
                         check=True, cwd=cwd)
    return int(out.stdout.strip().splitlines()[-1])


@pytest.mark.skipif(platform.system() != "Linux" or platform.libc_ver()[0] != "glibc",
                    reason="the policy is glibc's allocator's")
def test_freed_block_stays_with_the_process_unless_opted_out(tmp_path):
    # Kept: a 40 MB block comes from the heap and its pages stay for the next allocation.
    assert _released_bytes({}, tmp_path) < 4_000_000
    # Opted out: glibc maps a block that large on its own and unmaps it on free.
    assert _released_bytes({"ZELKI_DEFAULT_HEAP": "1"}, tmp_path) > 36_000_000
