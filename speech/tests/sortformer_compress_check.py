#!/usr/bin/env python3
"""Recomputes the sortformer speaker-cache compression with numpy and compares it with the probe's output.

Usage: sortformer_compress_check.py PROBE

The cases are random predictions (fixed seed) plus a few chosen shapes: the streaming 188-slot cache of four
speakers, repeated frames whose equal scores test the tie order, a cache too small for its silence slots, and
a speaker that never passes 0.5. Prints "sortformer compress check: N cases" on success.
"""

import math
import subprocess
import sys

import numpy as np

TOL = 1e-5
NEG_INF = -math.inf


def counts(spkcache_len, S, Z, strong_ratio, weak_ratio, positive_ratio):
    q = spkcache_len // S - Z
    return q, math.floor(q * strong_ratio), math.floor(q * weak_ratio), math.floor(q * positive_ratio)


def raw_scores(p, r):
    keep = np.log(np.maximum(r, p))
    drop = np.log(np.maximum(r, 1.0 - p))
    return keep - drop + drop.sum(axis=1, keepdims=True) - math.log(0.5)


def disable_low(p, scores, positive):
    out = np.where(p > 0.5, scores, NEG_INF)
    for s in range(p.shape[1]):
        if np.count_nonzero(out[:, s] > 0.0) >= positive:
            out[(p[:, s] > 0.5) & ~(out[:, s] > 0.0), s] = NEG_INF
    return out


def ranked(values, k):
    """The first k indices by value, higher first, equal values by lower index first."""
    order = np.lexsort((np.arange(values.size), -values))
    return order[: max(0, min(k, values.size))]


def boost_topk(scores, k, scale):
    if k < 1:
        return scores
    out = scores.copy()
    for s in range(out.shape[1]):
        out[ranked(out[:, s], k), s] += scale * math.log(2.0)
    return out


def compress(p, spkcache_len, Z, floor, recent, strong_ratio, weak_ratio, positive_ratio):
    T, S = p.shape
    q, strong, weak, positive = counts(spkcache_len, S, Z, strong_ratio, weak_ratio, positive_ratio)
    scores = raw_scores(p, floor)
    disabled = disable_low(p, scores, positive)
    boosted = disabled.copy()
    if recent > 0 and T > spkcache_len:
        boosted[spkcache_len:, :] += recent
    boosted = boost_topk(boosted, strong, 2.0)
    boosted = boost_topk(boosted, weak, 1.0)
    rows = T + Z
    flat = np.concatenate([boosted, np.full((Z, S), math.inf)], axis=0).T.reshape(-1)
    marker = S * rows
    slots = np.full(spkcache_len, marker, dtype=np.int64)
    best = ranked(flat, min(S * rows, spkcache_len))
    for i, c in enumerate(best):
        if flat[c] != NEG_INF:
            slots[i] = c
    slots.sort()
    frames = np.full(spkcache_len, -1.0)
    new_preds = np.zeros((spkcache_len, S))
    for i, v in enumerate(slots):
        if v != marker and v % rows < T:
            frames[i] = v % rows
            new_preds[i] = p[v % rows]
    return {
        "counts": np.array([q, strong, weak, positive], dtype=float),
        "scores": scores.reshape(-1),
        "disabled": disabled.reshape(-1),
        "boosted": boosted.reshape(-1),
        "frames": frames,
        "preds": new_preds.reshape(-1),
    }


def make_cases():
    rng = np.random.default_rng(39)
    defaults = (0.25, 0.05, 0.75, 1.5, 0.5)
    cases = []
    # Random predictions over a range of shapes, some spread over [0, 1], some mostly near the edges.
    for T, S, length, Z in [(12, 2, 10, 3), (40, 4, 24, 3), (30, 3, 21, 2), (9, 4, 16, 1), (60, 2, 30, 3)]:
        p = rng.random((T, S))
        cases.append((p, length, Z) + defaults)
        edge = np.where(rng.random((T, S)) < 0.4, rng.uniform(0.85, 1.0, (T, S)), rng.uniform(0.0, 0.15, (T, S)))
        cases.append((edge, length, Z) + defaults)
    # The streaming cache: 288 frames into 188 slots of four speakers (quota 44).
    cases.append((rng.random((288, 4)), 188, 3) + defaults)
    # Repeated frames: equal scores, so the earlier frame and the lower candidate must win.
    base = rng.uniform(0.55, 0.95, (4, 2))
    cases.append((np.repeat(base, 5, axis=0), 12, 3) + defaults)
    # Fewer slots per speaker than silence slots: negative counts.
    cases.append((rng.random((10, 3)), 6, 3) + defaults)
    # Speaker 1 never passes 0.5; other constants than the defaults.
    p = rng.random((20, 2))
    p[:, 1] *= 0.5
    cases.append((p, 14, 2, 0.1, 0.2, 0.5, 1.0, 0.25))
    # Single-precision inputs: what the probe reads is what numpy computes from.
    return [(c[0].astype(np.float32).astype(np.float64),) + c[1:] for c in cases]


def main():
    probe = sys.argv[1]
    cases = make_cases()
    lines = [str(len(cases))]
    for p, length, Z, floor, recent, strong, weak, positive in cases:
        T, S = p.shape
        lines.append(f"{T} {S} {length} {Z} {floor} {recent} {strong} {weak} {positive}")
        lines.append(" ".join(f"{x:.9g}" for x in p.reshape(-1)))
    run = subprocess.run([probe], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    out = run.stdout.splitlines()
    keys = ["counts", "scores", "disabled", "boosted", "frames", "preds"]
    if len(out) != len(keys) * len(cases):
        sys.exit(f"probe printed {len(out)} lines for {len(cases)} cases")
    failures = 0
    for n, case in enumerate(cases):
        want = compress(*case)
        for j, key in enumerate(keys):
            tag, *fields = out[n * len(keys) + j].split()
            if tag != key:
                sys.exit(f"case {n}: expected {key}, probe printed {tag}")
            got = np.array([float(x) for x in fields])
            exp = want[key]
            same_inf = np.array_equal(np.isinf(got) & (got < 0), np.isinf(exp) & (exp < 0))
            finite = np.isfinite(exp)
            if got.shape != exp.shape or not same_inf or not np.allclose(got[finite], exp[finite], rtol=0, atol=TOL):
                failures += 1
                bad = np.flatnonzero(~np.isclose(got, exp, rtol=0, atol=TOL)) if got.shape == exp.shape else []
                print(f"case {n} {key}: mismatch at {list(bad[:8])}", file=sys.stderr)
    if failures:
        sys.exit(f"sortformer compress check: {failures} mismatches")
    print(f"sortformer compress check: {len(cases)} cases")


if __name__ == "__main__":
    main()
