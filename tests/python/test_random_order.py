import random

import numpy as np
import pytest

import _korvex_testing as kt

SEEDS = [0, 1, 42, -42, 2**31, 2**32 - 1, 2**32, -(2**32), 2**32 + 7, 2**64 - 1, 2**64,
         2**64 + 12345, -(2**100) - 3, 2**521 - 1, True, False]


def python_words(seed):
    """The key CPython's random.seed builds: |seed| in 32-bit words, least significant first."""
    a = abs(int(seed))
    data = a.to_bytes(max(1, (a.bit_length() + 7) // 8), "little")
    data += b"\0" * (-len(data) % 4)
    return [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)]


def fnv_seed_value(words):
    h = 0xCBF29CE484222325
    for w in words:
        for b in w.to_bytes(4, "little"):
            h = ((h ^ b) * 0x100000001B3) % 2**64
    return h ^ ((len(words) * 0x9E3779B97F4A7C15) % 2**64)


@pytest.mark.parametrize("seed", SEEDS, ids=repr)
@pytest.mark.parametrize("n", [0, 1, 2, 10, 1000])
def test_shuffle_and_draws_match_cpython(seed, n):
    oracle = random.Random(seed)
    values = list(range(n))
    oracle.shuffle(values)
    draws = [oracle.getrandbits(32) for _ in range(700)]
    assert kt.python_random_draws(seed, n, 700) == (values, draws)


def test_module_level_random_agrees():
    random.seed(2**70 + 5)
    values = list(range(300))
    random.shuffle(values)
    assert kt.python_random_draws(2**70 + 5, 300, 0)[0] == values


@pytest.mark.parametrize("seed", SEEDS, ids=repr)
def test_seed_words_and_value(seed):
    words = python_words(seed)
    value, got = kt.python_integer_seed(seed)
    assert got == words
    if len(words) == 1:
        assert value == words[0]
    elif len(words) == 2:
        assert value == words[0] + words[1] * 2**32
    else:
        assert value == fnv_seed_value(words)


def test_documented_seed_figures():
    assert kt.python_integer_seed(2**32) == (4294967296, [0, 1])
    assert kt.python_integer_seed(2**64)[1] == [0, 0, 1]
    assert kt.python_integer_seed(42) == kt.python_integer_seed(-42)
    assert kt.python_integer_seed(True) == kt.python_integer_seed(1)
    assert kt.python_integer_seed(np.int64(-7)) == kt.python_integer_seed(7)


@pytest.mark.parametrize("bad", ["42", 4.2, None, [1], b"\x01"])
def test_non_integer_seeds_raise_type_error(bad):
    with pytest.raises(TypeError):
        kt.python_integer_seed(bad)


@pytest.mark.parametrize("seed", SEEDS, ids=repr)
def test_configured_seed_reaches_the_planner(seed):
    config = kt.parse_engine_config({"random_seed": seed})
    assert config["planning_seed_words"] == python_words(seed)
    assert config["effective_planning_seed_words"] == python_words(seed)


def test_absent_seed_is_seed_zero():
    absent = kt.parse_engine_config({})
    assert absent["planning_seed_words"] == [0] and absent["seed_value"] == 0
    assert kt.parse_engine_config({"random_seed": None}) == absent
    assert kt.parse_engine_config({"random_seed": 0}) == absent


def python_unary(n, limit, seed):
    order = list(range(n))
    if limit < n:
        rng = random.Random(seed)
        rng.shuffle(order)
        order = order[:limit]
    return order


@pytest.mark.parametrize(
    ("n", "limit", "seed"),
    [(10, 3, 42), (10, 3, -42), (10, 10, 42), (10, 11, 7), (10, 0, 1), (6000, 5000, 2**64),
     (1, 0, 3), (0, 0, 3), (257, 256, True)],
)
def test_unary_order_matches_cpython(n, limit, seed):
    assert kt.legacy_unary_feature_order(n, limit, seed) == python_unary(n, limit, seed)


def python_higher(n, limit, top, seed, pairs):
    rng = random.Random(seed)
    if limit < n:
        rng.shuffle(list(range(n)))
    ranked = sorted(pairs, key=lambda p: p[1], reverse=True)
    chosen = [feature for feature, _ in ranked[:top]]
    rng.shuffle(chosen)
    return chosen


def strength_pairs(count, seed):
    # Quarter steps are exact in both widths and produce many ties.
    rng = np.random.default_rng(seed)
    return [(int(f), float(s)) for f, s in zip(rng.permutation(count), rng.integers(0, 12, count) / 4)]


@pytest.mark.parametrize("f64", [False, True])
@pytest.mark.parametrize(
    ("n", "limit", "top", "seed", "pairs"),
    [
        (40, 10, 5, 42, strength_pairs(10, 0)),
        (40, 100, 5, 42, strength_pairs(40, 1)),
        (40, 10, 50, -9, strength_pairs(2, 2)),
        (3000, 2000, 50, 2**64 + 1, strength_pairs(2000, 3)),
        (12, 4, 0, 5, strength_pairs(4, 4)),
        (12, 4, 3, 5, []),
    ],
)
def test_higher_order_matches_cpython(n, limit, top, seed, pairs, f64):
    got = kt.legacy_higher_feature_order(n, limit, top, seed, pairs, f64)
    assert got == python_higher(n, limit, top, seed, pairs)
