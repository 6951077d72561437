"""The example host, and the README's quick start and shell blocks, run as a user runs them.

Usage: examples_test.py CASE --readme README --host HOST --qxcrt QXCRT --quick-start QUICKSTART
Every child process and every wait has a deadline; ports are chosen free on 127.0.0.1.
"""
import argparse
import os
import re
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Support"))
import readme_blocks  # noqa: E402

DEADLINE = 60


def free_ports(count):
    sockets = [socket.socket() for _ in range(count)]
    for s in sockets:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


class HostOutput:
    """Collects a running host's output; serving is set by its "Serving on" line, which comes
    once every listener is registered (its port is open before: a request then gets 404)."""

    def __init__(self, process):
        self.process = process
        self.lines = []
        self.serving = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)
            if "Serving on" in line:
                self.serving.set()

    def wait_until_serving(self):
        end = time.monotonic() + DEADLINE
        while not self.serving.wait(0.1):
            if self.process.poll() is not None:
                raise AssertionError(f"the host ended early with {self.process.returncode}")
            if time.monotonic() > end:
                raise AssertionError("the host did not say it was serving")

    def text(self):
        """All of it, once the host has ended."""
        self.reader.join(timeout=DEADLINE)
        return "".join(self.lines)


def post(port, path, body):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


class Host:
    """The example host on free ports, stopped with SIGTERM on exit."""

    def __init__(self, host, *options, ws_port=None):
        self.port, chosen = free_ports(2)
        self.ws_port = chosen if ws_port is None else ws_port
        self.process = subprocess.Popen(
            [host, "--port", str(self.port), "--ws-port", str(self.ws_port), *options],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.watch = HostOutput(self.process)

    def __enter__(self):
        self.watch.wait_until_serving()
        return self

    def __exit__(self, *_):
        self.process.terminate()
        try:
            self.process.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("the host did not stop on SIGTERM")
        self.output = self.watch.text()
        if self.process.returncode != 0:
            raise AssertionError(f"the host stopped with {self.process.returncode}:\n{self.output}")


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=DEADLINE, **options)


def case_help(args):
    every_option = ["--port", "--ws-port", "--workers", "--header-wait", "--idle-timeout", "--debug", "--help"]
    result = run([args.host, "--help"])
    assert result.returncode == 0, result
    missing = [option for option in every_option if option not in result.stdout]
    assert not missing, f"--help does not name {missing}:\n{result.stdout}"
    script = open(os.path.join(os.path.dirname(args.readme), "scripts", "run-example.sh")).read()
    usage = "".join(line for line in script.splitlines(True) if line.startswith("#"))
    missing = [option for option in every_option if option not in usage]
    assert not missing, f"the usage of scripts/run-example.sh does not name {missing}"


def case_wrong_option(args):
    for options in (["--bogus"], ["--port"], ["--port", "0"], ["--header-wait", "0"], ["--idle-timeout", "x"]):
        result = run([args.host, *options])
        assert result.returncode == 2, (options, result)
        assert "usage:" in result.stderr, (options, result)


def case_held_websocket_port(args):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    port, = free_ports(1)
    result = run([args.host, "--port", str(port), "--ws-port", str(holder.getsockname()[1])])
    holder.close()
    assert result.returncode == 1, result
    assert "The WebSocket server could not listen" in result.stdout, result
    assert "Serving on" not in result.stdout, result


def case_json_bad_texts(args):
    bad_texts = [b'"\\udc00"', b'"\\ud800"', b'"\\ud800\\u0041"', b'[1,', b'{"a" 1}', b'\xff']
    with Host(args.host) as host:
        for text in bad_texts:
            status, body = post(host.port, "/json", text)
            assert status == 400 and body, (text, status, body)
        status, body = post(host.port, "/json", b'["\\ud83d\\ude00"]')
        assert (status, body) == (200, '["\U0001F600"]'.encode()), (status, body)


def case_timeout_options(args):
    with Host(args.host, "--header-wait", "5", "--idle-timeout", "7", ws_port=0) as host:
        status, body = post(host.port, "/echo", b"hi")
        assert (status, body) == (200, b"hi"), (status, body)
    # With --ws-port 0 the first line names the port that the system chose.
    match = re.search(r"Serving on http://127\.0\.0\.1:\d+ with 4 workers and ws://127\.0\.0\.1:(\d+)/echo", host.output)
    assert match and int(match.group(1)) != 0, host.output


def case_secure_start_line(args):
    root = tempfile.mkdtemp()
    try:
        make_test_store(args, root)
        os.environ["VEK_CERTIFICATE_STORE_ROOT"] = root
        with Host(args.host, "--secure-store", "MY", ws_port=0) as host:
            pass
        # A start that fails ends the host, after the server's own line, with a line that
        # says where the store was looked for.
        port, = free_ports(1)
        unset = {name: value for name, value in os.environ.items() if name != "VEK_CERTIFICATE_STORE_ROOT"}
        failures = [
            ("store name in another letter case", os.environ, "my",
             f"VEK_CERTIFICATE_STORE_ROOT is '{root}': the store 'my' is looked for as the folder '{root}/my', "
             "which does not exist (store names are case-sensitive)"),
            ("root unset", unset, "MY",
             "VEK_CERTIFICATE_STORE_ROOT is not set: the store 'MY' is looked for as the folder 'MY' under the "
             "folder it names (store names are case-sensitive)"),
        ]
        for name, environment, store, line in failures:
            result = run([args.host, "--port", str(port), "--ws-port", "0", "--secure-store", store], env=environment)
            assert result.returncode == 1, (name, result)
            assert f"Failed to open SSL certificate store with name '{store}'" in result.stdout, (name, result)
            assert line in result.stdout, (name, result)
            assert "Serving on" not in result.stdout, (name, result)
    finally:
        shutil.rmtree(root)
    # Worker threads belong to the plain back-end only.
    match = re.search(r"Serving on https://127\.0\.0\.1:(\d+) and ws://127\.0\.0\.1:\d+/echo", host.output)
    assert match and int(match.group(1)) == host.port, host.output


def case_quick_start(args):
    port, = free_ports(1)
    process = subprocess.Popen([args.quick_start, str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True)
    try:
        ready, _, _ = select.select([process.stdout], [], [], DEADLINE)
        assert ready and f"127.0.0.1:{port}/hello" in process.stdout.readline(), "no start line"
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/hello", timeout=10) as answer:
            assert (answer.status, answer.read()) == (200, b"Hello\n")
        status, _ = post(port, "/hello", b"x")
        assert status == 405, status
        process.stdin.write("\n")
        process.stdin.close()
        assert process.wait(timeout=DEADLINE) == 0, process.returncode
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def make_test_store(args, root):
    """A store MY under root made by the README's script; gives the serial number it printed."""
    script = os.path.join(os.path.dirname(args.readme), "scripts", "make-test-store.sh")
    result = run([script, root])
    assert result.returncode == 0, result
    match = re.search(r"^serial number: ([0-9A-F]+)$", result.stdout, re.M)
    assert match and len(match.group(1)) % 2 == 0, result.stdout
    return match.group(1)


def start_secure_host(args, root, port, serial):
    return subprocess.Popen([args.secure_host, str(port), serial], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, VEK_CERTIFICATE_STORE_ROOT=root))


def stop(process):
    if process.poll() is None:
        process.kill()
        process.wait(timeout=DEADLINE)


def case_secure_host(args):
    root = tempfile.mkdtemp()
    try:
        serial = make_test_store(args, root)
        # A second certificate first in file order, of the same version: only the serial
        # chooses the store's own one.
        other = os.path.join(root, "other")
        make_test_store_result = run([os.path.join(os.path.dirname(args.readme), "scripts", "make-test-store.sh"),
                                      other, "MY", "0x77"])
        assert make_test_store_result.returncode == 0, make_test_store_result
        for name in ("server.pem", "server.key"):
            os.rename(os.path.join(other, "MY", name), os.path.join(root, "MY", "a-" + name.replace("server.", "other.")))
        port, = free_ports(1)
        process = start_secure_host(args, root, port, serial)
        try:
            ready, _, _ = select.select([process.stdout], [], [], DEADLINE)
            assert ready and f"https://127.0.0.1:{port}/hello" in process.stdout.readline(), "no start line"
            context = ssl.create_default_context(cafile=os.path.join(root, "MY", "server.pem"))
            with urllib.request.urlopen(f"https://127.0.0.1:{port}/hello", timeout=10, context=context) as answer:
                assert (answer.status, answer.read()) == (200, b"Hello over TLS\n")
            ready, _, _ = select.select([process.stdout], [], [], DEADLINE)
            audit = process.stdout.readline() if ready else ""
            assert audit.startswith("audit: GET /hello from 127.0.0.1"), audit
            process.stdin.write("\n")
            process.stdin.close()
            assert process.wait(timeout=DEADLINE) == 0, process.returncode
        finally:
            stop(process)
    finally:
        shutil.rmtree(root)


def case_secure_host_held_port(args):
    # The secure back-end runs without its port; the first registration tells. Both the
    # README's secure host and the example host end with 1.
    root = tempfile.mkdtemp()
    holder = socket.socket()
    try:
        serial = make_test_store(args, root)
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        port = holder.getsockname()[1]
        process = start_secure_host(args, root, port, serial)
        try:
            output, errors = process.communicate(timeout=DEADLINE)
            assert process.returncode == 1, (process.returncode, output, errors)
            assert "Enter stops" not in output, output
        finally:
            stop(process)
        result = run([args.host, "--port", str(port), "--ws-port", "0", "--secure-store", "MY"],
                     env=dict(os.environ, VEK_CERTIFICATE_STORE_ROOT=root))
        assert result.returncode == 1, result
        assert f"Could not register /hello on https://127.0.0.1:{port}" in result.stdout, result
        assert "Serving on" not in result.stdout, result
    finally:
        holder.close()
        shutil.rmtree(root)


class ScratchClone:
    """A folder laid out like a built clone, whose run command starts the host under test with
    the options it is given, and a folder of its own for the block's temporary files."""

    def __init__(self, args):
        self.root = tempfile.mkdtemp()
        self.path = os.path.join(self.root, "clone")
        self.temporary = os.path.join(self.root, "tmp")
        os.makedirs(os.path.join(self.path, "scripts"))
        os.makedirs(os.path.join(self.path, "build", "release", "Tools", "qxcrt"))
        os.mkdir(self.temporary)
        self.run_example = os.path.join(self.path, "scripts", "run-example.sh")
        with open(self.run_example, "w") as stub:
            stub.write(f'#!/usr/bin/env bash\nexec "{args.host}" "$@"\n')
        os.chmod(self.run_example, 0o755)
        os.symlink(args.qxcrt, os.path.join(self.path, "build", "release", "Tools", "qxcrt", "qxcrt"))

    def run_block(self, lines, port):
        """The block's script run to its end in the clone, on the given port."""
        script, expected = readme_blocks.script_and_expected(lines)
        environment = dict(os.environ, PORT=str(port), TMPDIR=self.temporary)
        result = readme_blocks.run_group(["bash", "-c", script], DEADLINE, cwd=self.path, env=environment)
        return result, expected

    def __enter__(self):
        return self

    def __exit__(self, *_):
        shutil.rmtree(self.root)


def case_readme_block(args):
    lines = readme_blocks.shell_block(args.readme, args.block)
    port, ws_port = free_ports(2)
    with ScratchClone(args) as clone:
        host = None
        if args.start_host:
            host = subprocess.Popen([clone.run_example, "--port", str(port), "--ws-port", str(ws_port)],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            HostOutput(host).wait_until_serving()
        try:
            result, expected = clone.run_block(lines, port)
        finally:
            if host:
                host.terminate()
                host.wait(timeout=DEADLINE)
        readme_blocks.check_printed(result, expected)


def case_readme_block_held_port(args):
    # With its port taken the block ends at once, showing the host's message, and does not
    # go on to wait for a server that never comes (run_group's deadline fails the test).
    # The port's holder is another server: it takes each connection and closes it.
    lines = readme_blocks.shell_block(args.readme, args.block)
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    port = holder.getsockname()[1]

    def refuse_connections():
        while True:
            try:
                connection, _ = holder.accept()
            except OSError:
                return
            connection.close()

    refuser = threading.Thread(target=refuse_connections, daemon=True)
    refuser.start()
    try:
        with ScratchClone(args) as clone:
            result, _ = clone.run_block(lines, port)
    finally:
        holder.shutdown(socket.SHUT_RDWR)
        holder.close()
        refuser.join(timeout=DEADLINE)
    assert result.returncode != 0, result
    assert f"127.0.0.1:{port}" in result.stdout, result
    assert "Hello" not in result.stdout, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case")
    parser.add_argument("--readme")
    parser.add_argument("--host")
    parser.add_argument("--qxcrt")
    parser.add_argument("--quick-start")
    parser.add_argument("--secure-host")
    parser.add_argument("--block")
    parser.add_argument("--start-host", action="store_true")
    args = parser.parse_args()
    globals()["case_" + args.case.replace("-", "_")](args)
    print(f"{args.case}: ok")


if __name__ == "__main__":
    sys.exit(main())
