# SPDX-License-Identifier: MIT
"""Reads back the tones QEMU's PC speaker wrote to a wav file.

The wav backend only gets samples while the speaker sounds, so silences are
not in the file: what is left is a row of square waves, cut here into
segments of one pitch each, with each segment's length.
"""

import struct


def read_wav(path, start=0, end=None):
    """(sample rate, channel-0 samples between byte offsets start and end of
    the file)."""
    data = open(path, "rb").read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a wav file")
    channels, rate = struct.unpack_from("<HI", data, 22)
    bits, = struct.unpack_from("<H", data, 34)
    header = 44
    body = data[max(header, start):end]
    width = bits // 8
    frame = width * channels
    body = body[:len(body) // frame * frame]
    if width == 2:
        samples = struct.unpack_from(f"<{len(body) // 2}h", body)[::channels]
    elif width == 1:
        samples = [b - 128 for b in body[::channels]]
    else:
        raise ValueError(f"{path}: {bits}-bit samples")
    return rate, samples


def segments(rate, samples, tolerance=0.15, min_periods=3):
    """[(frequency Hz, duration ms)] of the runs of one pitch."""
    if not samples:
        return []
    middle = (max(samples) + min(samples)) / 2
    rising = [i for i in range(1, len(samples))
              if samples[i - 1] <= middle < samples[i]]
    periods = [b - a for a, b in zip(rising, rising[1:])]
    runs = []
    for p in periods:
        if runs and abs(p - runs[-1][0] / runs[-1][1]) <= tolerance * runs[-1][0] / runs[-1][1]:
            runs[-1][0] += p
            runs[-1][1] += 1
        else:
            runs.append([p, 1])
    result = []
    for total, count in runs:
        if count >= min_periods:
            result.append((rate * count / total, 1000.0 * total / rate))
    return result


def without_leftover(earlier, heard, chunk_ms=60, tolerance=0.15):
    """heard, less the leftover QEMU may play first: when the speaker next
    sounds, samples of the last tone still buffered when it went silent come
    out ahead of the new one (seen: 30 ms of the previous pass's 100 Hz, a
    case and 100 s later). So a leading run at the pitch the speaker sounded
    last, no longer than one chunk, is not part of what was heard now."""
    if earlier and heard:
        last, (pitch, length) = earlier[-1][0], heard[0]
        if abs(pitch - last) <= tolerance * last and length <= chunk_ms:
            return heard[1:]
    return heard


def describe(segs):
    return ", ".join(f"{f:.0f} Hz for {d:.0f} ms" for f, d in segs) or "no tone"
