"""Runs the README's prototype walk-through as written: its shell block in a scratch folder
laid out like a built clone, with the README's C++ host built as prototype-host beside it,
and compares what it prints with the block's "#>" lines."""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

DEADLINE = 120


def block(readme, name):
    text = open(readme).read()
    match = re.search(r"^<!-- test: " + re.escape(name) + r" -->\n```sh\n(.*?)^```$", text, re.S | re.M)
    assert match, f"README.md has no shell block marked {name}"
    return match.group(1).splitlines()


def script_and_expected(lines):
    script = ["set -eo pipefail"]
    expected = []
    for line in lines:
        if line == "#>" or line.startswith("#> "):
            expected.append(line[3:])
        else:
            script.append(line)
    return "\n".join(script) + "\n", expected


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", required=True)
    parser.add_argument("--protoseal", required=True)
    parser.add_argument("--host", required=True)
    args = parser.parse_args()

    script, expected = script_and_expected(block(args.readme, "prototype-walk-through.sh"))
    clone = tempfile.mkdtemp()
    try:
        tools = os.path.join(clone, "build", "release", "Tools", "protoseal")
        os.makedirs(tools)
        os.symlink(args.protoseal, os.path.join(tools, "protoseal"))
        os.symlink(args.host, os.path.join(clone, "prototype-host"))
        process = subprocess.Popen(["bash", "-c", script], cwd=clone, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            out, err = process.communicate(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            raise AssertionError(f"the block did not end within {DEADLINE} s")
        assert process.returncode == 0, f"the block failed ({process.returncode}):\n{out}\n{err}"
        actual = [line.rstrip() for line in out.splitlines() if line.strip()]
        wanted = [line.rstrip() for line in expected if line.strip()]
        assert actual == wanted, f"printed:\n{actual}\nREADME.md shows:\n{wanted}"
    finally:
        shutil.rmtree(clone)
    print("prototype walk-through: ok")


if __name__ == "__main__":
    sys.exit(main())
