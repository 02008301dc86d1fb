#!/usr/bin/env python3
"""A small LocalSend (protocol v2) client, independent of the program's code: it
follows the protocol's README step by step over HTTPS on 127.0.0.1, using only
Python's standard library.

  localsend_client.py --program PATH     start the program and run the checks
  localsend_client.py --port P --pin PIN --send FILE...
                                         send pictures to a running receiver
"""
import argparse
import contextlib
import hashlib
import http.client
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
import zlib

HOST = "127.0.0.1"
API = "/api/localsend/v2/"
PIN = "8461"


def tls_context():
    # LocalSend devices show self-signed certificates: the fingerprint is the trust.
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Receiver:
    """One LocalSend device at 127.0.0.1:port, spoken to over HTTPS."""

    def __init__(self, port, timeout=20):
        self.port = port
        self.timeout = timeout

    def connect(self):
        return http.client.HTTPSConnection(HOST, self.port, timeout=self.timeout, context=tls_context())

    def request(self, method, route, query=None, body=None, content_type="application/json"):
        conn = self.connect()
        try:
            path = API + route
            if query is not None:
                from urllib.parse import urlencode
                path += "?" + urlencode(query)
            headers = {"Content-Type": content_type} if body is not None else {}
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
            cert = conn.sock.getpeercert(binary_form=True) if conn.sock else None
            return resp.status, data, cert
        finally:
            conn.close()

    def json(self, method, route, query=None, body=None):
        status, data, cert = self.request(method, route, query, body)
        return status, (json.loads(data) if data else None), cert


def own_info():
    return {"alias": "Test Client", "version": "2.0", "deviceModel": "Python", "deviceType": "headless",
            "fingerprint": uuid.uuid4().hex, "port": 53317, "protocol": "https", "download": False}


def offer(*files):
    """prepare-upload body for (id, fileName, size, fileType) tuples."""
    return {"info": own_info(),
            "files": {f[0]: {"id": f[0], "fileName": f[1], "size": f[2], "fileType": f[3],
                             "sha256": None, "preview": None} for f in files}}


def png(width, height, rgb):
    """A plain PNG of one colour, written by hand (no imaging library needed)."""
    row = b"\x00" + bytes(rgb) * width
    raw = row * height

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


TYPES = {"png": "image/png", "jpg": "image/jpeg", "jpeg": "image/jpeg", "heic": "image/heic",
         "heif": "image/heif", "avif": "image/avif", "webp": "image/webp", "jxl": "image/jxl"}


def send_pictures(receiver, paths, pin, kind=None):
    """Sends the files as one session; kind overrides the MIME type named for each."""
    files = []
    for i, path in enumerate(paths):
        with open(path, "rb") as f:
            data = f.read()
        name = os.path.basename(path)
        named = kind or TYPES.get(name.rsplit(".", 1)[-1].lower(), "application/octet-stream")
        files.append((f"file{i}", name, len(data), named, data))
    status, answer, _ = receiver.json("POST", "prepare-upload", {"pin": pin}, offer(*[f[:4] for f in files]))
    if status != 200:
        raise SystemExit(f"prepare-upload answered {status}")
    for file_id, _, _, _, data in files:
        token = answer["files"].get(file_id)
        if token is None:
            continue
        status, _, _ = receiver.request("POST", "upload", {"sessionId": answer["sessionId"], "fileId": file_id,
                                                         "token": token}, data, "application/octet-stream")
        if status != 200:
            raise SystemExit(f"upload of {file_id} answered {status}")


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class Program:
    """The program, started with --localsend in a home of its own."""

    def __init__(self, binary):
        self.binary = binary
        self.dir = tempfile.TemporaryDirectory()
        self.port = free_port()
        conf = os.path.join(self.dir.name, "config", "Vimorella")
        os.makedirs(conf)
        with open(os.path.join(conf, "Vimorella.conf"), "w") as f:
            f.write("[localsend]\n"
                    f"port={self.port}\nannouncePort={free_port()}\nlistenAddress=127.0.0.1\n"
                    "headTimeoutMs=5000\nidleTimeoutMs=3000\nkeepAliveTimeoutMs=5000\n")
        env = dict(os.environ, VIMORELLA_DISCOVERY_HOSTS=HOST,
                   XDG_CONFIG_HOME=os.path.join(self.dir.name, "config"),
                   XDG_DATA_HOME=os.path.join(self.dir.name, "data"))
        self.process = subprocess.Popen([binary, "--localsend"], env=env, cwd=self.dir.name,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.receiver = Receiver(self.port)
        deadline = time.monotonic() + 30
        while True:
            try:
                self.receiver.request("GET", "info")
                break
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    self.close()
                    raise RuntimeError("the program's LocalSend server did not come up")
                time.sleep(0.2)

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self.dir.cleanup()


PROGRAM = None


def dropped(receiver, send):
    """True when the receiver cuts the connection instead of answering."""
    try:
        with socket.create_connection((HOST, receiver.port), timeout=20) as raw:
            with tls_context().wrap_socket(raw) as s:
                send(s)
                return s.recv(1) == b""
    except (ConnectionError, ssl.SSLError, socket.timeout, BrokenPipeError):
        return True


class ProtocolWalk(unittest.TestCase):
    """The README's steps in order, as a LocalSend app would take them."""

    def test_register_info_prepare_upload(self):
        r = PROGRAM.receiver
        # 3.2: register with the device; it answers with its own description.
        status, info, cert = r.json("POST", "register", body=own_info())
        self.assertEqual(status, 200)
        self.assertTrue(info["alias"].startswith("Vimorella "), info)
        self.assertEqual(info["deviceType"], "desktop")
        # 2: in HTTPS the fingerprint is the SHA-256 of the certificate.
        self.assertEqual(info["fingerprint"], hashlib.sha256(cert).hexdigest())
        # 6.1: the info route says the same.
        status, same, _ = r.json("GET", "info")
        self.assertEqual((status, same["fingerprint"]), (200, info["fingerprint"]))

        # 4.1: only the pictures get tokens (a partial accept).
        picture = png(64, 48, (20, 200, 40))
        status, answer, _ = r.json("POST", "prepare-upload", {"pin": PIN}, offer(
            ("pic", "green.png", len(picture), "image/png"), ("doc", "notes.txt", 5, "text/plain")))
        self.assertEqual(status, 200)
        self.assertEqual(set(answer["files"]), {"pic"})
        self.assertGreaterEqual(len(answer["files"]["pic"]), 16)
        # 4.2: the upload; with the last file the session is over.
        status, _, _ = r.request("POST", "upload", {"sessionId": answer["sessionId"], "fileId": "pic",
                                                  "token": answer["files"]["pic"]}, picture, "image/png")
        self.assertEqual(status, 200)
        status, again, _ = r.json("POST", "prepare-upload", {"pin": PIN}, offer(("p", "a.jpg", 10, "image/jpeg")))
        self.assertEqual(status, 200)
        self.assertNotEqual(again["sessionId"], answer["sessionId"])
        # 4.3: cancel ends it.
        self.assertEqual(r.request("POST", "cancel", {"sessionId": again["sessionId"]})[0], 200)


class BadRequests(unittest.TestCase):
    """What the receiver does with requests it must not take."""

    def setUp(self):
        self.r = PROGRAM.receiver
        self.sessions = []

    def tearDown(self):
        for sid in self.sessions:
            self.r.request("POST", "cancel", {"sessionId": sid})

    def open_session(self, size=100):
        status, answer, _ = self.r.json("POST", "prepare-upload", {"pin": PIN},
                                        offer(("pic", "a.png", size, "image/png")))
        self.assertEqual(status, 200)
        self.sessions.append(answer["sessionId"])
        return answer["sessionId"], answer["files"]["pic"]

    def test_upload_and_session_table(self):
        cases = [
            # (name, query built from the real session id and token, body, expected status)
            ("missing token", lambda s, t: {"sessionId": s, "fileId": "pic"}, b"x", 400),
            ("missing session", lambda s, t: {"fileId": "pic", "token": t}, b"x", 400),
            ("no parameters", lambda s, t: {}, b"x", 400),
            ("wrong token", lambda s, t: {"sessionId": s, "fileId": "pic", "token": "0" * 32}, b"x", 403),
            ("unknown file", lambda s, t: {"sessionId": s, "fileId": "other", "token": t}, b"x", 403),
            ("wrong session", lambda s, t: {"sessionId": "f" * 32, "fileId": "pic", "token": t}, b"x", 409),
            ("body over the offered size", lambda s, t: {"sessionId": s, "fileId": "pic", "token": t},
             b"x" * 101, 413),
        ]
        for name, query, body, expected in cases:
            with self.subTest(name):
                sid, token = self.open_session()
                status, _, _ = self.r.request("POST", "upload", query(sid, token), body, "image/png")
                self.assertEqual(status, expected)
                self.r.request("POST", "cancel", {"sessionId": sid})

    def test_second_session_and_cancel(self):
        sid, token = self.open_session()
        status, _, _ = self.r.json("POST", "prepare-upload", {"pin": PIN}, offer(("q", "b.png", 1, "image/png")))
        self.assertEqual(status, 409)
        self.assertEqual(self.r.request("POST", "cancel", {"sessionId": "0" * 32})[0], 403)
        self.assertEqual(self.r.request("POST", "cancel", {"sessionId": sid})[0], 200)
        # The cancelled session's token is worth nothing.
        status, _, _ = self.r.request("POST", "upload", {"sessionId": sid, "fileId": "pic", "token": token}, b"x")
        self.assertEqual(status, 403)

    def test_offers_refused(self):
        cases = [
            ("non-picture file", [("d", "notes.txt", 5, "text/plain")], 403),
            ("picture name, other type", [("d", "a.png", 5, "application/pdf")], 403),
            ("generic type, other name", [("d", "notes.txt", 5, "application/octet-stream")], 403),
            ("picture over 64 MiB", [("d", "big.jpg", 64 * 1024 * 1024 + 1, "image/jpeg")], 403),
            ("no files", [], 400),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                status, answer, _ = self.r.json("POST", "prepare-upload", {"pin": PIN}, offer(*files))
                self.assertEqual(status, expected)
        with self.subTest("not JSON"):
            self.assertEqual(self.r.request("POST", "prepare-upload", {"pin": PIN}, b"{nope")[0], 400)

    def test_judged_by_name_then_by_content(self):
        # Senders that do not know a file's type call it application/octet-stream (or
        # nothing): the name decides the offer, and the bytes that come the upload.
        picture = png(8, 8, (200, 20, 20))
        cases = [
            ("png offered as octet-stream", "photo.png", "application/octet-stream", picture, 200),
            ("png offered with no type", "photo.png", "", picture, 200),
            ("png named as heic, picture type", "photo.heic", "image/heic", picture, 200),
            ("text named photo.jpg", "photo.jpg", "application/octet-stream", b"just some words\n" * 4, 415),
            ("text offered as a picture", "photo.jpg", "image/jpeg", b"just some words\n" * 4, 415),
        ]
        for name, file_name, kind, data, expected in cases:
            with self.subTest(name):
                status, answer, _ = self.r.json("POST", "prepare-upload", {"pin": PIN},
                                                offer(("d", file_name, len(data), kind)))
                self.assertEqual(status, 200)
                status, _, _ = self.r.request("POST", "upload", {"sessionId": answer["sessionId"], "fileId": "d",
                                                                "token": answer["files"]["d"]}, data,
                                              "application/octet-stream")
                self.assertEqual(status, expected)
        # A refused upload ended its one-file session: the next sender is not blocked.
        status, answer, _ = self.r.json("POST", "prepare-upload", {"pin": PIN}, offer(("e", "a.png", 10, "image/png")))
        self.assertEqual(status, 200)
        self.r.request("POST", "cancel", {"sessionId": answer["sessionId"]})

    def test_oversized_body_is_cut_off(self):
        sid, token = self.open_session(64 * 1024 * 1024)
        head = (f"POST {API}upload?sessionId={sid}&fileId=pic&token={token} HTTP/1.1\r\n"
                f"Host: {HOST}\r\nContent-Length: {65 * 1024 * 1024}\r\n\r\n").encode()

        def send(s):
            s.sendall(head)
            chunk = b"\0" * (1024 * 1024)
            for _ in range(65):
                s.sendall(chunk)

        self.assertTrue(dropped(self.r, send))

    def test_oversized_head_is_cut_off(self):
        self.assertTrue(dropped(self.r, lambda s: s.sendall(
            b"GET " + API.encode() + b"info HTTP/1.1\r\nX-Filler: " + b"a" * 40000 + b"\r\n\r\n")))

    def test_slow_clients_are_cut_off(self):
        for name, data in [("head never ends", b"POST " + API.encode() + b"register HTTP/1.1\r\nHost: x\r\n"),
                           ("body stops", b"POST " + API.encode() + b"register HTTP/1.1\r\nHost: x\r\n"
                                          b"Content-Length: 1000\r\n\r\n{\"alias\""),
                           ("says nothing", b"")]:
            with self.subTest(name):
                started = time.monotonic()
                self.assertTrue(dropped(self.r, lambda s: s.sendall(data) if data else None))
                self.assertLess(time.monotonic() - started, 15)

    def test_too_many_connections(self):
        with contextlib.ExitStack() as stack:
            held = []
            for _ in range(6):
                raw = stack.enter_context(socket.create_connection((HOST, self.r.port), timeout=20))
                held.append(stack.enter_context(tls_context().wrap_socket(raw)))
            # A seventh from the same address is turned away before its handshake.
            self.assertTrue(dropped(self.r, lambda s: s.sendall(b"GET / HTTP/1.1\r\n\r\n")))



class PinLockout(unittest.TestCase):
    """Run last: the wrong PINs lock this address out for a while."""

    def test_wrong_pins(self):
        self.r = PROGRAM.receiver
        body = offer(("p", "a.png", 1, "image/png"))
        self.assertEqual(self.r.json("POST", "prepare-upload", None, body)[0], 401)
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                self.assertEqual(self.r.json("POST", "prepare-upload", {"pin": "0000"}, body)[0], 401)
        # Locked out now, even with the right PIN.
        self.assertEqual(self.r.json("POST", "prepare-upload", {"pin": PIN}, body)[0], 429)


def main():
    global PROGRAM
    parser = argparse.ArgumentParser()
    parser.add_argument("--program")
    parser.add_argument("--port", type=int)
    parser.add_argument("--pin", default=PIN)
    parser.add_argument("--send", nargs="+")
    parser.add_argument("--type", help="the MIME type to offer every file as")
    args, rest = parser.parse_known_args()
    if args.send:
        send_pictures(Receiver(args.port), args.send, args.pin, args.type)
        return 0
    PROGRAM = Program(args.program)
    try:
        loader = unittest.TestLoader()
        suite = unittest.TestSuite(loader.loadTestsFromTestCase(case)
                                   for case in (ProtocolWalk, BadRequests, PinLockout))
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    finally:
        PROGRAM.close()
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
