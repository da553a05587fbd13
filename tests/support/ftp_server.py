#!/usr/bin/python3
"""A real anonymous FTP server (pyftpdlib) on loopback, for the tests and the benchmark.

Run with Debian's Python (/usr/bin/python3), which has pyftpdlib:

  ftp_server.py --root DIR [--host 127.0.0.1] [--port 0] [--ready-file F] [--stop-file F]
                [--owner NAME] [--link NAME=TARGET ...] [--max-seconds N]
                [--cut-after N ...] [--cut-with-reset] [--ignore-rest] [--throttle B]
                [--sent-file F]

With --ready-file it writes the port it listens on into that file once it accepts
connections (port 0 lets the system choose one). It stops when the --stop-file appears,
then writes "<stop-file>.done", or after --max-seconds in any case, so that a test that dies
leaves no server behind for long. --owner shows every listed entry as owned by NAME;
--link makes a symbolic link NAME (in the root) pointing to TARGET before serving.
"""
import argparse
import logging
import os
import socket
import struct
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import DTPHandler, FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--ready-file")
    parser.add_argument("--stop-file")
    parser.add_argument("--owner")
    parser.add_argument("--link", action="append", default=[])
    parser.add_argument("--max-seconds", type=float, default=600)
    parser.add_argument("--cut-after", type=int, action="append", default=[])
    parser.add_argument("--cut-with-reset", action="store_true")
    parser.add_argument("--ignore-rest", action="store_true")
    parser.add_argument("--throttle", type=int, default=0)
    parser.add_argument("--sent-file")
    args = parser.parse_args()

    links = []
    for link in args.link:
        name, target = link.split("=", 1)
        links.append(os.path.join(args.root, name))
        os.symlink(target, links[-1])

    logging.basicConfig(level=logging.ERROR)
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(os.path.abspath(args.root), perm="elr")

    class Filesystem(AbstractedFS):
        def get_user_by_uid(self, uid):
            return args.owner if args.owner else AbstractedFS.get_user_by_uid(self, uid)

    cuts = list(args.cut_after)
    sent = [0]

    def note_sent():
        if args.sent_file:
            tmp = args.sent_file + ".tmp"
            with open(tmp, "w") as f:
                f.write("%d\n" % sent[0])
            os.replace(tmp, args.sent_file)

    class Data(ThrottledDTPHandler if args.throttle else DTPHandler):
        read_limit = 0
        write_limit = args.throttle

        def send(self, data):
            if getattr(self, "cmd", None) != "RETR":
                return super().send(data)
            if not hasattr(self, "cut_at"):
                self.cut_at = cuts.pop(0) if cuts else None
            if self.cut_at is not None:
                data = data[:max(0, self.cut_at - self.tot_bytes_sent)]
            result = super().send(data) if data else 0
            sent[0] += result
            if self.cut_at is not None and self.tot_bytes_sent >= self.cut_at:
                if args.cut_with_reset:
                    self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
                self._resp = ("426 Transfer cut by the test server.", logging.debug)
                self.close()
            return result

        def close(self):
            note_sent()
            super().close()

    class Handler(FTPHandler):
        def ftp_REST(self, line):
            if args.ignore_rest:
                self.respond("350 Restarting at position %s." % line)
            else:
                super().ftp_REST(line)

    Handler.dtp_handler = Data
    Handler.use_sendfile = False
    Handler.authorizer = authorizer
    Handler.abstracted_fs = Filesystem
    Handler.banner = "velmora test server ready"

    note_sent()
    server = FTPServer((args.host, args.port), Handler)
    port = server.socket.getsockname()[1]
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, args.ready_file)
    else:
        print("listening on %s:%d" % (args.host, port), flush=True)

    deadline = time.monotonic() + args.max_seconds
    next_check = 0.0
    while True:
        server.serve_forever(timeout=0.05, blocking=False, handle_exit=False)
        now = time.monotonic()
        if now >= next_check:
            if now > deadline or (args.stop_file and os.path.exists(args.stop_file)):
                break
            next_check = now + 0.1
    server.close_all()
    # The links go with the server: a Windows-side cleanup (under Wine) sees a link to a
    # folder as a folder and cannot remove it.
    for link in links:
        os.remove(link)
    if args.stop_file:
        with open(args.stop_file + ".done", "w") as f:
            f.write("stopped\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
