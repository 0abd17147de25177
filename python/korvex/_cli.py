"""The korvex command line: search a CSV or Parquet file, or show the runtime capabilities."""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import korvex_py

from ._config import METRICS
from ._search import search

_EPILOG = """\
examples:
  korvex search data.csv --target y
  korvex search data.parquet --target price --max-arity 3 --top 20 --out result.csv
  korvex search data.csv --target y --seed 7 --plot strongest.png
  korvex capabilities

The table lists the strongest candidates first: single features and products of mean-centred
features, with Pearson and Spearman correlation (ranked by magnitude), mutual information in
nats and R2 (the squared Pearson correlation), and permutation p-values where computed.
"""


def read_table(path: Path) -> Any:
    """A CSV or Parquet file as a pyarrow Table."""
    suffix = path.suffix.lower()
    if suffix == ".parquet":
        import pyarrow.parquet as pq
        return pq.read_table(path)
    if suffix in (".csv", ".txt", ".tsv"):
        import pyarrow.csv as pcsv
        options = pcsv.ParseOptions(delimiter="\t" if suffix == ".tsv" else ",")
        return pcsv.read_csv(path, parse_options=options)
    raise SystemExit(f"korvex: cannot read {path}: use a .csv or .parquet file")


def write_table(columns: dict[str, list[Any]], path: Path) -> None:
    suffix = path.suffix.lower()
    if suffix == ".json":
        records = [{name: (list(values[i]) if name == "features" else values[i])
                    for name, values in columns.items()} for i in range(len(columns["rank"]))]
        path.write_text(json.dumps(records, indent=1, allow_nan=True) + "\n")
        return
    import pyarrow as pa
    if suffix == ".csv":
        import pyarrow.csv as pcsv
        # CSV has no list type: the readable label carries the names.
        pcsv.write_csv(pa.table({k: v for k, v in columns.items() if k != "features"}), path)
    elif suffix == ".parquet":
        import pyarrow.parquet as pq
        arrays = {k: (pa.array([list(v) for v in vals], type=pa.list_(pa.string()))
                      if k == "features" else vals) for k, vals in columns.items()}
        pq.write_table(pa.table(arrays), path)
    else:
        raise SystemExit(f"korvex: cannot write {path}: use .csv, .parquet or .json")


def _print_dict(value: Any, indent: int = 0) -> None:
    for key, item in value.items():
        if isinstance(item, dict) and item:
            print(f"{' ' * indent}{key}:")
            _print_dict(item, indent + 2)
        else:
            print(f"{' ' * indent}{key}: {item}")


def capabilities(args: argparse.Namespace) -> int:
    probe = getattr(korvex_py, "runtime_capabilities", None)
    if probe is None:
        print(f"korvex_py {korvex_py.__version__}")
        print("backends: core (CPU, built in)")
        print("GPU payload probing is not part of this build")
        return 0
    _print_dict(probe(args.backend, 0, True, precision=args.precision))
    return 0


def run_search(args: argparse.Namespace) -> int:
    table = read_table(Path(args.data))
    if args.target not in table.column_names:
        raise SystemExit(f"korvex: no column {args.target!r} in {args.data}; columns: "
                         + ", ".join(table.column_names))
    result = search(table, args.target, features=args.features, max_arity=args.max_arity,
                    metrics=args.metrics, precision=args.precision,
                    permutations=args.permutations, repeats=args.repeats, top=args.top,
                    seed=args.seed, screen=args.screen, impute=args.impute)
    rows = result.report.rows
    print(f"{args.data}: {rows:,} rows, {len(result.names)} features, target {args.target!r}")
    print(result.coverage)
    print()
    print(result.to_string(bootstrap=args.bootstrap))
    if args.out:
        write_table(result.columns, Path(args.out))
        print(f"\nwrote {args.out}")
    if args.plot:
        result.plot(top=min(15, len(result)), path=args.plot)
        print(f"wrote {args.plot}")
    return 0


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="korvex", description="Find feature interactions that carry signal about a target.",
        epilog=_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    top.add_argument("--version", action="version", version=f"korvex {korvex_py.__version__}")
    commands = top.add_subparsers(dest="command", metavar="COMMAND")

    s = commands.add_parser(
        "search", help="search a CSV or Parquet file and print the ranked table",
        description="Search the numeric columns of DATA (every one but the target, unless\n"
                    "--features names them) for single features and interactions that carry\n"
                    "signal about the target column.",
        epilog=_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    s.add_argument("data", metavar="DATA", help="a .csv or .parquet file with a header row")
    s.add_argument("--target", required=True, metavar="COL", help="the target column")
    s.add_argument("--features", nargs="+", metavar="COL",
                   help="the feature columns (default: every column but the target)")
    s.add_argument("--max-arity", type=int, default=2, metavar="N",
                   help="largest combination to score, 1 to 5 (default 2)")
    s.add_argument("--top", type=int, default=50, metavar="N",
                   help="rows in the table, and candidates given p-values (default 50)")
    s.add_argument("--permutations", type=int, default=25, metavar="P",
                   help="target permutations for the p-values; 0 switches them off (default 25)")
    s.add_argument("--repeats", type=int, default=3, metavar="R",
                   help="bootstrap repeats for the stability columns (default 3)")
    s.add_argument("--seed", type=int, default=None, metavar="S", help="random seed")
    s.add_argument("--metrics", nargs="+", default=list(METRICS), choices=METRICS,
                   metavar="M", help="metrics to score: " + ", ".join(METRICS))
    s.add_argument("--precision", default="mixed", choices=("fp32", "mixed", "fp64"),
                   help="storage and arithmetic widths (default mixed)")
    s.add_argument("--screen", type=int, default=None, metavar="N",
                   help="strongest single features that feed pairs and above (default 50; "
                        "the number of features scores every combination)")
    s.add_argument("--impute", choices=("drop-rows", "median"), default=None,
                   help="repair non-finite feature values instead of warning")
    s.add_argument("--bootstrap", action="store_true",
                   help="also print the bootstrap mean and standard deviation of each score")
    s.add_argument("--out", metavar="FILE", help="write the table to FILE.csv|.parquet|.json")
    s.add_argument("--plot", metavar="FILE.png", help="write a bar chart of the strongest rows")
    s.set_defaults(run=run_search)

    c = commands.add_parser("capabilities", help="show the backends this machine can run",
                            description="Print the runtime capabilities: the built-in CPU "
                                        "backend and any GPU payload that passes its probe.")
    c.add_argument("--backend", default="auto", help="backend to probe (default auto)")
    c.add_argument("--precision", default="mixed", choices=("fp32", "mixed", "fp64"))
    c.set_defaults(run=capabilities)
    return top


def main(argv: Sequence[str] | None = None) -> int:
    p = parser()
    args = p.parse_args(argv)
    if args.command is None:
        p.print_help()
        return 2
    try:
        return int(args.run(args))
    except (ValueError, KeyError, TypeError, OSError) as error:
        message = error.args[0] if isinstance(error, KeyError) and error.args else error
        print(f"korvex: {message}", file=sys.stderr)
        return 1
