# Many HTTPS clients of one secure server, driven line by line from standard input:
#   uploads N LENGTH SENT    N connections each send a POST /echo of LENGTH bytes, SENT of them now
#   finish                   the held uploads send the rest; each echo is compared byte for byte
#   get PATH SECONDS         a fresh connection asks for PATH and must be answered in time
#   trickle LENGTH SECONDS   one upload of LENGTH bytes sends one byte every SECONDS
#   unread PATH              one GET whose answer is never read
#   idle N / hello N         N plain connections that send nothing / 3 bytes of a ClientHello
#   post LENGTH CHUNKED      one POST /echo of LENGTH bytes (CHUNKED 1: chunked); "post 200 echoed",
#                            "post STATUS", or "post closed" when the server closed before it answered
#   closed SECONDS           how many held connections the server has closed within the time
# Each command answers one line. The client ends at the end of its input.
import http.client, socket, ssl, sys, threading, time

port, cafile = int(sys.argv[1]), sys.argv[2]
context = ssl.create_default_context(cafile=cafile)
held = []  # [socket, body or None, bytes sent]


def connect(timeout=10):
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return context.wrap_socket(raw, server_hostname="localhost")


def body_of(index, length):
    pattern = b"%06d;" % index
    return (pattern * (length // len(pattern) + 1))[:length]


def head(method, path, length=None):
    text = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (method, path, port)
    if length is not None:
        text += "Content-Length: %d\r\n" % length
    return (text + "\r\n").encode()


def uploads(count, length, sent):
    done = 0
    for index in range(count):
        try:
            tls = connect()
            body = body_of(len(held), length)
            tls.sendall(head("POST", "/echo", length) + body[:sent])
            held.append([tls, body, sent])
            done += 1
        except OSError:
            pass
    return "held %d" % done


def finish():
    echoed = 0
    for entry in held:
        tls, body, sent = entry
        if body is None:
            continue
        try:
            tls.settimeout(30)
            tls.sendall(body[sent:])
            entry[2] = len(body)
            response = http.client.HTTPResponse(tls)
            response.begin()
            echoed += response.status == 200 and response.read() == body
        except (OSError, http.client.HTTPException):
            pass
    return "echoed %d of %d" % (echoed, sum(1 for entry in held if entry[1] is not None))


def get(path, seconds):
    try:
        with connect(seconds) as tls:
            tls.sendall(head("GET", path))
            response = http.client.HTTPResponse(tls)
            response.begin()
            response.read()
            return "get %d" % response.status
    except (OSError, http.client.HTTPException) as failure:
        return "get failed: %s" % type(failure).__name__


def trickle(length, seconds):
    tls = connect()
    tls.sendall(head("POST", "/echo", length))
    held.append([tls, None, 0])

    def send():
        for _ in range(length):
            try:
                tls.send(b"t")
            except OSError:
                return
            time.sleep(seconds)
    threading.Thread(target=send, daemon=True).start()
    return "trickling"


def unread(path):
    tls = connect()
    tls.sendall(head("GET", path))
    held.append([tls, None, 0])
    return "unread"


def plain(count, payload):
    done = 0
    for _ in range(count):
        try:
            raw = socket.create_connection(("127.0.0.1", port), timeout=10)
            if payload:
                raw.sendall(payload)
            held.append([raw, None, 0])
            done += 1
        except OSError:
            pass
    return "opened %d" % done


def post(length, chunked):
    body = body_of(0, length)
    tls = connect(30)
    try:
        if chunked:
            text = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTransfer-Encoding: chunked\r\n\r\n" % port
            tls.sendall(text.encode())
            for at in range(0, length, 65536):
                piece = body[at:at + 65536]
                tls.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
            tls.sendall(b"0\r\n\r\n")
        else:
            tls.sendall(head("POST", "/echo", length) + body)
    except OSError:
        pass  # the server stopped reading: its answer may still be there
    try:
        response = http.client.HTTPResponse(tls)
        response.begin()
        answer = response.read()
        if response.status == 200:
            return "post 200 echoed" if answer == body else "post 200 altered"
        return "post %d" % response.status
    except (OSError, http.client.HTTPException):
        return "post closed"
    finally:
        tls.close()


def closed(seconds):
    until = time.monotonic() + seconds
    count = 0
    for entry in held:
        connection = entry[0]
        while True:
            left = until - time.monotonic()
            if left <= 0:
                break
            try:
                connection.settimeout(left)
                if not connection.recv(65536):
                    count += 1
                    break
            except socket.timeout:
                break
            except (OSError, ssl.SSLError):
                count += 1
                break
    return "closed %d of %d" % (count, len(held))


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    command, arguments = words[0], words[1:]
    if command == "uploads":
        answer = uploads(*map(int, arguments))
    elif command == "finish":
        answer = finish()
    elif command == "get":
        answer = get(arguments[0], float(arguments[1]))
    elif command == "trickle":
        answer = trickle(int(arguments[0]), float(arguments[1]))
    elif command == "unread":
        answer = unread(arguments[0])
    elif command == "idle":
        answer = plain(int(arguments[0]), b"")
    elif command == "hello":
        answer = plain(int(arguments[0]), b"\x16\x03\x01")
    elif command == "post":
        answer = post(int(arguments[0]), arguments[1] == "1")
    elif command == "closed":
        answer = closed(float(arguments[0]))
    else:
        answer = "unknown command"
    print(answer, flush=True)
