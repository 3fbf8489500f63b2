"""What the checks that read model files with gguf-py share: the pinned reader and the closing report."""
import sys


def pinned_gguf_reader(gguf_py_dir):
    """The GGUFReader class of the gguf-py in `gguf_py_dir`: the pinned ggml source, not an installed copy."""
    sys.path.insert(0, gguf_py_dir)
    from gguf.gguf_reader import GGUFReader  # noqa: E402

    return GGUFReader


def report(problems, summary):
    """Prints each problem, one a line; with any, returns 1, else prints `summary` and returns 0."""
    for p in problems:
        print(p)
    if problems:
        return 1
    print(summary)
    return 0
