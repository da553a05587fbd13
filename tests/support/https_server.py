#!/usr/bin/python3
"""nginx serving a folder over HTTPS on loopback, with a test CA made here, for the tests.

Run as root with Debian's Python (/usr/bin/python3); needs nginx (nginx-light) and openssl:

  https_server.py --root DIR --work DIR [--ports LO-HI] [--ready-file F] [--stop-file F]
                  [--max-seconds N] [--pace BYTES]

It makes a CA and a certificate for "localhost" signed by it, throws the CA's key away, and
adds the CA to the system's trust (/usr/local/share/ca-certificates, update-ca-certificates),
which both libcurl and Wine's WinHTTP read; the CA leaves the trust again when the server
stops. A second server on the next port shows a self-signed certificate nobody trusts.

Locations: / serves the folder with ranges, /norange/ the same without (max_ranges 0, as
some CDNs answer a range with the whole file), /slow/ the same at 200 bytes per second,
/paced/ the same at 1 MiB per second, or --pace bytes per second (a download a test can
stop midway).
The access log (WORK/access.log) holds "URI STATUS BODY_BYTES range=R if-range=V
encoding=E" per request, with the request's Range, If-Range and Accept-Encoding ("-": none).

With --proxy, tinyproxy listens on the port after those two (an HTTP proxy that allows
CONNECT to the trusted server only) and logs each request to WORK/proxy.log.

The ready file gets "PORT UNTRUSTED_PORT [PROXY_PORT]" once all listen, or one line saying
why not.

A test run that starts many servers makes its CA once instead, and trusts it once:

  https_server.py --make-trust DIR --owner-pid PID   (the CA leaves the trust when PID ends)
  https_server.py --drop-trust DIR

With VELMORA_TEST_TRUST=DIR in its environment, a server takes its certificates from DIR
and leaves the system's trust alone. The trust update rebuilds the system's whole bundle,
which costs seconds at every start and stop.
It stops when the stop file appears, then writes "<stop-file>.done", or after --max-seconds.
"""
import argparse
import fcntl
import os
import secrets
import signal
import socket
import subprocess
import sys
import time

TRUST_DIR = "/usr/local/share/ca-certificates"
TRUST_LOCK = "/tmp/velmora-test-trust.lock"


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(work):
    ca_key, ca_crt = os.path.join(work, "ca.key"), os.path.join(work, "ca.crt")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-subj", "/CN=velmora test CA %s" % secrets.token_hex(4), "-keyout", ca_key,
        "-out", ca_crt, "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    key, csr, crt = (os.path.join(work, n) for n in ("server.key", "server.csr", "server.crt"))
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
        "-keyout", key, "-out", csr)
    ext = os.path.join(work, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
        "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", crt)
    # Nothing may sign with a trusted CA once the server's certificate exists.
    os.remove(ca_key)
    bad_key, bad_crt = os.path.join(work, "untrusted.key"), os.path.join(work, "untrusted.crt")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
        "-keyout", bad_key, "-out", bad_crt)
    return ca_crt, (crt, key), (bad_crt, bad_key)


def stale_test_cas():
    """Test CAs left in the trust by servers that were killed: their pid is in the name."""
    stale = []
    for name in os.listdir(TRUST_DIR):
        if name.startswith("velmora-test-") and name.endswith(".crt"):
            try:
                os.kill(int(name.split("-")[2]), 0)
            except (ValueError, IndexError):
                continue
            except ProcessLookupError:
                stale.append(os.path.join(TRUST_DIR, name))
            except PermissionError:
                pass
    return stale


def update_trust(add=None, remove=None):
    with open(TRUST_LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for path in stale_test_cas():
            os.remove(path)
        if add:
            with open(add[0], "rb") as src, open(add[1], "wb") as dst:
                dst.write(src.read())
        if remove and os.path.exists(remove):
            os.remove(remove)
        # Without the hooks: they only feed other stores (Java's keystore, through a dpkg
        # trigger run at once, which wants dpkg's lock), and no test reads those.
        run("update-ca-certificates", "--hooksdir", "/nonexistent/velmora-no-hooks")


CERT_FILES = ("ca.crt", "server.crt", "server.key", "untrusted.crt", "untrusted.key")


def trust_name(owner_pid):
    # The owner's pid in the name: a CA whose owner was killed is found and removed later.
    return os.path.join(TRUST_DIR, "velmora-test-%d-%s.crt" % (owner_pid, secrets.token_hex(4)))


def make_trust(folder, owner_pid):
    os.makedirs(folder, exist_ok=True)
    ca = make_certificates(folder)[0]
    trusted = trust_name(owner_pid)
    update_trust(add=(ca, trusted))
    with open(os.path.join(folder, "trusted"), "w") as f:
        f.write(trusted + "\n")


def drop_trust(folder):
    try:
        with open(os.path.join(folder, "trusted")) as f:
            update_trust(remove=f.read().strip())
    except FileNotFoundError:
        pass


def shared_certificates(work):
    """The test run's certificates, copied into WORK, when its CA is in the trust."""
    folder = os.environ.get("VELMORA_TEST_TRUST")
    if not folder:
        return None
    try:
        with open(os.path.join(folder, "trusted")) as f:
            if not os.path.exists(f.read().strip()):
                return None
        for name in CERT_FILES:
            with open(os.path.join(folder, name), "rb") as src, \
                    open(os.path.join(work, name), "wb") as dst:
                dst.write(src.read())
    except OSError:
        return None
    ca, crt, key, bad_crt, bad_key = (os.path.join(work, n) for n in CERT_FILES)
    return ca, (crt, key), (bad_crt, bad_key)


def free_ports(low, high, count):
    for port in range(low, high):
        sockets = []
        try:
            for p in range(port, port + count):
                s = socket.socket()
                sockets.append(s)
                # As nginx binds: a port whose last connections linger in TIME_WAIT is free.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", p))
            return port
        except OSError:
            continue
        finally:
            for s in sockets:
                s.close()
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root")
    parser.add_argument("--work")
    parser.add_argument("--ports", default="")
    parser.add_argument("--ready-file")
    parser.add_argument("--stop-file")
    parser.add_argument("--max-seconds", type=float, default=600)
    parser.add_argument("--proxy", action="store_true")
    parser.add_argument("--pace", type=int, default=1024 * 1024)
    parser.add_argument("--make-trust")
    parser.add_argument("--owner-pid", type=int, default=0)
    parser.add_argument("--drop-trust")
    args = parser.parse_args()
    if args.make_trust:
        make_trust(os.path.abspath(args.make_trust), args.owner_pid or os.getppid())
        return 0
    if args.drop_trust:
        drop_trust(os.path.abspath(args.drop_trust))
        return 0
    if not args.root or not args.work:
        parser.error("--root and --work are needed to serve")

    def ready(text):
        if args.ready_file:
            tmp = args.ready_file + ".tmp"
            with open(tmp, "w") as f:
                f.write(text + "\n")
            os.replace(tmp, args.ready_file)
        else:
            print(text, flush=True)

    # A stop by signal (a test binary killed with its group) still takes the CA out.
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, lambda *_: sys.exit(1))
    if os.geteuid() != 0:
        ready("the HTTPS test server needs root (it adds its CA to the system's trust)")
        return 1
    if args.ports:
        low, high = (int(p) for p in args.ports.split("-"))
    else:
        low, high = 20000 + secrets.randbelow(30000), 0
        high = low + 200
    count = 3 if args.proxy else 2
    port = free_ports(low, high - count + 1, count)
    if port is None:
        ready("no %d free ports in %d-%d" % (count, low, high))
        return 1

    work = os.path.abspath(args.work)
    root = os.path.abspath(args.root)
    os.makedirs(work, exist_ok=True)
    shared = shared_certificates(work)
    ca, (crt, key), (bad_crt, bad_key) = shared or make_certificates(work)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""
daemon off;
master_process off;
worker_processes 1;
pid {w}/nginx.pid;
error_log {w}/error.log warn;
events {{ worker_connections 64; }}
http {{
  log_format sent '$request_uri $status $body_bytes_sent range=$http_range '
                  'if-range=$http_if_range encoding=$http_accept_encoding';
  access_log {w}/access.log sent;
  client_body_temp_path {w}/body;
  proxy_temp_path {w}/proxy;
  fastcgi_temp_path {w}/fastcgi;
  uwsgi_temp_path {w}/uwsgi;
  scgi_temp_path {w}/scgi;
  default_type application/octet-stream;
  ssl_protocols TLSv1.2 TLSv1.3;
  server {{
    listen 127.0.0.1:{p} ssl;
    server_name localhost;
    ssl_certificate {crt};
    ssl_certificate_key {key};
    root {r};
    location /norange/ {{ alias {r}/; max_ranges 0; }}
    location /slow/ {{ alias {r}/; limit_rate 200; }}
    location /paced/ {{ alias {r}/; limit_rate {pace}; }}
  }}
  server {{
    listen 127.0.0.1:{q} ssl;
    server_name localhost;
    ssl_certificate {bad_crt};
    ssl_certificate_key {bad_key};
    root {r};
  }}
}}
""".format(w=work, p=port, q=port + 1, crt=crt, key=key, bad_crt=bad_crt, bad_key=bad_key,
           r=root, pace=args.pace))
    trusted = None
    if not shared:
        trusted = trust_name(os.getpid())
        update_trust(add=(ca, trusted))
    nginx = subprocess.Popen(["nginx", "-c", conf, "-p", work], stderr=subprocess.PIPE)
    proxy = None
    listening = [port, port + 1]
    if args.proxy:
        proxy_conf = os.path.join(work, "tinyproxy.conf")
        with open(proxy_conf, "w") as f:
            f.write('Port %d\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\n'
                    'ConnectPort %d\nLogFile "%s"\nLogLevel Connect\nPidFile "%s"\n'
                    'User root\nGroup root\n'
                    % (port + 2, port, os.path.join(work, "proxy.log"),
                       os.path.join(work, "tinyproxy.pid")))
        proxy = subprocess.Popen(["tinyproxy", "-d", "-c", proxy_conf],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        listening.append(port + 2)
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if nginx.poll() is not None:
                ready("nginx ended: " + nginx.stderr.read().decode(errors="replace").strip())
                return 1
            try:
                for p in listening:
                    socket.create_connection(("127.0.0.1", p), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        ready(" ".join(str(p) for p in listening))
        deadline = time.monotonic() + args.max_seconds
        while time.monotonic() < deadline and nginx.poll() is None:
            if args.stop_file and os.path.exists(args.stop_file):
                break
            time.sleep(0.1)
    finally:
        if proxy is not None:
            proxy.terminate()
            proxy.wait()
        if nginx.poll() is None:
            nginx.send_signal(signal.SIGQUIT)
            try:
                nginx.wait(5)
            except subprocess.TimeoutExpired:
                nginx.kill()
                nginx.wait()
        if trusted:
            update_trust(remove=trusted)
        if args.stop_file:
            with open(args.stop_file + ".done", "w") as f:
                f.write("stopped\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
