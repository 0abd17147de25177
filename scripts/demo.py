"""Searches a generated retail data set, "corner-shop", for the interactions planted in it."""

import time
from pathlib import Path

import numpy as np
import pandas as pd

import korvex

SEED = 2024
ROWS = 20_000
PLOT = Path(__file__).resolve().parent.parent / "build" / "corner-shop-strongest.png"
SHOWN = 12

# Daily sales of a shop: each planted effect needs its features together; alone they carry
# only a little of it. Everything else is noise.
PLANTED = {
    ("discount", "footfall"): "a discount sells when people come in",
    ("rain", "temperature"): "warm rain keeps people at home",
    ("advert", "payday", "weekend"): "an advert on a payday weekend",
}
NOISE = ["shelf_age", "staff", "queue", "parking", "delivery_delay", "stock_level",
         "price_index", "competitor", "school_day", "wind"]


def corner_shop() -> pd.DataFrame:
    rng = np.random.default_rng(SEED)
    names = sorted({n for combo in PLANTED for n in combo}) + NOISE
    data = pd.DataFrame(rng.standard_normal((ROWS, len(names))), columns=names)
    sales = rng.standard_normal(ROWS)
    for combo in PLANTED:
        sales += 0.1 * data[list(combo)].sum(axis=1) + 0.6 * data[list(combo)].prod(axis=1)
    data["sales"] = sales
    return data


def main() -> None:
    data = corner_shop()
    print(f"korvex {korvex.__version__}: the corner-shop data set, {ROWS:,} days x "
          f"{data.shape[1] - 1} features, target 'sales'; planted:")
    for combo, meaning in PLANTED.items():
        print(f"  {' x '.join(combo):<28} {meaning}")
    print()

    start = time.perf_counter()
    result = korvex.search(data, "sales", max_arity=3, top=SHOWN, seed=SEED)
    elapsed = time.perf_counter() - start
    print(f"korvex.search(data, 'sales', max_arity=3, top={SHOWN}, seed={SEED}): "
          f"{elapsed:.1f} s on {result.report.selected_backend}, precision "
          f"{result.report.precision}")
    print(result.coverage)
    print()
    print(result.to_string())
    print()
    found = {frozenset(result.features(i)): i + 1 for i in range(len(result))}
    for combo in PLANTED:
        rank = found.get(frozenset(combo))
        print(f"planted {' x '.join(combo):<28} "
              + (f"found at rank {rank}" if rank else f"not in the top {SHOWN}"))
    PLOT.parent.mkdir(exist_ok=True)
    result.plot(top=SHOWN, path=PLOT)
    print(f"\nwrote {PLOT} (a bar chart of the {SHOWN} strongest candidates)")


if __name__ == "__main__":
    main()
