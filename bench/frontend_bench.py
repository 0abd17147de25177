"""What the korvex front end costs on top of the engine call it makes, in one run.

  (a) packing: korvex's one-copy conversion of a float64 pandas DataFrame (200,000 rows x 100
      columns) into the engine's float32 bytes, against the pandas/NumPy way a user would write
      (`np.ascontiguousarray(df.to_numpy(), dtype=np.float32).tobytes()`), with the peak memory
      each allocates beyond the input;
  (b) a whole search: korvex.search(df, ...) against packing by hand and calling
      korvex_py.analyze_continuous_buffers with the same configuration.

Run with the module built or installed and python/ on the path:
  PYTHONPATH=build/dev:python python bench/frontend_bench.py [--quick]
"""

import argparse
import time
import tracemalloc

import numpy as np
import pandas as pd

import korvex
import korvex_py
from korvex._inputs import pack

OFF = {"permutation_tests": 0, "num_repeats": 1}


def best_of(fn, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def peak_of(fn):
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def numpy_pack(frame, target):
    features = np.ascontiguousarray(frame.drop(columns=target).to_numpy(), dtype=np.float32)
    return features.tobytes(), frame[target].to_numpy(dtype=np.float32).tobytes()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    rows, cols, runs = (20_000, 50, 3) if args.quick else (200_000, 100, 5)
    rng = np.random.default_rng(1)
    frame = pd.DataFrame(rng.standard_normal((rows, cols)), columns=[f"f{i}" for i in range(cols)])
    frame["y"] = frame.f1 * frame.f2 + rng.standard_normal(rows)
    packed_mb = rows * cols * 4 / 2**20

    ours = best_of(lambda: pack(frame, "y", features=None, precision="mixed", impute=None), runs)
    theirs = best_of(lambda: numpy_pack(frame, "y"), runs)
    ours_peak = peak_of(lambda: pack(frame, "y", features=None, precision="mixed", impute=None))
    theirs_peak = peak_of(lambda: numpy_pack(frame, "y"))
    print(f"(a) packing {rows:,} x {cols} float64 -> float32 ({packed_mb:.0f} MiB packed)")
    print(f"    korvex      {ours * 1e3:8.1f} ms  peak {ours_peak / 2**20:7.1f} MiB")
    print(f"    NumPy       {theirs * 1e3:8.1f} ms  peak {theirs_peak / 2**20:7.1f} MiB")
    print(f"    ratio (NumPy / korvex): time {theirs / ours:.2f}x, "
          f"peak memory {theirs_peak / ours_peak:.2f}x")

    config = {"precision": "mixed", "random_seed": 3, "budget": {"max_comb_size": 2}, **OFF}

    def by_hand():
        x, y = numpy_pack(frame, "y")
        return korvex_py.analyze_continuous_buffers(config, x, y, rows=rows, cols=cols)

    search = best_of(lambda: korvex.search(frame, "y", seed=3, permutations=0, repeats=1), runs)
    engine = best_of(by_hand, runs)
    print(f"(b) search, arity 2, {cols + cols * (cols - 1) // 2:,} candidates")
    print(f"    korvex.search            {search * 1e3:8.1f} ms")
    print(f"    pack + engine by hand    {engine * 1e3:8.1f} ms")
    print(f"    ratio (korvex / by hand): {search / engine:.2f}x")


if __name__ == "__main__":
    main()
