#!/usr/bin/env python3
"""Runs transcribe_cli on a model once with --batch over every clip and once per clip, and compares each
clip's status and transcript. Usage: batch_equals_single.py CLI MODEL CLIP.wav..."""
import json
import subprocess
import sys


def runs(cli, model, clips, batch):
    args = [cli, model, "--threads", "2"] + (["--batch"] if batch else []) + clips
    out = subprocess.run(args, capture_output=True, check=True).stdout
    # A random-weight model's transcript may hold bytes that are not UTF-8; each byte stands for itself.
    return json.loads(out.decode("latin-1"))["runs"]


def main():
    cli, model, clips = sys.argv[1], sys.argv[2], sys.argv[3:]
    together = runs(cli, model, clips, True)
    alone = [runs(cli, model, [clip], False)[0] for clip in clips]
    bad = 0
    for clip, b, s in zip(clips, together, alone):
        if (b["status"], b["text"]) != (s["status"], s["text"]):
            bad += 1
            print(f"{clip}: batched status {b['status']} text {b['text']!r}; alone status {s['status']} text {s['text']!r}")
    if len(together) != len(clips) or bad:
        print(f"batch differs from single runs in {bad} of {len(clips)} clips")
        return 1
    print(f"batch equals single runs: {len(clips)} clips")
    return 0


if __name__ == "__main__":
    sys.exit(main())
