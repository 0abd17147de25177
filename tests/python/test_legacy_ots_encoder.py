import array
import random

import numpy as np
import pytest

import _korvex_testing as kt
import korvex_py
from legacy_reference import (F32, Index, Interrupt, Xoshiro256pp, interrupted_after,
                              ots_fit_transform, ots_transform)


def bits(values):
    return np.asarray(values, dtype=np.float32).view(np.uint32)


def random_rows(seed, n, n_categories, largest_id=1000):
    rng = random.Random(seed)
    ids = rng.sample(range(largest_id + 1), n_categories) if n_categories else []
    categories = [rng.choice(ids) for _ in range(n)] if ids else []
    targets = [rng.choice([0.0, 1.0, rng.uniform(-3, 3)]) for _ in range(n)]
    return categories, targets


def test_generator_matches_the_published_xoshiro256pp_reference():
    # State words 1, 2, 3, 4 give 41943041 first (the reference C implementation's output).
    rng = Xoshiro256pp(0)
    rng.s = [1, 2, 3, 4]
    assert rng.next() == 41943041


@pytest.mark.parametrize("seed", [0, 1, 42, 2**63 + 5, 2**64 - 1])
@pytest.mark.parametrize("n_permutations", [0, 1, 2, 3, 9])
@pytest.mark.parametrize(("n", "n_categories"), [(0, 0), (1, 1), (2, 1), (57, 5), (400, 40)])
def test_fit_transform_is_the_ordered_statistics_bit_for_bit(seed, n_permutations, n,
                                                             n_categories):
    categories, targets = random_rows(seed % 1000 + n, n, n_categories, largest_id=2**32 - 1)
    encoder = korvex_py.OTSEncoder(prior=0.3, prior_weight=2.5, seed=seed,
                                   n_permutations=n_permutations)
    got = encoder.fit_transform(categories, targets)
    assert isinstance(got, list) and len(got) == n
    want = ots_fit_transform(categories, targets, 0.3, 2.5, seed, n_permutations)
    np.testing.assert_array_equal(bits(got), bits(want))
    assert encoder.n_categories() == len(set(categories))


def test_defaults_and_small_cases():
    encoder = korvex_py.OTSEncoder()
    assert encoder.fit_transform([], []) == [] and encoder.n_categories() == 0
    assert encoder.fit_transform([7], [3.0]) == [0.5]
    # Two rows of one category with one permutation: the row drawn first gets the prior.
    for seed in range(6):
        one = korvex_py.OTSEncoder(seed=seed, n_permutations=1)
        first_drawn = Xoshiro256pp(seed).bounded(2)  # the row swapped to position 1 comes last
        got = one.fit_transform([4, 4], [1.0, 0.0])
        later = 1 - first_drawn if first_drawn == 0 else 0
        assert got[later] == 0.5
        assert got[1 - later] == (0.75 if later == 0 else 0.25)


def test_transform_uses_the_input_order_statistics():
    categories, targets = random_rows(3, 300, 12)
    encoder = korvex_py.OTSEncoder(prior=0.25, prior_weight=3.0)
    assert encoder.transform([1, 2]) == [0.25, 0.25]  # nothing fitted
    encoder.fit_transform(categories, targets)
    queries = sorted(set(categories)) + [10**6, 0, 2**32 - 1]
    np.testing.assert_array_equal(
        bits(encoder.transform(queries)),
        bits(ots_transform(categories, targets, queries, prior=0.25, weight=3.0)))
    encoder.fit_transform([5, 5, 5, 5], [1.0, 1.0, 1.0, 0.0])
    assert korvex_py.OTSEncoder().fit_transform([5] * 4, [1.0, 1.0, 1.0, 0.0]) is not None
    assert korvex_py.OTSEncoder().transform([5]) == [0.5]
    fitted = korvex_py.OTSEncoder()
    fitted.fit_transform([5, 5, 5, 5], [1.0, 1.0, 1.0, 0.0])
    assert fitted.transform([5, 6]) == [pytest.approx(0.7), 0.5]
    assert fitted.transform([5])[0] == float((F32(0.5) + F32(3)) / F32(5))


def test_accessors_and_conversions():
    assert korvex_py.OTSEncoder(prior=0.25).get_prior() == 0.25
    assert korvex_py.OTSEncoder(prior=0.1).get_prior() == float(F32(0.1))
    assert korvex_py.OTSEncoder(0.5, 1.0, 42, 4).get_prior() == 0.5
    np.testing.assert_array_equal(
        korvex_py.OTSEncoder(n_permutations=0).fit_transform([1, 2, 1], [1.0, 0.0, 0.5]),
        korvex_py.OTSEncoder(n_permutations=1).fit_transform([1, 2, 1], [1.0, 0.0, 0.5]))


def test_buffers_give_the_values_of_the_items():
    categories, targets = random_rows(11, 500, 30)
    want = korvex_py.OTSEncoder().fit_transform(categories, targets)
    for cats in (np.array(categories, dtype=np.uint32), np.array(categories, dtype=np.int64),
                 np.array(categories, dtype=np.uint16), array.array("I", categories),
                 np.repeat(np.array(categories, dtype=np.int32), 2)[::2]):
        for tgts in (np.array(targets), np.array(targets, dtype=np.float32), targets):
            assert korvex_py.OTSEncoder().fit_transform(cats, tgts) == want
    assert (korvex_py.OTSEncoder().fit_transform(bytes([1, 2, 1]), [0.0, 1.0, 1.0])
            == korvex_py.OTSEncoder().fit_transform([1, 2, 1], [0.0, 1.0, 1.0]))


def test_result_does_not_depend_on_the_thread_count():
    categories, targets = random_rows(5, 20_000, 300)
    runs = [kt.call_with_threads(threads, lambda: korvex_py.OTSEncoder(
        n_permutations=13).fit_transform(categories, targets)) for threads in (1, 2, 4)]
    assert runs[0] == runs[1] == runs[2]
    encoder = korvex_py.OTSEncoder()
    encoder.fit_transform(categories, targets)
    queries = categories[::-1]
    assert (kt.call_with_threads(1, lambda: encoder.transform(queries))
            == kt.call_with_threads(4, lambda: encoder.transform(queries)))


@pytest.mark.parametrize(
    ("kwargs", "error", "name"),
    [
        ({"prior": "x"}, TypeError, "prior"),
        ({"prior_weight": None}, TypeError, "prior_weight"),
        ({"seed": -1}, OverflowError, "seed"),
        ({"seed": 2**64}, OverflowError, "seed"),
        ({"seed": 1.5}, TypeError, "seed"),
        ({"n_permutations": -2}, OverflowError, "n_permutations"),
    ],
)
def test_constructor_argument_errors_name_the_argument(kwargs, error, name):
    with pytest.raises(error, match=f"'{name}'"):
        korvex_py.OTSEncoder(**kwargs)


@pytest.mark.parametrize(
    ("categories", "targets", "error", "name"),
    [
        ([1, -1], [0.0, 1.0], OverflowError, "categories"),
        ([1, 2**32], [0.0, 1.0], OverflowError, "categories"),
        (np.array([1, -1]), [0.0, 1.0], OverflowError, "categories"),
        (np.array([1, 2**32]), [0.0, 1.0], OverflowError, "categories"),
        ([1, 2.0], [0.0, 1.0], TypeError, "categories"),
        ("12", [0.0, 1.0], TypeError, "categories"),
        (5, [0.0, 1.0], TypeError, "categories"),
        ([1, 2], [0.0, "a"], TypeError, "targets"),
        ([1, 2], "ab", TypeError, "targets"),
    ],
)
def test_sequence_errors_name_the_argument(categories, targets, error, name):
    encoder = korvex_py.OTSEncoder()
    with pytest.raises(error, match=f"'{name}'"):
        encoder.fit_transform(categories, targets)
    with pytest.raises(TypeError):
        encoder.fit_transform(categories)


def test_length_mismatch_keeps_the_fitted_statistics():
    encoder = korvex_py.OTSEncoder()
    encoder.fit_transform([1, 2, 2], [1.0, 0.0, 1.0])
    before = encoder.transform([1, 2, 3])
    with pytest.raises(ValueError) as info:
        encoder.fit_transform([1, 2], [1.0])
    assert info.value.args == ("categories and targets must have same length",)
    assert encoder.n_categories() == 2 and encoder.transform([1, 2, 3]) == before


def test_text_signatures_and_docstrings():
    cls = korvex_py.OTSEncoder
    assert cls.__text_signature__ == "(prior=0.5, prior_weight=1.0, seed=42, n_permutations=4)"
    assert not cls.__doc__
    assert cls.fit_transform.__text_signature__ == "($self, categories, targets)"
    assert cls.fit_transform.__doc__ == (
        "Fit and transform categories using OTS encoding\n\nArgs:\n"
        "    categories: Category IDs (u32 array)\n    targets: Target values (f32 array)\n\n"
        "Returns:\n    Encoded values (f32 array)")
    assert cls.transform.__text_signature__ == "($self, categories)"
    assert cls.transform.__doc__ == (
        "Transform new categories using learned statistics\n\nArgs:\n"
        "    categories: Category IDs (u32 array)\n\nReturns:\n    Encoded values (f32 array)")
    assert (cls.get_prior.__text_signature__, cls.get_prior.__doc__) == ("($self)",
                                                                         "Get prior value")
    assert cls.n_categories.__doc__ == "Get the number of unique categories learned"
    with pytest.raises(TypeError):
        cls.extra = 1  # immutable type


def test_callbacks_during_conversion_cannot_break_the_encoder():
    categories = [1, 2, 3]
    categories.insert(1, Index(2, categories.clear))
    encoder = korvex_py.OTSEncoder(n_permutations=1, seed=3)
    # The sequence is read as it was when the call began.
    assert encoder.fit_transform(categories, [1.0, 0.0, 1.0, 0.5]) == \
        korvex_py.OTSEncoder(n_permutations=1, seed=3).fit_transform([1, 2, 2, 3],
                                                                     [1.0, 0.0, 1.0, 0.5])

    targets = [1.0, 2.0]

    class Shrinking(float):
        def __float__(self):
            targets.clear()
            return 5.0

    targets.append(Shrinking(0.0))
    assert len(encoder.fit_transform([1, 2, 3], targets)) == 3

    # A call from a callback while fit_transform holds the encoder is refused.
    reentrant = Index(1, lambda: encoder.fit_transform([1], [1.0]))
    with pytest.raises(RuntimeError, match="Already borrowed"):
        encoder.fit_transform([reentrant], [1.0])
    reading = Index(1, lambda: encoder.transform([1]))
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        encoder.fit_transform([reading], [1.0])
    # Reads may nest, and the encoder is usable afterwards.
    nested = Index(1, lambda: encoder.transform([1]))
    assert encoder.transform([nested]) == encoder.transform([1])
    assert encoder.fit_transform([1, 1], [0.0, 1.0]) is not None


def test_many_permutations_let_signals_through_and_change_nothing():
    encoder = korvex_py.OTSEncoder(n_permutations=10**12)
    before = (encoder.n_categories(), encoder.transform([1, 3]))
    categories, targets = random_rows(2, 2000, 10)
    assert isinstance(interrupted_after(0.05, lambda: encoder.fit_transform(categories, targets)),
                      Interrupt)
    assert (encoder.n_categories(), encoder.transform([1, 3])) == before
