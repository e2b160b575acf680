"""A loopback HTTPS server for the online cases: a throwaway certificate for 127.0.0.1
made at test time, files served from memory, optionally dribbled slowly or held at
points of the test's choosing until it lets them go on."""
import http.server
import os
import socket
import ssl
import subprocess
import threading
import time


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1; returns (certificate, key) paths. The
    certificate is also what SSL_CERT_FILE names for the program."""
    cert, key = os.path.join(folder, "server.crt"), os.path.join(folder, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=120)
    return cert, key


class Resource:
    """One file. chunk/interval dribble it; hold_at (one offset or several, in order)
    stops the hold_on-th request for it at each of them until release() lets it go on
    to the next one, or to the end."""

    def __init__(self, data, chunk=64 * 1024, interval=0.0, hold_at=(), hold_on=1):
        self.data = data
        self.chunk = chunk
        self.interval = interval
        self.hold_at = [hold_at] if isinstance(hold_at, int) else list(hold_at)
        self.hold_on = hold_on
        self.served = 0
        self.held = threading.Event()      # set while the transfer waits at a hold point
        self.held_at = None                # that point, while it waits there
        self._cond = threading.Condition()
        self._releases = 0
        self._closed = False

    def release(self):
        """Lets the transfer go on from the point it waits at (or, said before it got
        there, from the next one it reaches)."""
        with self._cond:
            self._releases += 1
            self._cond.notify_all()

    def close(self):
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def _hold(self, index, offset):
        """Waits at the index-th hold point; False when the server closes first."""
        with self._cond:
            self.held_at = offset
            self.held.set()
            try:
                return self._cond.wait_for(lambda: self._releases > index or self._closed, 300) and not self._closed
            finally:
                self.held.clear()
                self.held_at = None


class Server:
    def __init__(self, folder, port):
        self.resources = {}
        self.requests = []   # request paths, in arrival order
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        cert, key = make_certificate(folder)
        self.cert = cert
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                with owner.lock:
                    owner.requests.append(self.path)
                    res = owner.resources.get(self.path)
                    if res is not None:
                        res.served += 1
                        holds = res.hold_at if res.served == res.hold_on else []
                if res is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(res.data)))
                self.end_headers()
                sent = 0
                passed = 0   # hold points behind
                try:
                    while sent < len(res.data) and not owner.stopping.is_set():
                        if passed < len(holds) and sent >= holds[passed]:
                            if not res._hold(passed, sent):
                                return
                            passed += 1
                            continue
                        limit = holds[passed] if passed < len(holds) else len(res.data)
                        end = min(limit, sent + res.chunk)
                        self.wfile.write(res.data[sent:end])
                        self.wfile.flush()
                        sent = end
                        if res.interval:
                            time.sleep(res.interval)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                    pass  # the client went away, e.g. a cancelled download

        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            probe.bind(("127.0.0.1", port))
        except OSError as e:
            raise RuntimeError("port %d on 127.0.0.1 is taken (%s); the online test build expects its "
                               "manifest server there" % (port, e)) from e
        finally:
            probe.close()
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.httpd.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def add(self, path, resource):
        with self.lock:
            self.resources[path] = resource
        return resource

    def requested(self, path):
        with self.lock:
            return self.requests.count(path)

    def close(self):
        self.stopping.set()
        for res in list(self.resources.values()):
            res.close()
        self.httpd.shutdown()
        self.httpd.server_close()
