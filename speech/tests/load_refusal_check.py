#!/usr/bin/env python3
"""Edits one key of a tiny model file with the gguf-py reader of the pinned ggml source (in place, in a copy)
and runs transcribe_cli on it: a token id, a window or a token length that the file sets far outside what
its tensors hold or any real model uses must refuse the file at load (status 4), never reach the graphs or
size a run's buffers.

usage: load_refusal_check.py GGUF_PY_DIR TRANSCRIBE_CLI MODEL.gguf WAV KEY=VALUE...
Each KEY=VALUE is tried alone. Prints one line per key that did not refuse the load and exits 1 when there is
any; prints "refused at load: N keys" and exits 0 otherwise."""
import json
import shutil
import subprocess
import sys

from gguf_check_support import pinned_gguf_reader, report


def main() -> int:
    if len(sys.argv) < 6:
        print(__doc__, file=sys.stderr)
        return 2
    GGUFReader = pinned_gguf_reader(sys.argv[1])
    cli, model, wav = sys.argv[2], sys.argv[3], sys.argv[4]
    problems = []
    for edit in sys.argv[5:]:
        key, value = edit.split("=", 1)
        copy = model + ".edited.gguf"
        shutil.copy(model, copy)
        reader = GGUFReader(copy, "r+")
        field = reader.fields.get(key)
        if field is None:
            problems.append(f"{key}: not in the file")
            continue
        field.parts[field.data[0]][0] = int(value)
        del reader
        out = subprocess.run([cli, copy, "--threads", "1", wav], capture_output=True)
        try:
            status = json.loads(out.stdout.decode("utf-8"))["load_status"]
        except (ValueError, KeyError):
            status = None
        if status != 4:
            problems.append(f"{key}={value}: load status {status}, exit code {out.returncode}")
    return report(problems, f"refused at load: {len(sys.argv) - 5} keys")


if __name__ == "__main__":
    sys.exit(main())
