"""Times decision-path discovery against the nearest peer a user would run to find such rules,
in one run.

  (i) 20,000 rows x 50 features (a planted rule y ~ [x1 > 0 and x2 <= 0] plus noise, fp32 and
      fp64 storage), the default discovery settings of this benchmark: max_depth 3, 10 rounds,
      max_paths 20, max_bins 32, min_leaf 20, learning_rate 0.1. Discovery alone (residual
      boosting of small trees over the 50 columns, ranking, de-duplication) against
      scikit-learn's HistGradientBoostingRegressor(max_bins=32, max_depth=3, max_iter=10,
      learning_rate=0.1, min_samples_leaf=20, early_stopping=False).fit on the same data. Both
      run on one thread: the benchmark pins itself to one CPU and sets OMP_NUM_THREADS=1 before
      scikit-learn loads; discovery runs on the calling thread anyway. Best of several runs, wall
      and CPU time (the CPU-time ratio is the steadier one on a shared machine).
Discovery alone reaches the engine through the internal test module, built with the tests.
  (i') the whole analyze_decision_path split into discovery, observed search and family
      significance (decision_path_significance_bench.py), run in a child process on every CPU.

Run with the module built or installed:  python bench/decision_path_bench.py [--quick]
"""

import os

os.environ["OMP_NUM_THREADS"] = "1"  # before scikit-learn (and its OpenMP runtime) loads
ALL_CPUS = sorted(os.sched_getaffinity(0))  # for the cases that run on the pool
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})

import argparse  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402

import numpy as np  # noqa: E402

from search_bench import timed  # noqa: E402

SETTINGS = {"max_depth": 3, "rounds": 10, "max_paths": 20, "max_bins": 32, "min_leaf": 20,
            "learning_rate": 0.1}


def planted(rows, cols, seed=5):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols), dtype=np.float32)
    y = 2.0 * ((x[:, 1] > 0) & (x[:, 2] <= 0)) + rng.standard_normal(rows)
    return x, y.astype(np.float32)


def bench_discovery(rows, cols, runs):
    import _korvex_testing as kt
    from sklearn.ensemble import HistGradientBoostingRegressor

    x, y = planted(rows, cols)
    s = SETTINGS
    peer = HistGradientBoostingRegressor(
        max_bins=s["max_bins"], max_depth=s["max_depth"], max_iter=s["rounds"],
        learning_rate=s["learning_rate"], min_samples_leaf=s["min_leaf"], early_stopping=False)
    peer_seconds, peer_cpu, _ = timed(runs, lambda: peer.fit(x, y))
    print(f"(i) decision-path discovery, {rows} x {cols}, max_depth {s['max_depth']}, "
          f"{s['rounds']} rounds, max_paths {s['max_paths']}, max_bins {s['max_bins']}, "
          f"min_leaf {s['min_leaf']}, learning_rate {s['learning_rate']}, one thread")
    print(f"    HistGradientBoostingRegressor.fit {peer_seconds * 1e3:9.1f} ms   "
          f"(CPU {peer_cpu * 1e3:.1f} ms)")
    for precision, dtype in (("fp32", "<f4"), ("mixed", "<f4"), ("fp64", "<f8")):
        columns = np.ascontiguousarray(x.T, dtype=dtype).tobytes()
        target = y.astype(dtype).tobytes()
        seconds, cpu, paths = timed(runs, lambda: kt.decision_path_find(
            precision, columns, target, rows, cols, s["max_depth"], s["rounds"], s["max_paths"],
            s["max_bins"], s["min_leaf"], s["learning_rate"]))
        features, _, greater, *_ = paths[0]
        top = " & ".join(f"x{f}{'>' if g else '<='}" for f, g in zip(features, greater))
        print(f"    korvex_py {precision:5}         {seconds * 1e3:9.1f} ms   "
              f"(CPU {cpu * 1e3:.1f} ms)   ratio {peer_seconds / seconds:5.2f}x, CPU "
              f"{peer_cpu / cpu:5.2f}x (target >= 1x)   {len(paths)} paths, top [{top}]")


def bench_family_significance(rows, cols, runs):
    """The significance split, in a child process on every CPU: permutations run on the pool."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                          "decision_path_significance_bench.py")
    subprocess.run([sys.executable, script, "--cpus", ",".join(map(str, ALL_CPUS)),
                    "--shape", str(rows), str(cols), "--runs", str(runs)], check=True)


CASES = [bench_discovery, bench_family_significance]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    rows, cols, runs = (20000, 50, 2) if args.quick else (20000, 50, 7)
    for case in CASES:
        case(rows, cols, runs)


if __name__ == "__main__":
    main()
