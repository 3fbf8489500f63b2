#!/usr/bin/env python3
"""Reads a GGUF file with the gguf-py reader of the pinned ggml source and checks that it holds exactly the
keys and tensors (names, shapes in ggml order, types) its writer listed in a manifest.

usage: gguf_outside_check.py GGUF_PY_DIR MODEL.gguf MANIFEST.json
Prints one line per problem and exits 1 when there is any; prints "gguf outside check: N keys, M tensors" and
exits 0 otherwise."""
import json
import sys

from gguf_check_support import pinned_gguf_reader, report


def main() -> int:
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    GGUFReader = pinned_gguf_reader(sys.argv[1])
    with open(sys.argv[3], encoding="utf-8") as f:
        manifest = json.load(f)
    reader = GGUFReader(sys.argv[2])
    problems = []
    # The reader lists the header's own counts as fields too; the manifest holds only real keys.
    keys = [name for name in reader.fields if not name.startswith("GGUF.")]
    if keys != manifest["keys"]:
        missing = [k for k in manifest["keys"] if k not in keys]
        extra = [k for k in keys if k not in manifest["keys"]]
        problems.append(f"keys differ: missing {missing}, unexpected {extra}, or in another order")
    tensors = {t.name: t for t in reader.tensors}
    if [t.name for t in reader.tensors] != [t["name"] for t in manifest["tensors"]]:
        problems.append("tensor names or their order differ")
    for want in manifest["tensors"]:
        got = tensors.get(want["name"])
        if got is None:
            continue
        shape = [int(n) for n in got.shape]
        while len(shape) < len(want["shape"]):
            shape.append(1)
        if shape != want["shape"]:
            problems.append(f"{want['name']}: shape {shape}, expected {want['shape']}")
        if int(got.tensor_type) != want["type"]:
            problems.append(f"{want['name']}: type {int(got.tensor_type)}, expected {want['type']}")
    return report(problems, f"gguf outside check: {len(keys)} keys, {len(tensors)} tensors")


if __name__ == "__main__":
    sys.exit(main())
