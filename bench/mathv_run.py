#!/usr/bin/python3
"""Runs bench/mathv.lua on every VM build under build/ and the same operations in numpy
(Debian's python3-numpy, hence /usr/bin/python3), and prints one table of median ns per
element with the ratio korvan / numpy. Numpy runs between the VMs, so that a busy
machine weighs on both sides alike. Asserts nothing."""
import os
import statistics
import subprocess
import sys
import time

# The numpy side runs with the kernels numpy and OpenBLAS pick for this processor: a core
# type or cache size forced from outside would measure another kernel than users get.
os.environ.pop("OPENBLAS_CORETYPE", None)
os.environ.pop("OPENBLAS_L2_SIZE", None)

import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
N = int(os.environ.get("KO_BENCH_N", "1000000"))
ROUNDS = int(os.environ.get("KO_BENCH_ROUNDS", "15"))


def numpy_kernels():
    """The SIMD extensions numpy's ufunc loops dispatch to on this processor."""
    try:
        from numpy.core import _multiarray_umath as m
        return "baseline " + " ".join(m.__cpu_baseline__) + "; dispatched " + " ".join(
            k for k in m.__cpu_dispatch__ if m.__cpu_features__.get(k))
    except (ImportError, AttributeError):
        return "unknown"


def measure(f, reps):
    for _ in range(3):
        f()
    runs = []
    for _ in range(ROUNDS):
        t0 = time.process_time()
        for _ in range(reps):
            f()
        runs.append((time.process_time() - t0) / reps)
    return statistics.median(runs) * 1e9 / N


def numpy_figures():
    i = np.arange(1, N + 1)
    a = ((i % 1000) * 0.001).astype(np.float32)
    b = (((i * 7) % 1000) * 0.002 + 0.5).astype(np.float32)
    r = np.zeros(N, np.float32)
    two = np.float32(2)
    s = (np.arange(N * 8) % 100 * 0.01).astype(np.float32).reshape(N, 8)[:, :3]
    sr = np.zeros((N, 8), np.float32)[:, :3]
    c = np.array([1, 2, 3], np.float32)
    v4 = (np.arange(N * 4) % 100 * 0.01).astype(np.float32).reshape(N, 4)
    r4 = np.zeros((N, 4), np.float32)
    m = np.array([[0.5, 0.1, 0, 0], [-0.1, 0.5, 0, 0], [0, 0, 1, 0], [10, 20, 30, 1]], np.float32)  # columns
    ad, bd, rd = a.astype(np.float64), b.astype(np.float64), np.zeros(N, np.float64)
    vn = {n: ((np.arange(N * n) + 1) % 100 * 0.01 - 0.3).astype(np.float32).reshape(N, n) for n in (2, 3, 4)}
    figures = {
        "sin_double_into": measure(lambda: np.sin(ad, out=rd), 5),
        "cos_into": measure(lambda: np.cos(a, out=r), 5),
        "cos_double_into": measure(lambda: np.cos(ad, out=rd), 5),
        "log_into": measure(lambda: np.log(b, out=r), 5),
        "log_double_into": measure(lambda: np.log(bd, out=rd), 5),
        "pow_into": measure(lambda: np.power(a, b, out=r), 5),
        "pow_double_into": measure(lambda: np.power(ad, bd, out=rd), 5),
        "sqrt_into": measure(lambda: np.sqrt(a, out=r), 5),
        "sqrt_double_into": measure(lambda: np.sqrt(ad, out=rd), 5),
        "atan2_into": measure(lambda: np.arctan2(a, b, out=r), 5),
        "atan2_double_into": measure(lambda: np.arctan2(ad, bd, out=rd), 5),
    }
    for n, v in vn.items():
        figures[f"normalize_vec{n}_into"] = measure(lambda v=v: v / np.linalg.norm(v, axis=1, keepdims=True), 5)
    return figures | {
        "sin_into": measure(lambda: np.sin(a, out=r), 5),
        # rows of v4 times the matrix whose rows are m's columns: every row becomes M v
        "mat_mul_into": measure(lambda: np.matmul(v4, m, out=r4), 5),
        "add_into": measure(lambda: np.add(a, b, out=r), 20),
        "add_new": measure(lambda: a + b, 5),
        "sum": measure(lambda: np.sum(a), 20),
        "mul_into": measure(lambda: np.multiply(a, b, out=r), 20),
        "mul_number_into": measure(lambda: np.multiply(a, two, out=r), 20),
        "vec3_stride32_into": measure(lambda: np.add(s, c, out=sr), 5),
    }


# (korvan case, the numpy case it stands next to, what it is)
ROWS = [
    ("add_into", "add_into", "r:add(a, b) | np.add(a, b, out=r)"),
    ("add_new", "add_new", "mathv.add(a, b) | a + b"),
    ("add_new_pool", "add_new", "mathv.add(a, b) in ko.buffer_pool | a + b"),
    ("sum", "sum", "mathv.sum(a) | np.sum(a)"),
    ("add_lua_tables", "add_into", "Lua loop over tables: r[i] = a[i] + b[i]"),
    ("add_lua_views", "add_into", "Lua loop over views: r[i] = a[i] + b[i]"),
    ("mul_into", "mul_into", "r:vec_mul(a, b) | np.multiply(a, b, out=r)"),
    ("mul_number_into", "mul_number_into", "r:vec_mul(a, 2) | np.multiply(a, 2, out=r)"),
    ("mul_number_lua_tables", "mul_number_into", "Lua loop over tables: r[i] = a[i] * 2"),
    ("mul_number_lua_views", "mul_number_into", "Lua loop over views: r[i] = a[i] * 2"),
    ("vec3_stride32_into", "vec3_stride32_into", "stride-32 vec3 view + vec3 | strided slice + c"),
    ("vec3_stride32_lua_views", "vec3_stride32_into", "Lua loop over the vec3 views"),
    ("vec3_stride32_lua_tables", "vec3_stride32_into", "Lua loop over three tables"),
    ("sin_into", "sin_into", "r:sin(a) | np.sin(a, out=r)"),
    ("sin_lua_tables", "sin_into", "Lua loop over tables: r[i] = math.sin(a[i])"),
    ("sin_double_into", "sin_double_into", "r:sin(a), double | np.sin(a, out=r)"),
    ("cos_into", "cos_into", "r:cos(a) | np.cos(a, out=r)"),
    ("cos_double_into", "cos_double_into", "r:cos(a), double | np.cos(a, out=r)"),
    ("log_into", "log_into", "r:log(b) | np.log(b, out=r)"),
    ("log_double_into", "log_double_into", "r:log(b), double | np.log(b, out=r)"),
    ("pow_into", "pow_into", "r:pow(a, b) | np.power(a, b, out=r)"),
    ("pow_double_into", "pow_double_into", "r:pow(a, b), double | np.power(a, b, out=r)"),
    ("pow_half_into", "sqrt_into", "r:pow(a, 0.5) | np.sqrt(a, out=r)"),
    ("pow_half_double_into", "sqrt_double_into", "r:pow(a, 0.5), double | np.sqrt(a, out=r)"),
    ("atan2_into", "atan2_into", "r:atan2(a, b) | np.arctan2(a, b, out=r)"),
    ("atan2_double_into", "atan2_double_into", "r:atan2(a, b), double | np.arctan2(a, b, out=r)"),
    ("normalize_vec2_into", "normalize_vec2_into", "w:normalize(v), vec2 | v / np.linalg.norm(v, ...)"),
    ("normalize_vec3_into", "normalize_vec3_into", "w:normalize(v), vec3 | v / np.linalg.norm(v, ...)"),
    ("normalize_vec4_into", "normalize_vec4_into", "w:normalize(v), vec4 | v / np.linalg.norm(v, ...)"),
    ("mat_mul_into", "mat_mul_into", "r:mat_mul(m, v), mat4 x vec4 | np.matmul"),
    ("mat_mul_lua_values", "mat_mul_into", "Lua loop over vec4 values: m * v[i]"),
]


def korvan_figures(vm):
    runner = os.path.join(ROOT, "build", vm, "tests", "ko_lua_test")
    if not os.access(runner, os.X_OK):
        return None
    out = subprocess.run([runner, os.path.join(ROOT, "bench", "mathv.lua")], capture_output=True, text=True,
                         check=False).stdout
    figures = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] == "BENCH":
            figures[parts[1]] = float(parts[2])
    return figures


def main():
    vms = sys.argv[1:] or ["luajit", "lua51", "lua52"]
    print(f"{N} float32 elements, median of {ROUNDS} runs, ns per element; ratio = korvan / numpy")
    print(f"numpy {np.__version__}, kernels: {numpy_kernels()}")
    for vm in vms:
        ours = korvan_figures(vm)
        if ours is None:
            print(f"== {vm}: not built")
            continue
        theirs = numpy_figures()
        print(f"== {vm}")
        print(f"{'case':<48} {'korvan':>9} {'numpy':>9} {'ratio':>7}")
        for key, peer, what in ROWS:
            if key not in ours:
                continue
            print(f"{what:<48} {ours[key]:9.3f} {theirs[peer]:9.3f} {ours[key] / theirs[peer]:7.2f}")


if __name__ == "__main__":
    main()
