import random

import pytest

import korvex_py
from legacy_reference import (Index, batch_size, cache_aware_order, chunks, descriptor_batches,
                              optimal_batch_sizes, template_batches)


def random_sets(rng, n, pool=12, largest=5):
    return [[rng.randrange(pool) for _ in range(rng.randint(0, largest))] for _ in range(n)]


def random_candidates(rng, n, pool=10):
    kinds, features, ops, links, ts = [], [], [], [], []
    for _ in range(n):
        arity = rng.randint(1, 5)
        kinds.append(rng.choice([0, 1, 2, 4294, 2**31 + 7]))
        features.append([rng.randrange(pool) for _ in range(arity)])
        ops.append([rng.choice([0, 3, 2**32 - 1]) for _ in range(arity)])
        links.append([rng.randrange(4) for _ in range(max(arity - 1, 1))])
        ts.append([rng.randint(-(2**31), 2**31 - 1) for _ in range(rng.randint(0, 6))])
    return kinds, features, ops, links, ts


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("max_blocks", [1, 3, 96, 5000])
def test_ordering_methods_follow_the_cache_aware_order(seed, max_blocks):
    rng = random.Random(seed)
    sets = random_sets(rng, rng.randint(0, 150))
    templates = [rng.randrange(3) for _ in sets]
    scheduler = korvex_py.BatchScheduler(max_blocks)
    size = batch_size(max_blocks)
    assert scheduler.order_equations(sets) == cache_aware_order(sets)
    assert scheduler.order_equations(sets, templates) == cache_aware_order(sets, templates)
    assert scheduler.order_equations(sets, None) == cache_aware_order(sets)
    assert scheduler.create_equation_batches(sets) == chunks(cache_aware_order(sets), size)
    assert (scheduler.create_equation_batches(feature_sets=sets, template_ids=templates)
            == chunks(cache_aware_order(sets, templates), size))
    assert scheduler.create_template_batches(sets, templates) == template_batches(sets, templates,
                                                                                  size)


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("max_blocks", [1, 2, 7, 2000])
def test_create_batches_groups_orders_and_cuts(seed, max_blocks):
    rng = random.Random(100 + seed)
    kinds, features, ops, links, ts = random_candidates(rng, rng.randint(0, 120))
    scheduler = korvex_py.BatchScheduler(max_blocks=max_blocks)
    size = batch_size(max_blocks)
    assert scheduler.create_batches(kinds, features, ops, links, ts) == descriptor_batches(
        kinds, features, ops, links, ts, size)
    assert scheduler.create_batches(kinds, features, ops, links) == descriptor_batches(
        kinds, features, ops, links, None, size)


def test_documented_orders_and_sizes():
    s = korvex_py.BatchScheduler()
    assert s.order_equations([[1, 2], [2, 3], [2, 4], [5]]) == [0, 1, 2, 3]
    assert s.order_equations([[5], [2, 1], [1, 2, 2], [3, 2], [2, 4]]) == [1, 2, 3, 4, 0]
    assert s.order_equations([[], [3], [], []], [2, 0, 1, 1]) == [1, 2, 3, 0]
    assert [len(b) for b in korvex_py.BatchScheduler(2000).create_equation_batches(
        [[i] for i in range(2500)])] == [1024, 1024, 452]
    batches = s.create_batches([0, 0, 0], [[1, 2, 3], [4], [5, 6, 7]], [[0] * 3, [0], [0] * 3],
                               [[0, 0], [1], [0, 0]], [[1, 2], [3], []])
    assert [(b[5], b[6]) for b in batches] == [(1, 1), (3, 2)]
    assert batches[0][4] == [3, 0, 0, 0] and batches[1][4] == [1, 2, 0, 0, 0, 0, 0, 0]
    assert s.create_batches([], [], [], []) == []
    assert s.order_equations([]) == [] and s.create_template_batches([], []) == []
    words = s.create_batches([2**32 - 1], [[2**31]], [[2**31 - 1]], [[2**32 - 2]])
    assert words == [([-1], [-(2**31)], [2**31 - 1], [-2], [0, 0, 0, 0], 1, 1)]


@pytest.mark.parametrize(
    ("max_blocks", "sizes"),
    [(96, [96, 192, 384, 1024]), (300, [300, 600, 1024]), (2000, [1024, 2000]),
     (1, [1, 2, 4, 1024]), (2**64 - 1, [1024, 2**64 - 1])],
)
def test_batch_sizes(max_blocks, sizes):
    s = korvex_py.BatchScheduler(max_blocks, cuda_dll_path="/nowhere/libkorvex.so")
    assert s.get_optimal_batch_sizes() == sizes == optimal_batch_sizes(max_blocks)
    assert s.max_blocks() == max_blocks
    assert s.optimal_batch_size() == min(max_blocks, 1024)
    assert korvex_py.BatchScheduler().max_blocks() == 96


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (([0], [[1]], [[0]], []), "All inputs must have same length"),
        (([0], [[1]], [], [[0]]), "All inputs must have same length"),
        (([], [[1]], [[0]], [[0]]), "All inputs must have same length"),
        (([0], [[1]], [[0]], [[0]], []), "ts_params must have same length as feature_sets"),
        (([0], [[]], [[]], [[0]]), "feature arity must be in [1, 5]"),
        (([0], [[1] * 6], [[0] * 6], [[0] * 5]), "feature arity must be in [1, 5]"),
        (([0], [[1, 2]], [[0]], [[0]]), "op/interactions lengths must match arity"),
        (([0], [[1]], [[0]], [[]]), "op/interactions lengths must match arity"),
        (([0], [[1, 2]], [[0, 0]], [[0, 0]]), "op/interactions lengths must match arity"),
        (([0], [[1] * 5], [[0] * 5], [[0] * 3]), "op/interactions lengths must match arity"),
        # The first failing candidate decides.
        (([0, 0], [[1], []], [[0, 0], []], [[0], [0]]),
         "op/interactions lengths must match arity"),
        (([0, 0], [[], [1]], [[], [0, 0]], [[0], [0]]), "feature arity must be in [1, 5]"),
    ],
)
def test_create_batches_refusals(args, message):
    with pytest.raises(ValueError) as info:
        korvex_py.BatchScheduler().create_batches(*args)
    assert info.value.args == (message,)
    assert descriptor_batches(*(list(args) + [None] * (5 - len(args))), 96) == message


def test_template_length_refusals():
    s = korvex_py.BatchScheduler()
    for call in (lambda: s.order_equations([[1], [2]], [0]),
                 lambda: s.order_equations([[1]], []),
                 lambda: s.create_equation_batches([[1]], [0, 1]),
                 lambda: s.create_template_batches([[1], [2]], [0])):
        with pytest.raises(ValueError) as info:
            call()
        assert info.value.args == ("template_ids must have the same length as feature_sets",)
    with pytest.raises(ValueError) as info:
        korvex_py.BatchScheduler(0)
    assert info.value.args == ("max_blocks must be positive",)


@pytest.mark.parametrize(
    ("call", "error", "name"),
    [
        (lambda s: s.order_equations("ab"), TypeError, "feature_sets"),
        (lambda s: s.order_equations(["ab"]), TypeError, "feature_sets"),
        (lambda s: s.order_equations([[1, -1]]), OverflowError, "feature_sets"),
        (lambda s: s.order_equations([[2**32]]), OverflowError, "feature_sets"),
        (lambda s: s.order_equations([[1.0]]), TypeError, "feature_sets"),
        (lambda s: s.order_equations([[1]], [2**32]), OverflowError, "template_ids"),
        (lambda s: s.create_template_batches([[1]], None), TypeError, "template_ids"),
        (lambda s: s.create_batches([-1], [[1]], [[0]], [[0]]), OverflowError, "candidate_kinds"),
        (lambda s: s.create_batches([0], [[1]], "a", [[0]]), TypeError, "op_sets"),
        (lambda s: s.create_batches([0], [[1]], [[0]], [[0.5]]), TypeError, "interaction_sets"),
        (lambda s: s.create_batches([0], [[1]], [[0]], [[0]], [[0, 0, 0, 0, 2**31]]),
         OverflowError, "ts_params"),
        (lambda s: s.create_batches([0], [[1]], [[0]], [[0]], [[-(2**31) - 1]]),
         OverflowError, "ts_params"),
    ],
)
def test_argument_errors_name_the_argument(call, error, name):
    with pytest.raises(error, match=f"'{name}'"):
        call(korvex_py.BatchScheduler())


def test_constructor_argument_errors():
    with pytest.raises(OverflowError, match="'max_blocks'"):
        korvex_py.BatchScheduler(-1)
    with pytest.raises(TypeError, match="'max_blocks'"):
        korvex_py.BatchScheduler("8")
    with pytest.raises(TypeError, match="'cuda_dll_path'"):
        korvex_py.BatchScheduler(8, b"/lib.so")
    with pytest.raises(TypeError):
        korvex_py.BatchScheduler(8, None, 1)


def test_callbacks_that_mutate_the_input_do_not_break_the_order():
    sets = [[1, 2], [2, 3], [5]]
    sets[0].append(Index(4, lambda: (sets.clear(), sets.append([9]))))
    assert korvex_py.BatchScheduler().order_equations(sets) == cache_aware_order(
        [[1, 2, 4], [2, 3], [5]])


def test_text_signatures_and_docstrings():
    cls = korvex_py.BatchScheduler
    assert cls.__text_signature__ == "(max_blocks=96, cuda_dll_path=None)"
    docs = {
        "max_blocks": ("($self)", "Get max blocks"),
        "optimal_batch_size": ("($self)", "Get the optimal batch size"),
        "get_optimal_batch_sizes": ("($self)", "Get optimal batch sizes for this GPU"),
        "order_equations": (
            "($self, feature_sets, template_ids=None)",
            "Return cache-locality-aware launch order for arbitrary equation\n"
            "templates. Each feature set is the full feature footprint of one\n"
            "equation; template IDs can encode operator/family parameters."),
        "create_equation_batches": (
            "($self, feature_sets, template_ids=None)",
            "Return cache-locality-aware batches of original equation indices."),
        "create_template_batches": (
            "($self, feature_sets, template_ids)",
            "Return cache-locality-aware batches grouped by a single execution\n"
            "template per batch. Template IDs represent static kernel shapes such as\n"
            "MI histogram capacity; mixed-template batches are intentionally not\n"
            "produced."),
        "create_batches": (
            "($self, candidate_kinds, feature_sets, op_sets, interaction_sets, ts_params=None)",
            "Create homogeneous-arity descriptor batches for the CUDA arity-template ABI."),
    }
    for name, (signature, doc) in docs.items():
        method = getattr(cls, name)
        assert (method.__text_signature__, method.__doc__) == (signature, doc), name
