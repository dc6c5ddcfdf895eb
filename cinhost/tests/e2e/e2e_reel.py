"""A small reel shaped like scanned film, for the tests of check: an
identical black leader, three shots joined by hard cuts with big steps in
exposure, soft pictures that move from frame to frame under film grain that
differs in every frame, and a fade to black that runs to the last frame.
Frames are 192 x 108, 10-bit codes, written as Cineon files.

    LEADER  1001-1005  identical frames of code 95 (black)
    SHOT_A  1006-1025  a soft blob drifting over a sideways gradient, ~100 of 255
    SHOT_B  1026-1045  a soft bar sweeping over a vertical gradient, ~60 of 255
    SHOT_C  1046-1060  a blob over a cosine, ~140 of 255, fading to black from 1053
"""
import math
import os
import random
import sys
from array import array

from e2e_log import cin_header

WIDTH, HEIGHT = 192, 108
FIRST, LAST = 1001, 1060
LEADER, SHOT_A, SHOT_B, SHOT_C = range(1001, 1006), range(1006, 1026), range(1026, 1046), range(1046, 1061)
FADE_FROM = 1053
CUTS = [1006, 1026, 1046]  # the first frame after each cut
BLACK = 95

_grain = None


def grain_pool():
    """Film grain: one pool of gaussian values, read from a place of its own
    in every frame."""
    global _grain
    if _grain is None:
        rng = random.Random(7)
        _grain = [rng.gauss(0, 9) for _ in range(1 << 17)]
    return _grain


def picture(n, width=WIDTH, height=HEIGHT):
    """The frame's picture without grain: (red, green, blue) codes as floats,
    row by row; its shape scales with the frame's size."""
    pixels = []
    if n in LEADER:
        return [(BLACK, BLACK, BLACK)] * (width * height)
    t = n - FIRST
    for y in range(height):
        v = y / height
        for x in range(width):
            u = x / width
            if n in SHOT_A:
                cu, cv = 0.25 + 0.025 * (n - SHOT_A[0]), 0.45
                blob = math.exp(-((u - cu) ** 2 * 3.2 + (v - cv) ** 2) / 0.02)
                # The light drifts up slowly through the shot.
                level = 400 + 2 * (n - SHOT_A[0]) + 90 * (u - 0.5) + 110 * blob
                pixels.append((level + 25, level, level - 35))
            elif n in SHOT_B:
                bu = 0.15 + 0.035 * (n - SHOT_B[0])
                bar = math.exp(-(u - bu) ** 2 / 0.006)
                level = 240 + 60 * (v - 0.5) + 80 * bar
                pixels.append((level - 20, level + 5, level + 30))
            else:
                cu = 0.7 - 0.02 * (n - SHOT_C[0])
                blob = math.exp(-((u - cu) ** 2 * 3.2 + (v - 0.55) ** 2) / 0.03)
                level = 560 + 50 * math.cos(2 * math.pi * (u + 0.01 * t)) + 90 * blob
                pixels.append((level + 15, level + 5, level - 40))
    if n >= FADE_FROM:
        # To black in steps of one size, the last frame close to black.
        keep = 1 - 0.85 * (n - FADE_FROM + 1) / (LAST - FADE_FROM + 1)
        pixels = [tuple(BLACK + (c - BLACK) * keep for c in p) for p in pixels]
    return pixels


def frame_bytes(n, width=WIDTH, height=HEIGHT, shift=0, flat=None):
    """The Cineon file of frame n: its picture and grain, every code moved
    by shift (a flash or a dark frame), or one flat code everywhere."""
    if flat is not None:
        codes = [(flat, flat, flat)] * (width * height)
    else:
        pool = grain_pool()
        at = random.Random(n * 31 + width).randrange(len(pool) - 3 * width * height)
        codes = picture(n, width, height)
        if n not in LEADER:
            codes = [tuple(c + pool[at + 3 * i + k] for k, c in enumerate(p)) for i, p in enumerate(codes)]
        codes = [tuple(min(1023, max(0, round(c + shift))) for c in p) for p in codes]
    # Big-endian 32-bit words, as the header says.
    words = array(next(t for t in "IL" if array(t).itemsize == 4), (r << 22 | g << 12 | b << 2 for r, g, b in codes))
    if sys.byteorder == "little":
        words.byteswap()
    return cin_header(width, height) + words.tobytes()


_clean = {}


def write_reel(folder, name="reel.%04d.cin"):
    """The clean reel in folder; returns its pattern."""
    if not _clean:
        for n in range(FIRST, LAST + 1):
            _clean[n] = frame_bytes(n) if n not in LEADER or n == LEADER[0] else _clean[LEADER[0]]
    for n, data in _clean.items():
        with open(os.path.join(folder, name % n), "wb") as f:
            f.write(data)
    return os.path.join(folder, name)
