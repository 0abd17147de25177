"""The korvex command line and the plots: files in, the same table as korvex.search out."""

import json
import math
import os
import subprocess
import sys
from pathlib import Path

import matplotlib
import numpy as np
import pyarrow as pa
import pyarrow.csv as pcsv
import pyarrow.parquet as pq
import pytest

import korvex
import korvex_py
from korvex._cli import main
from runs import no_gpu_payloads  # noqa: F401 (autouse fixture)

matplotlib.use("Agg")
ARGS = ["--seed", "4", "--permutations", "0", "--repeats", "1", "--top", "12"]


def table(rows=300, seed=8):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, 5))
    y = x[:, 0] * x[:, 3] + 0.4 * rng.standard_normal(rows)
    return pa.table({"temp": x[:, 0], "rain": x[:, 1], "wind": x[:, 2], "sun": x[:, 3],
                     "hour": np.arange(rows) % 24, "sales": y})


def search_columns(data):
    return korvex.search(data, "sales", seed=4, permutations=0, repeats=1, top=12).columns


def same_columns(got, want, skip=()):
    for name, values in want.items():
        if name in skip:
            continue
        assert name in got, name
        if values and isinstance(values[0], float):
            np.testing.assert_array_equal(np.asarray(got[name], dtype=float), values)
        else:
            assert list(got[name]) == list(values), name


@pytest.mark.parametrize(("source", "out"), [("csv", "csv"), ("csv", "parquet"),
                                             ("parquet", "json"), ("parquet", "parquet")])
def test_search_round_trips_files(tmp_path, capsys, source, out):
    data = table()
    path = tmp_path / f"data.{source}"
    (pcsv.write_csv if source == "csv" else pq.write_table)(data, path)
    result_path = tmp_path / f"result.{out}"
    assert main(["search", str(path), "--target", "sales", *ARGS, "--out", str(result_path)]) == 0
    printed = capsys.readouterr().out
    # What the command read is what korvex.search gets from the same file.
    read = pcsv.read_csv(path) if source == "csv" else pq.read_table(path)
    want = search_columns(read)
    if out == "json":
        records = json.loads(result_path.read_text())
        got = {name: [r[name] for r in records] for name in records[0]}
        got["features"] = [tuple(f) for f in got["features"]]
    else:
        written = pcsv.read_csv(result_path) if out == "csv" else pq.read_table(result_path)
        got = written.to_pydict()
        if "features" in got:
            got["features"] = [tuple(f) for f in got["features"]]
    same_columns(got, want, skip=("features",) if out == "csv" else ())
    assert got["interaction"][0] in ("temp \u00d7 sun", "sun \u00d7 temp")
    assert korvex.search(read, "sales", seed=4, permutations=0, repeats=1,
                         top=12).to_string() in printed
    assert "arity 2: 10 of 10 scored" in printed


def test_errors_and_help(tmp_path, capsys):
    path = tmp_path / "data.csv"
    pcsv.write_csv(table(rows=30), path)
    with pytest.raises(SystemExit, match="no column 'profit'"):
        main(["search", str(path), "--target", "profit"])
    with pytest.raises(SystemExit, match="use a .csv or .parquet file"):
        main(["search", str(tmp_path / "data.xlsx"), "--target", "sales"])
    assert main(["search", str(path), "--target", "sales", "--top", "0"]) == 1
    assert "top must be at least 1" in capsys.readouterr().err
    assert main(["search", str(path), "--target", "sales", "--max-arity", "0"]) == 1
    assert "max_comb_size must be greater than zero" in capsys.readouterr().err
    with pytest.raises(SystemExit) as info:
        main(["search", "--help"])
    assert info.value.code == 0
    text = capsys.readouterr().out
    for option in ("--target", "--max-arity", "--top", "--permutations", "--seed", "--out",
                   "--plot", "examples:"):
        assert option in text
    assert main([]) == 2 and "capabilities" in capsys.readouterr().out


def test_console_entry_and_capabilities():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-m", "korvex", "capabilities"], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "core" in done.stdout
    helped = subprocess.run([sys.executable, "-m", "korvex", "--help"], env=env,
                            capture_output=True, text=True, timeout=120)
    assert helped.returncode == 0 and "korvex search data.csv --target y" in helped.stdout


def test_capabilities_prints_the_probe(monkeypatch, capsys):
    calls = []

    def probe(backend="auto", device_id=0, probe=False, *, precision="mixed"):
        calls.append((backend, device_id, probe, precision))
        return {"configured_backend": backend, "status": "available",
                "candidates": {"cuda": {"status": "unavailable",
                                        "detail": "KORVEX_CUDA_V1_LIB is not set"}},
                "runtime": None}

    monkeypatch.setattr(korvex_py, "runtime_capabilities", probe, raising=False)
    assert main(["capabilities", "--precision", "fp32"]) == 0
    assert calls == [("auto", 0, True, "fp32")]
    assert capsys.readouterr().out.splitlines() == [
        "configured_backend: auto", "status: available", "candidates:", "  cuda:",
        "    status: unavailable", "    detail: KORVEX_CUDA_V1_LIB is not set", "runtime: None"]


def test_plots_show_the_table(tmp_path):
    data = table()
    result = korvex.search(data, "sales", seed=4, permutations=0, repeats=1, top=8)
    ax = result.plot(top=5, path=tmp_path / "bars.png")
    assert (tmp_path / "bars.png").stat().st_size > 1000
    labels = [t.get_text() for t in ax.get_yticklabels()]
    assert labels == [f"{i + 1}. {result.columns['interaction'][i]}" for i in range(5)]
    widths = [p.get_width() for p in ax.patches]
    strongest = [max(abs(result.columns["pearson"][i]), abs(result.columns["spearman"][i]),
                     result.columns["mutual_info"][i], result.columns["r2"][i]) for i in range(5)]
    np.testing.assert_allclose(widths, strongest)

    # p-values, once the engine computes them, are written beside their bars.
    result._columns["pearson_p"] = [0.0004, 0.0123] + [math.nan] * (len(result) - 2)
    texts = [t.get_text() for t in result.plot(top=3).texts]
    assert "p < 0.001" in texts[0] and "p = 0.012" in texts[1] and "p " not in texts[2]

    pair = next(i for i in range(len(result)) if result.columns["arity"][i] == 2)
    heat = result.plot_pair(pair, bins=4, path=tmp_path / "pair.png")
    grid = heat.images[0].get_array()
    a_name, b_name = result.features(pair)
    a = data.column(a_name).to_numpy().astype(np.float32).astype(float)
    b = data.column(b_name).to_numpy().astype(np.float32).astype(float)
    t = data.column("sales").to_numpy().astype(np.float32).astype(float)
    qa, qb = np.quantile(a, [0.25, 0.5, 0.75]), np.quantile(b, [0.25, 0.5, 0.75])
    ia, ib = np.digitize(a, qa), np.digitize(b, qb)
    for i in range(4):
        for j in range(4):
            cell = (ib == i) & (ia == j)
            assert math.isclose(grid[i, j], t[cell].mean(), rel_tol=1e-12)
    single = next(i for i in range(len(result)) if result.columns["arity"][i] == 1)
    with pytest.raises(ValueError, match="plot_pair needs a pair"):
        result.plot_pair(single)
