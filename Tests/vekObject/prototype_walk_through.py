"""Runs the README's prototype walk-through as written: its shell block in a scratch folder
laid out like a built clone, with the README's C++ host built as prototype-host beside it,
and compares what it prints with the block's "#>" lines."""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Support"))
import readme_blocks  # noqa: E402

DEADLINE = 120


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", required=True)
    parser.add_argument("--protoseal", required=True)
    parser.add_argument("--host", required=True)
    args = parser.parse_args()

    script, expected = readme_blocks.script_and_expected(
        readme_blocks.shell_block(args.readme, "prototype-walk-through.sh"))
    clone = tempfile.mkdtemp()
    try:
        tools = os.path.join(clone, "build", "release", "Tools", "protoseal")
        os.makedirs(tools)
        os.symlink(args.protoseal, os.path.join(tools, "protoseal"))
        os.symlink(args.host, os.path.join(clone, "prototype-host"))
        result = readme_blocks.run_group(["bash", "-c", script], DEADLINE, cwd=clone)
        readme_blocks.check_printed(result, expected)
    finally:
        shutil.rmtree(clone)
    print("prototype walk-through: ok")


if __name__ == "__main__":
    sys.exit(main())
