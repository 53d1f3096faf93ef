"""docs/examples/demod_stream.py's counting on made-up sample blocks: which samples count as
the stream's own, what is missing, and the means it reports. (The example itself runs
against the server in client_example_e2e_test.cpp; a stream left on by an earlier program
rarely shows there, as the server may have passed on its last samples before the
subscription.)"""
import math
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "docs" / "examples"))

from binary_client import CLOCK_HZ, DemodSample, SampleBlock  # noqa: E402
from demod_stream import StreamTally  # noqa: E402

PERIOD = 114 * 2048  # clock periods between samples at 899.47 Sa/s
RATE = CLOCK_HZ / PERIOD


def block(stamps, frequency=1e5, x=0.3, y=0.4):
    """A block of samples at `stamps`; `frequency` is one for all or a list of one each."""
    frequencies = frequency if isinstance(frequency, list) else [frequency] * len(stamps)
    return SampleBlock(DemodSample, b"".join(
        DemodSample.FORMAT.pack(t, x, y, f, 0.0, 0, 0, 0.0, 0.0)
        for t, f in zip(stamps, frequencies)))


def own(first, count, period=PERIOD):
    return [first + k * period for k in range(count)]


class StreamTallyTest(unittest.TestCase):
    def test_samples_of_an_earlier_rate_or_frequency_are_skipped(self):
        # (the earlier stream's period, its frequency, the frequency asked for or None, how
        # many of the own samples go uncounted). The first own sample counts when the last
        # earlier one lies exactly one period before it; otherwise nothing before it shows
        # its spacing.
        cases = [
            (PERIOD // 16, 1e5, None, 1),  # faster, split over blocks with the own samples
            (PERIOD * 4, 1e5, None, 0),  # slower
            (PERIOD, 2e5, 1e5, 0),  # the same rate at the frequency before the write
        ]
        for earlier, frequency, asked, uncounted in cases:
            with self.subTest(earlier=earlier, frequency=frequency):
                tally = StreamTally(RATE, asked)
                old = own(10 * PERIOD, 40, earlier)
                new = own((old[-1] // PERIOD + 1) * PERIOD, 30)
                tally.add(block(old[:25], frequency))
                tally.add(block(old[25:] + new[:5], [frequency] * 15 + [1e5] * 5))
                tally.add(block(new[5:], 1e5))
                self.assertEqual(tally.skipped, 40 + uncounted)
                self.assertEqual(tally.count, 30 - uncounted)
                self.assertEqual(tally.first, new[uncounted])
                self.assertEqual(tally.last, new[-1])

    def test_missing_samples_and_the_means_over_a_fast_stream(self):
        period = 114  # 1.84 MSa/s: only every n-th sample is decoded
        tally = StreamTally(CLOCK_HZ / period, None)
        self.assertGreater(tally.step, 1)
        stamps = own(period * 1000, 50000, period)
        for at in range(0, 20000, 5000):
            tally.add(block(stamps[at:at + 5000], x=-0.3, y=0.0))
        tally.add(block(stamps[24000:], x=-0.3, y=0.0))  # a block of 4000 lost on the way
        missing = round((tally.last - tally.first) / period) + 1 - tally.count
        self.assertEqual(missing, 4000)
        self.assertAlmostEqual(tally.r_sum / tally.decoded, 0.3)
        # Phases at +-180 degrees do not cancel.
        self.assertAlmostEqual(abs(math.atan2(tally.sin_sum, tally.cos_sum)), math.pi)


if __name__ == "__main__":
    unittest.main()
