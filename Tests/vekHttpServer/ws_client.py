"""A WebSocket client driven line by line on stdin, for the server's tests.

Usage: ws_client.py PORT PATH
Prints "open <Server header>" or "refused <reason>" first, then one line per command:
  text <payload>   send a text message (prints nothing)
  binary <hex>     send a binary message (prints nothing)
  recv             print the next message ("text <payload>", "binary <hex>"),
                   "closed <code>" when the server closed, or "timeout"
  close            close from the client side and print "closed <code>"
End of input closes the connection cleanly. Every wait is bounded.
"""
import asyncio
import sys

import websockets

WAIT_SECONDS = 10


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def main(port, path):
    loop = asyncio.get_running_loop()
    try:
        connection = await asyncio.wait_for(
            websockets.connect(
                "ws://127.0.0.1:%s%s" % (port, path),
                compression=None,
                ping_interval=None,
                open_timeout=WAIT_SECONDS,
                close_timeout=WAIT_SECONDS,
                max_size=None,
            ),
            WAIT_SECONDS,
        )
    except Exception as failure:  # any refusal is a result for the test
        say("refused %s" % type(failure).__name__)
        return
    say("open %s" % connection.response_headers.get("Server", ""))

    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        command, _, argument = line.rstrip("\n").partition(" ")
        if command in ("text", "binary"):
            message = argument if command == "text" else bytes.fromhex(argument)
            try:
                await connection.send(message)
            except websockets.exceptions.ConnectionClosed:
                pass  # the next "recv" reports the close
        elif command == "recv":
            try:
                message = await asyncio.wait_for(connection.recv(), WAIT_SECONDS)
            except asyncio.TimeoutError:
                say("timeout")
                continue
            except websockets.exceptions.ConnectionClosed:
                say("closed %s" % connection.close_code)
                continue
            if isinstance(message, bytes):
                say("binary %s" % message.hex())
            else:
                say("text %s" % message)
        elif command == "close":
            await asyncio.wait_for(connection.close(), WAIT_SECONDS)
            say("closed %s" % connection.close_code)
        else:
            say("unknown %s" % command)
    await asyncio.wait_for(connection.close(), WAIT_SECONDS)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2]))
