#!/usr/bin/env python3
"""Large documents and slow bodies against the running service.

Starts the real Helmo program (as card_service_bench.py does) and, in one run:

  frames, bodies  1, 4, 16 and 64 clients at once each send a 16 MiB JSON document of tiny
                  values ("[{},{},...]", about twenty times its text as a tree): frames to
                  the application server, command bodies to the web front. Printed: the
                  program's peak resident memory (VmHWM, reset before each count), how the
                  bodies were answered, and the slowest answer another client got meanwhile
                  (a web command and an application-server message, every 200 ms).
  slow            SLOW clients (default 420) send 16 MiB bodies paced at 80 KiB/s, just
                  above the web front's minimum rate, for SECONDS; a client turned away
                  comes back at once. Printed: the answer times of a web command sent every
                  200 ms meanwhile.
  senders         0, 2, 8 and 32 (--senders) slow senders of 16 MiB command bodies at 80 KiB/s,
                  half chunked and half with a length, until each has been answered (or
                  --sender-limit seconds); meanwhile every 200 ms a 2 KiB chunked command and a
                  2 MiB application-server frame. Printed: peak resident memory, the senders'
                  answers, the command's and the frame's answer times.
  heads           HEADS clients (default 2000) send request heads slowly or stop mid-head and
                  connect again when dropped, for SECONDS (bin/WebLoad); meanwhile a command
                  every 200 ms on a new connection. Printed: its connect and answer times, the
                  program's peak memory and threads.

Usage: documents_bench.py [--build BUILD] [--rows frames,bodies,slow,senders,heads]
                          [--counts 1,4,16,64] [--slow 420] [--seconds 20] [--senders 0,2,8,32]
                          [--heads 2000]
Goals: peak under 1 GB at every count, the program alive, other clients answered; with the
slow bodies, every command answered within 1 s; with the slow senders, the chunked command
and the frame each answered within 1 s and every sender served or refused with its status;
with the slow heads, a command answered within 1 s at the median and 2 s at worst, and no
connect() timing out.
"""
import argparse
import os
import selectors
import subprocess
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "CardService"))
from card_service_bench import Service  # noqa: E402

MiB = 1024 * 1024
SIZE = 16 * MiB


def tiny_document():
    count = (SIZE - 2) // 3
    return ("[" + ",".join(["{}"] * count) + "]").encode()


def read_frame(sock):
    head = b""
    while len(head) < 8:
        piece = sock.recv(8 - len(head))
        if not piece:
            raise OSError("closed")
        head += piece
    kind, length = struct.unpack(">ii", head)
    text = b""
    while len(text) < length:
        piece = sock.recv(length - len(text))
        if not piece:
            raise OSError("closed")
        text += piece
    return kind, text


def frame(text):
    return struct.pack(">ii", 1, len(text)) + text


class Prober(threading.Thread):
    """Another client: a web command and an application-server message every 200 ms."""

    def __init__(self, service, app_port):
        super().__init__(daemon=True)
        self.service, self.app_port = service, app_port
        self.web, self.app, self.failures = [], [], 0
        self.done = threading.Event()

    def run(self):
        if self.app_port:
            sock = socket.create_connection(("127.0.0.1", self.app_port), timeout=60)
            for _ in range(4):
                read_frame(sock)
        while not self.done.is_set():
            start = time.perf_counter()
            try:
                status, _ = self.service.get("/dvcmd/kordooperationprogress?operationCode=probe")
                if status != 200:
                    self.failures += 1
            except OSError:
                self.failures += 1
            self.web.append(time.perf_counter() - start)
            if self.app_port:
                start = time.perf_counter()
                try:
                    sock.sendall(frame(b'{"mid":"param","name":"url"}'))
                    while b"param_rsp" not in read_frame(sock)[1]:
                        pass
                except OSError:
                    self.failures += 1
                    self.app_port = 0
                self.app.append(time.perf_counter() - start)
            self.done.wait(0.2)

    def stop(self):
        self.done.set()
        self.join()


def send_frames(service, app_port, count, document):
    def one():
        try:
            sock = socket.create_connection(("127.0.0.1", app_port), timeout=600)
            for _ in range(4):
                read_frame(sock)
            sock.sendall(struct.pack(">ii", 1, len(document)))
            sock.sendall(document)  # not joined to its head: 64 copies would fill this side
            # The next message is answered once the document has been dealt with.
            sock.sendall(frame(b'{"mid":"param","name":"url"}'))
            while b"param_rsp" not in read_frame(sock)[1]:
                pass
            answers.append("answered")
            sock.close()
        except OSError as e:
            answers.append("error " + str(e))
    answers = []
    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answers


def status_line(sock):
    """The first line of the answer on sock, or "closed" when none came."""
    answer = b""
    while b"\r\n" not in answer:
        piece = sock.recv(4096)
        if not piece:
            break
        answer += piece
    return answer.split(b"\r\n")[0].decode(errors="replace") or "closed"


def post(port, body):
    """The status line of the answer to a command with body; the body is sent on a thread
    of its own, since the server may answer before it has read it."""
    head = ("POST /dvcmd/program?callback=cb HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nReferer: "
            "http://127.0.0.1:%d/Index.html\r\nContent-Type: text/plain\r\n"
            "Content-Length: %d\r\n\r\n" % (port, port, len(body))).encode()
    sock = socket.create_connection(("127.0.0.1", port), timeout=600)

    def send():
        try:
            sock.sendall(head)
            sock.sendall(body)
        except OSError:
            pass
    sender = threading.Thread(target=send)
    sender.start()
    try:
        return status_line(sock)
    finally:
        # A socket the server has reset after its answer is no longer connected: its
        # shutdown fails, and must not hide the answer read.
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sender.join()
        sock.close()


def send_bodies(service, count, document):
    body = b'{"files":' + document[:-20] + b']}'
    del document

    def one():
        try:
            answers.append(post(service.port, body))
        except OSError as e:
            answers.append("error " + str(e))
    answers = []
    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answers


def summary(answers):
    kinds = {}
    for a in answers:
        kinds[a] = kinds.get(a, 0) + 1
    return ", ".join("%d %s" % (n, k) for k, n in sorted(kinds.items()))


def slowest(times):
    return max(times) * 1000 if times else float("nan")


def documents(service, app_port, rows, counts):
    document = tiny_document()
    print("| path | clients | peak resident MB | answers | slowest other web / app answer ms | alive |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        for count in counts:
            service.reset_peak()
            prober = Prober(service, app_port)
            prober.start()
            if row == "frames":
                answers = send_frames(service, app_port, count, document)
            else:
                answers = send_bodies(service, count, document)
            time.sleep(0.5)
            prober.stop()
            alive = service.process.poll() is None
            peak = service.peak() / 1e6 if alive else float("nan")
            print("| %s | %d | %.0f | %s | %.0f / %.0f | %s |" % (
                row, count, peak, summary(answers), slowest(prober.web), slowest(prober.app),
                "yes" if alive and not prober.failures else "NO (%d failures)" % prober.failures),
                flush=True)
            if not alive:
                return


def slow_bodies(service, clients, seconds):
    """clients connections send 16 MiB bodies at 80 KiB/s; a turned-away one comes back."""
    head = ("POST /dvcmd/program HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nReferer: http://127.0.0.1:%d/"
            "Index.html\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" %
            (service.port, service.port, SIZE)).encode()
    piece = b"x" * (8 * 1024)
    selector = selectors.DefaultSelector()
    stats = {"503": 0, "other": 0, "connects": 0}

    def connect():
        sock = socket.socket()
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", service.port))
        stats["connects"] += 1
        selector.register(sock, selectors.EVENT_READ, {"head": False})
        return sock

    socks = [connect() for _ in range(clients)]
    prober = Prober(service, 0)
    prober.start()
    end = time.time() + seconds
    while time.time() < end:
        tick = time.time()
        for i, sock in enumerate(socks):
            data = selector.get_key(sock).data
            try:
                if not data["head"]:
                    sock.send(head)
                    data["head"] = True
                sock.send(piece)
            except OSError:
                pass
        for key, _ in selector.select(timeout=0):
            sock = key.fileobj
            try:
                answer = sock.recv(4096)
            except OSError:
                answer = b""
            stats["503" if answer.startswith(b"HTTP/1.1 503") else "other"] += 1
            selector.unregister(sock)
            sock.close()
            socks[socks.index(sock)] = connect()
        time.sleep(max(0.0, 0.1 - (time.time() - tick)))
    prober.stop()
    for sock in socks:
        selector.unregister(sock)
        sock.close()
    times = sorted(prober.web)
    print("slow bodies: %d clients at 80 KiB/s for %d s: %d connections, %d answered 503 at "
          "once, %d ended otherwise" % (clients, seconds, stats["connects"], stats["503"],
                                        stats["other"]))
    print("a web command meanwhile (%d sent): median %.1f ms, slowest %.1f ms, %d failed" % (
        len(times), times[len(times) // 2] * 1000, times[-1] * 1000, prober.failures), flush=True)


def chunked_post(port, body):
    """A command with a chunked body, in one write: its status line."""
    head = ("POST /dvcmd/program?callback=cb HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nReferer: "
            "http://127.0.0.1:%d/Index.html\r\nContent-Type: text/plain\r\n"
            "Transfer-Encoding: chunked\r\n\r\n" % (port, port)).encode()
    sock = socket.create_connection(("127.0.0.1", port), timeout=600)
    try:
        sock.sendall(head + b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")
        return status_line(sock)
    finally:
        sock.close()


class SenderProber(Prober):
    """Every 200 ms a 2 KiB chunked command and a 2 MiB application-server frame."""

    def run(self):
        sock = socket.create_connection(("127.0.0.1", self.app_port), timeout=600)
        for _ in range(4):
            read_frame(sock)
        big = frame(b'{"mid":"param","name":"url","pad":"' + b"p" * (2 * MiB) + b'"}')
        small = b"y" * 2048
        while not self.done.is_set():
            start = time.perf_counter()
            try:
                if not chunked_post(self.service.port, small).startswith("HTTP/1.1 200"):
                    self.failures += 1
            except OSError:
                self.failures += 1
            self.web.append(time.perf_counter() - start)
            start = time.perf_counter()
            try:
                sock.sendall(big)
                while b"param_rsp" not in read_frame(sock)[1]:
                    pass
            except OSError:
                self.failures += 1
                return
            self.app.append(time.perf_counter() - start)
            self.done.wait(0.2)


def slow_senders(service, app_port, counts, limit):
    """Slow senders of 16 MiB bodies at 80 KiB/s, half chunked, until each is answered."""
    def head(chunked):
        return ("POST /dvcmd/program?callback=cb HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nReferer: "
                "http://127.0.0.1:%d/Index.html\r\nContent-Type: text/plain\r\n%s\r\n" % (
                    service.port, service.port,
                    "Transfer-Encoding: chunked\r\n" if chunked else
                    "Content-Length: %d\r\n" % SIZE)).encode()
    piece = b"x" * (8 * 1024)
    print("| senders | peak resident MB | senders' answers | 2 KiB chunked command median / worst ms "
          "| 2 MiB frame median / worst ms | failures | seconds |")
    print("|---|---|---|---|---|---|---|")
    for count in counts:
        service.reset_peak()
        senders = []
        for i in range(count):
            sock = socket.create_connection(("127.0.0.1", service.port), timeout=600)
            sock.setblocking(False)
            chunked = i % 2 == 1
            sock.send(head(chunked))
            senders.append({"sock": sock, "chunked": chunked, "sent": 0, "answer": b"", "done": False})
        prober = SenderProber(service, app_port)
        prober.start()
        began = time.time()
        # At least 10 s of probes: a row of 0 senders is the probes' own time.
        while time.time() - began < limit and (time.time() - began < 10 or
                                               not all(s["done"] for s in senders)):
            tick = time.time()
            for s in senders:
                if s["done"] or s["sent"] >= SIZE:
                    continue
                data = piece if not s["chunked"] else b"2000\r\n" + piece + b"\r\n"
                s["sent"] += len(piece)
                if s["chunked"] and s["sent"] >= SIZE:
                    data += b"0\r\n\r\n"
                try:
                    s["sock"].sendall(data)
                except (BlockingIOError, OSError):
                    s["sent"] = SIZE  # refused: its answer is read below
            while time.time() - tick < 0.1:
                for s in senders:
                    if s["done"]:
                        continue
                    try:
                        got = s["sock"].recv(4096)
                    except BlockingIOError:
                        continue
                    except OSError:
                        got = b""
                    if got:
                        s["answer"] += got
                    else:
                        s["done"] = True
                        s["sock"].close()
                time.sleep(0.01)
        prober.stop()
        for s in senders:
            if not s["done"]:
                s["sock"].close()
        answers = summary([(s["answer"].split(b"\r\n")[0].decode(errors="replace") or "closed")
                           if s["done"] else "still sending" for s in senders])
        web, app = sorted(prober.web), sorted(prober.app)
        alive = service.process.poll() is None
        print("| %d | %.0f | %s | %.0f / %.0f | %.0f / %.0f | %d | %.0f |" % (
            count, service.peak() / 1e6 if alive else float("nan"), answers,
            web[len(web) // 2] * 1000 if web else float("nan"), slowest(web),
            app[len(app) // 2] * 1000 if app else float("nan"), slowest(app),
            prober.failures, time.time() - began), flush=True)
        if not alive:
            return


def slow_heads(service, clients, seconds):
    tool = os.path.join(service.build, "bin", "WebLoad")
    subprocess.run([tool, "heads", str(service.port), str(service.process.pid), str(clients),
                    str(seconds), "/dvcmd/kordooperationprogress?operationCode=probe"], check=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(here, "..", "..", "build"))
    parser.add_argument("--rows", default="frames,bodies,slow")
    parser.add_argument("--counts", default="1,4,16,64")
    parser.add_argument("--slow", type=int, default=420)
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--senders", default="0,2,8,32")
    parser.add_argument("--sender-limit", type=int, default=260)
    parser.add_argument("--heads", type=int, default=2000)
    args = parser.parse_args()
    rows = args.rows.split(",")
    work = tempfile.mkdtemp(prefix="documents-bench-")
    service = Service(os.path.abspath(args.build), work)
    try:
        service.start()
        import json
        with open(os.path.join(service.folder, "sys.config")) as f:
            app_port = int(json.load(f)["Application"]["port"])
        print("idle resident memory: %.1f MB" % (service.rss() / 1e6))
        wanted = [r for r in ("frames", "bodies") if r in rows]
        if wanted:
            documents(service, app_port, wanted, [int(c) for c in args.counts.split(",")])
        if "slow" in rows and service.process.poll() is None:
            slow_bodies(service, args.slow, args.seconds)
        if "senders" in rows and service.process.poll() is None:
            slow_senders(service, app_port, [int(c) for c in args.senders.split(",")],
                         args.sender_limit)
        if "heads" in rows and service.process.poll() is None:
            slow_heads(service, args.heads, args.seconds)
        print("service alive at the end: %s" % (service.process.poll() is None))
    finally:
        service.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
