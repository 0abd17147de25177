import pytest

import korvex_py
from legacy_reference import (Index, Interrupt, as_i32, cache_batches, interrupted_after,
                              smart_sequence, total_interactions)


def as_tuples(batches):
    return [(w, [tuple(i) for i in interactions]) for w, interactions in batches]


@pytest.mark.parametrize("n_features", [0, 1, 2, 3, 4, 7])
@pytest.mark.parametrize("window_size", [0, 1, 2, 3, 4, 10])
@pytest.mark.parametrize("arity", [0, 1, 2, 3, 4, 5, 9])
@pytest.mark.parametrize(("ops", "types"), [([0, 1, 2, 3], [0]), ([7], [1, 2]), ([], [0]),
                                            ([5, 6], [])])
def test_cache_batches_follow_the_schedule(n_features, window_size, arity, ops, types):
    s = korvex_py.CacheAwareScheduler(n_features, window_size, ops, types, arity)
    want = cache_batches(n_features, window_size, ops, types, arity)
    assert as_tuples(s.generate_batches()) == want
    assert s.generate_flat_batches() == [
        ([f for i in b for f in i[0]], [o for i in b for o in i[1]], [t for i in b for t in i[2]])
        for _, b in want]
    assert s.window_size() == min(n_features, window_size)
    assert s.total_interactions() == total_interactions(n_features, len(ops), len(types))


def test_documented_cache_schedules():
    s = korvex_py.CacheAwareScheduler(4)
    assert [(w, len(i)) for w, i in s.generate_batches()] == [([0, 1, 2, 3], 48), ([1, 2, 3], 32),
                                                             ([2, 3], 16)]
    assert s.total_interactions() == 96 and s.window_size() == 4
    assert korvex_py.CacheAwareScheduler(3, window_size=10).window_size() == 3
    assert len(korvex_py.CacheAwareScheduler(5, window_size=3, arity=3).generate_batches()) == 10
    six = korvex_py.CacheAwareScheduler(6, window_size=4, ops=[7], interaction_types=[1], arity=3)
    first, second = six.generate_batches()[:2]
    assert first == ([0, 1, 2, 3], [([0, 1, 2], [7, 7, 7], [1, 1]), ([0, 1, 3], [7, 7, 7], [1, 1])])
    assert second[1][0][0] == [0, 1, 4]
    empty_ops = korvex_py.CacheAwareScheduler(4, ops=[])
    assert [i for _, i in empty_ops.generate_batches()] == [[], [], []]
    assert korvex_py.CacheAwareScheduler(4, ops=[], arity=3).generate_batches() == []
    assert (korvex_py.CacheAwareScheduler(6, arity=9).generate_batches()
            == korvex_py.CacheAwareScheduler(6, arity=5).generate_batches())
    assert (korvex_py.CacheAwareScheduler(6, arity=1).generate_batches()
            == korvex_py.CacheAwareScheduler(6, arity=2).generate_batches())


def test_flat_batches_are_signed_words_and_sizes_saturate():
    s = korvex_py.CacheAwareScheduler(2, ops=[2**32 - 1], interaction_types=[2**31])
    assert s.generate_flat_batches() == [([0, 1], [-1, -1], [as_i32(2**31)])]
    assert s.generate_batches() == [([0, 1], [([0, 1], [2**32 - 1] * 2, [2**31])])]
    huge = korvex_py.CacheAwareScheduler(2**64 - 1)
    assert huge.total_interactions() == 2**64 - 1
    assert korvex_py.CacheAwareScheduler(2**32 + 1, ops=[0]).total_interactions() == (
        (2**32 + 1) * 2**32 // 2)


def collect(scheduler, sizes):
    out = []
    for size in sizes:
        batch = scheduler.generate_batch(size)
        assert isinstance(batch, tuple) and len(batch) == 5
        out.append(list(zip(*batch)))
    return out


@pytest.mark.parametrize(("n_features", "n_ops", "n_types"),
                         [(0, 2, 1), (1, 3, 1), (2, 1, 1), (3, 2, 1), (4, 0, 2), (5, 2, 3)])
@pytest.mark.parametrize("sizes", [(5, 5, 5, 5), (1,) * 40, (0, 3, 100, 7), (1000,)])
def test_smart_batches_walk_the_pair_space(n_features, n_ops, n_types, sizes):
    s = korvex_py.SmartScheduler(n_features, n_ops, n_types)
    sequence = list(smart_sequence(n_features, n_ops, n_types))
    got = collect(s, sizes)
    start = 0
    for size, batch in zip(sizes, got):
        assert batch == sequence[start:start + size]
        start += len(batch)
    assert s.count_seen() == min(sum(sizes), len(sequence))
    assert s.reset() is None and s.count_seen() == 0
    assert collect(s, sizes) == got


def test_documented_smart_sequence():
    s = korvex_py.SmartScheduler(3, 2, 1)
    assert [len(b[0]) for b in (s.generate_batch(5) for _ in range(4))] == [5, 5, 2, 0]
    assert s.count_seen() == 12
    s.reset()
    assert s.generate_batch(0) == ([], [], [], [], [])
    assert s.generate_batch(2) == ([0, 0], [1, 1], [0, 0], [0, 1], [0, 0])


def test_smart_scheduler_borrows():
    s = korvex_py.SmartScheduler(4, 1, 1)
    with pytest.raises(RuntimeError, match="Already borrowed"):
        s.generate_batch(Index(2, s.reset))
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        s.generate_batch(Index(2, s.count_seen))
    assert s.count_seen() == 0 and s.generate_batch(1) == ([0], [1], [0], [0], [0])


@pytest.mark.parametrize(
    ("call", "error", "name"),
    [
        (lambda: korvex_py.CacheAwareScheduler(-1), OverflowError, "n_features"),
        (lambda: korvex_py.CacheAwareScheduler(4, window_size=1.0), TypeError, "window_size"),
        (lambda: korvex_py.CacheAwareScheduler(4, ops="01"), TypeError, "ops"),
        (lambda: korvex_py.CacheAwareScheduler(4, ops=[2**32]), OverflowError, "ops"),
        (lambda: korvex_py.CacheAwareScheduler(4, interaction_types=[-1]), OverflowError,
         "interaction_types"),
        (lambda: korvex_py.CacheAwareScheduler(4, arity=-1), OverflowError, "arity"),
        (lambda: korvex_py.SmartScheduler(-1, 1, 1), OverflowError, "n_features"),
        (lambda: korvex_py.SmartScheduler(2, "1", 1), TypeError, "n_ops"),
        (lambda: korvex_py.SmartScheduler(2, 1, 2**64), OverflowError, "n_interact_types"),
        (lambda: korvex_py.SmartScheduler(2, 1, 1).generate_batch(-1), OverflowError,
         "batch_size"),
    ],
)
def test_argument_errors_name_the_argument(call, error, name):
    with pytest.raises(error, match=f"'{name}'"):
        call()
    with pytest.raises(TypeError):
        korvex_py.CacheAwareScheduler()
    with pytest.raises(TypeError):
        korvex_py.SmartScheduler(1, 2)


def test_text_signatures_and_docstrings():
    cache, smart = korvex_py.CacheAwareScheduler, korvex_py.SmartScheduler
    assert cache.__text_signature__ == (
        "(n_features, window_size=4, ops=..., interaction_types=..., arity=2)")
    assert smart.__text_signature__ == "(n_features, n_ops, n_interact_types)"
    docs = {
        cache.generate_batches: (
            "Generate cache-local batches\n\nReturns list of (window_features, interactions) "
            "where:\n- window_features: feature working set for locality planning\n"
            "- interactions: list of (features, ops, interact_types) tuples"),
        cache.generate_flat_batches: (
            "Generate flat list of all interactions (for pipeline submit)\n\n"
            "Returns list of (indices_flat, ops_flat, interact_flat) ready for GPU"),
        cache.total_interactions: "Get total number of interactions",
        cache.window_size: "Get window size",
        smart.reset: "Reset the scheduler to initial state",
        smart.count_seen: "Total number of unique interactions found so far",
        smart.generate_batch: ("Generate a batch of unique interactions.\n"
                               "Returns tuple of lists: (feature_a, feature_b, op_a, op_b, "
                               "interact_type)"),
    }
    for method, doc in docs.items():
        assert method.__doc__ == doc
        assert method.__text_signature__ == (
            "($self, batch_size)" if method is smart.generate_batch else "($self)")


def test_module_registers_the_classes_in_order():
    names = [n for n in vars(korvex_py) if isinstance(getattr(korvex_py, n), type)]
    legacy = ["OTSEncoder", "BatchScheduler", "CacheAwareScheduler", "DataQualityAnalyzer",
              "SmartScheduler"]
    assert [n for n in names if n in legacy] == legacy
    assert names.index("ContinuousReport") < names.index("OTSEncoder")
    for name in legacy:
        with pytest.raises(TypeError):
            setattr(getattr(korvex_py, name), "x", 1)


def test_long_schedules_let_signals_through():
    endless = korvex_py.CacheAwareScheduler(100_000, window_size=2, ops=[0], arity=3)
    assert isinstance(interrupted_after(0.05, endless.generate_flat_batches), Interrupt)
    one_batch = korvex_py.CacheAwareScheduler(100_000, window_size=100_000, ops=[], arity=2)
    assert isinstance(interrupted_after(0.05, one_batch.generate_batches), Interrupt)
