"""The real updater binary, natively and under Wine, against a server whose refusal carries
terminal escapes: what reaches the console and the application's "-no" argument holds a
visible stand-in (U+FFFD) in place of every control character and override, and none of
them raw. A real FTP server does not send such replies, so a scripted one does."""
import os
import socket
import threading
import unittest

import harness

# Writes the clipboard, sets the window title, clears the screen; a C1 CSI in UTF-8 and
# raw; a right-to-left override.
EVIL = (b"530 \x1b]52;c;ZWNobyBoaQ==\x07 \x1b]0;titulo\x07 \x1b[2J \xc2\x9b31m \x9b31m"
        b" \xe2\x80\xaeexe.txt\r\n")
SHOWN = ("530 \ufffd]52;c;ZWNobyBoaQ==\ufffd \ufffd]0;titulo\ufffd \ufffd[2J \ufffd31m "
         "\ufffd31m \ufffdexe.txt")
RAW = ("\x1b", "\x07", "\x9b", "\u202e")


class RefusingServer(threading.Thread):
    """Greets every connection, then answers its first command with EVIL."""

    def __init__(self, port):
        super().__init__(daemon=True)
        # Both IPv6 and IPv4, as "localhost" may resolve to either first.
        try:
            self.listener = socket.create_server(("::", port), family=socket.AF_INET6,
                                                 dualstack_ipv6=True)
        except OSError:
            self.listener = socket.create_server(("127.0.0.1", port))
        self.listener.settimeout(0.2)
        self.stop = False

    def run(self):
        while not self.stop:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn:
            try:
                conn.sendall(b"220 ready\r\n")
                conn.settimeout(30)
                if conn.recv(1024):
                    conn.sendall(EVIL)
                    conn.recv(1024)
            except OSError:
                pass

    def close(self):
        self.stop = True
        self.join(timeout=5)
        self.listener.close()


class ServerTextReachesNobodyRaw(harness.E2ETestCase):
    def test_refused_login_with_escapes(self):
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                app = self.path(kind, "app")
                harness.install_updater(kind, app)
                harness.install_fake_app(kind, app, "tarvion")
                server = RefusingServer(harness.SERVER_PORT)
                server.start()
                try:
                    run = harness.run_updater(kind, app)
                finally:
                    server.close()
                self.assertEqual(run.returncode, 1, run)
                self.assertIn("Error al iniciar sesin en el servidor FTP: Invalid response: [530] "
                              + SHOWN + "\n", run.stderr)
                record = harness.wait_for_file(os.path.join(app, "launched.txt"))
                self.assertEqual(record, "[-no]\n[Error al iniciar sesin en el servidor FTP: "
                                 "Invalid response: [530] " + SHOWN + "]\nend\n", run)
                for raw in RAW:
                    self.assertNotIn(raw, run.stdout + run.stderr + record)


if __name__ == "__main__":
    unittest.main()
