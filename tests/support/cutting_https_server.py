#!/usr/bin/python3
"""A scripted HTTPS server that serves one file and cuts its answers short, for the tests.

A real server (nginx) does not cut a body at a chosen byte; this one does, on demand:

  cutting_https_server.py --file F --cert CRT --key KEY --ready-file R --stop-file S
                          --sent-file T --log-file L [--ports LO-HI] [--cut-after N ...]
                          [--cut-how close|drop|reset|stall] [--then-file G]
                          [--ignore-range] [--weak-etag] [--max-seconds N]

Every GET, whatever its path, gets the file with a strong ETag (its content's hash; W/ with
--weak-etag) and its Content-Length. One range ("bytes=A-B" or "bytes=A-") is answered with
206 and its Content-Range, unless If-Range names another ETag (or a weak one), or
--ignore-range is given: then 200 and the whole file, as RFC 9110 says.

The Nth GET's body is cut once --cut-after's Nth value of its bytes are sent (no cut past the
list's end): "close" ends TLS cleanly (the body short of its length), "drop" closes the
socket without ending TLS, "reset" resets the connection, "stall" sends nothing more until
the client goes away. After the first cut the file served is --then-file, when given.

The sent file holds the body bytes sent so far, by the server's own count (each piece counted
as it is handed to the socket); the log file one line per GET: "STATUS range=R if-range=V
sent=N" ("-": none; N the bytes the answer is to send). The ready file gets the port,
or one line saying why not. It stops when the stop file appears (then writes
"<stop-file>.done") or after --max-seconds.
"""
import argparse
import hashlib
import http.server
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--file", required=True)
    parser.add_argument("--then-file")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ports", default="")
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--stop-file", required=True)
    parser.add_argument("--sent-file", required=True)
    parser.add_argument("--log-file", required=True)
    parser.add_argument("--cut-after", type=int, action="append", default=[])
    parser.add_argument("--cut-how", choices=("close", "drop", "reset", "stall"), default="close")
    parser.add_argument("--ignore-range", action="store_true")
    parser.add_argument("--weak-etag", action="store_true")
    parser.add_argument("--max-seconds", type=float, default=600)
    args = parser.parse_args()

    def read(path):
        with open(path, "rb") as f:
            return f.read()

    state = {"content": read(args.file), "requests": 0, "sent": 0, "cut": False}
    lock = threading.Lock()
    stopping = threading.Event()
    write_atomic(args.sent_file, "0\n")
    open(args.log_file, "w").close()

    def etag_of(content):
        tag = '"%s"' % hashlib.sha256(content).hexdigest()[:24]
        return "W/" + tag if args.weak_etag else tag

    def count(n):
        with lock:
            state["sent"] += n
            write_atomic(args.sent_file, "%d\n" % state["sent"])

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def do_GET(self):
            with lock:
                number = state["requests"]
                state["requests"] += 1
                content = state["content"]
            cut = args.cut_after[number] if number < len(args.cut_after) else None
            etag = etag_of(content)
            want = self.headers.get("Range")
            if_range = self.headers.get("If-Range")
            first, last = 0, len(content) - 1
            status = 200
            if want and not args.ignore_range and (if_range is None or
                                                   (if_range == etag and
                                                    not etag.startswith("W/"))):
                asked = want[len("bytes="):] if want.startswith("bytes=") else ""
                if asked and "," not in asked and "-" in asked:
                    a, b = asked.split("-", 1)
                    if a.isdigit() and (b == "" or b.isdigit()) and int(a) < len(content):
                        first = int(a)
                        last = min(int(b), len(content) - 1) if b else len(content) - 1
                        if last >= first:
                            status = 206
                        else:
                            first, last = 0, len(content) - 1
            body = content[first:last + 1]
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("ETag", etag)
            self.send_header("Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT")
            self.send_header("Accept-Ranges", "none" if args.ignore_range else "bytes")
            if status == 206:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(content)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            # Told before the body goes out, so that a client that has what it asked for
            # never finds the line or the count behind it.
            planned = len(body) if cut is None else min(cut, len(body))
            with open(args.log_file, "a") as f:
                f.write("%d range=%s if-range=%s sent=%d\n" % (status, want or "-",
                                                               if_range or "-", planned))
            sent = 0
            try:
                while sent < planned:
                    piece = body[sent:min(planned, sent + 16384)]
                    count(len(piece))
                    self.wfile.write(piece)
                    sent += len(piece)
                if planned < len(body):
                    with lock:
                        if not state["cut"] and args.then_file:
                            state["content"] = read(args.then_file)
                        state["cut"] = True
                    self.cut()
            except OSError:
                pass

        def cut(self):
            sock = self.connection
            if args.cut_how == "stall":
                # Silent until the client gives up and closes its side.
                while not stopping.is_set():
                    readable, _, _ = select.select([sock], [], [], 0.2)
                    if readable:
                        try:
                            if not sock.recv(1):
                                break
                        except (OSError, ssl.SSLError):
                            break
            elif args.cut_how == "reset":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif args.cut_how == "close":
                # Our close_notify, then the socket's close: a blocking unwrap would wait for
                # the client's answer, which a client still waiting for the body never sends.
                sock.setblocking(False)
                try:
                    sock.unwrap()
                except (OSError, ssl.SSLError):
                    pass
            # The handler's end closes the socket; "drop" leaves TLS unended.

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)

    low, high = (int(p) for p in args.ports.split("-")) if args.ports else (0, 0)
    server = None
    for port in (range(low, high + 1) if low else [0]):
        try:
            server = Server(("127.0.0.1", port), Handler)
            break
        except OSError:
            continue
    if server is None:
        write_atomic(args.ready_file, "no free port in %s\n" % args.ports)
        return 1
    server.socket = context.wrap_socket(server.socket, server_side=True)
    # A short poll: the stop waits for it, once for every test case's server.
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    write_atomic(args.ready_file, "%d\n" % server.server_address[1])
    deadline = time.monotonic() + args.max_seconds
    while time.monotonic() < deadline and not os.path.exists(args.stop_file):
        time.sleep(0.05)
    stopping.set()
    server.shutdown()
    server.server_close()
    with open(args.stop_file + ".done", "w") as f:
        f.write("stopped\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
