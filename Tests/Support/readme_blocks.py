"""Running the README's marked shell blocks as written: finding a block, turning it into a
script and the output it should print, and running that script with a deadline."""

import os
import re
import signal
import subprocess


def shell_block(readme, name):
    """The lines of the shell block marked <!-- test: name --> in the README."""
    text = open(readme).read()
    match = re.search(r"^<!-- test: " + re.escape(name) + r" -->\n```sh\n(.*?)^```$", text, re.S | re.M)
    assert match, f"README.md has no shell block marked {name}"
    return match.group(1).splitlines()


def script_and_expected(lines):
    """The block's commands with a marker printed where each run of "#>" lines stands, and
    the output they should print."""
    script = ["set -eo pipefail", "trap 'kill $(jobs -p) 2>/dev/null || true' EXIT"]
    expected = []
    group = 0
    in_group = False
    for line in lines:
        if line == "#>" or line.startswith("#> "):
            if not in_group:
                group += 1
                script.append(f"printf '\\n@@ {group}\\n'")
                in_group = True
            expected.append(line[3:])
        else:
            if in_group:
                expected.append(f"@@ {group}")
            in_group = False
            script.append(line)
    if in_group:
        expected.append(f"@@ {group}")
    return "\n".join(script) + "\n", expected


def significant(lines):
    # A marker follows output with or without its last line feed: blank lines carry nothing.
    return [line.rstrip() for line in lines if line.strip()]


def run_group(command, deadline, **options):
    """Runs the command to its end in a process group of its own that is killed whole when the
    deadline (seconds) passes, so that nothing it started in the background outlives it."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True, **options)
    try:
        stdout, stderr = process.communicate(timeout=deadline)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise AssertionError(f"{command} did not end within {deadline} s")
    return subprocess.CompletedProcess(command, process.returncode, stdout, stderr)


def check_printed(result, expected):
    """The script ended well and printed what the block shows."""
    assert result.returncode == 0, f"the block failed ({result.returncode}):\n{result.stdout}\n{result.stderr}"
    actual = significant(result.stdout.splitlines())
    assert actual == significant(expected), f"printed:\n{actual}\nREADME.md shows:\n{significant(expected)}"
