"""Runs the README's prototype walk-through as written, twice: its shell block in a scratch
folder laid out like a built clone, with the tool and the README's host at their build paths,
compares what it prints with the block's "#>" lines, and checks that it left the clone as it
was."""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Support"))
import readme_blocks  # noqa: E402

DEADLINE = 120


def clone_entries(clone):
    return sorted(os.path.relpath(os.path.join(folder, name), clone)
                  for folder, folders, files in os.walk(clone) for name in folders + files)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", required=True)
    parser.add_argument("--protoseal", required=True)
    parser.add_argument("--host", required=True)
    args = parser.parse_args()

    script, expected = readme_blocks.script_and_expected(
        readme_blocks.shell_block(args.readme, "prototype-walk-through.sh"))
    scratch = tempfile.mkdtemp()
    try:
        clone = os.path.join(scratch, "clone")
        for target, path in ((args.protoseal, "build/release/Tools/protoseal/protoseal"),
                             (args.host, "build/release/Examples/PrototypeHost/prototype-host")):
            os.makedirs(os.path.dirname(os.path.join(clone, path)), exist_ok=True)
            os.symlink(target, os.path.join(clone, path))
        before = clone_entries(clone)
        # The block's own scratch folders land here rather than in the machine's /tmp.
        temporary = os.path.join(scratch, "tmp")
        os.mkdir(temporary)
        environment = dict(os.environ, TMPDIR=temporary)
        for run in (1, 2):
            result = readme_blocks.run_group(["bash", "-c", script], DEADLINE, cwd=clone, env=environment)
            readme_blocks.check_printed(result, expected)
            assert clone_entries(clone) == before, f"run {run} left in the clone: {set(clone_entries(clone)) - set(before)}"
    finally:
        shutil.rmtree(scratch)
    print("prototype walk-through: ok")


if __name__ == "__main__":
    sys.exit(main())
