#!/usr/bin/env python3
"""Load on the running program's application server, over loopback, bounded in time.

Starts the real Helmo program in a temporary data folder (the core library's sample store)
and runs bin/AppLoad against its application port:
  flood  FLOODERS clients send {"mid":"availprods"} as fast as the socket takes them and
         never read, for SECONDS, while a probe client asks the same every 50 ms; prints the
         program's resident memory and the probe's slowest answer each second.
  param  CLIENTS clients send {"mid":"param","name":"url"} and wait for each answer, through
         the program and then through a minimal server with the same framing (AppLoad's
         own), alternately, RUNS times; prints the medians and the ratio.
The machine is shared: run it under taskset -c 2-7 and compare ratios, not absolutes.

Usage: app_server_load.py [--build BUILD] [--load APPLOAD] [--rows flood,param] [--flooders 20]
                          [--seconds 30] [--after 10] [--clients 50] [--runs 3] [--rtt-seconds 5]
"""
import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

AVAILPRODS = '{"mid":"availprods"}'
AVAILPRODS_MARKER = '"availprods_rsp"'
PARAM = '{"mid":"param","name":"url"}'
PARAM_MARKER = '"name":"url"'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Program:
    """The real Helmo in its own data folder; stopped with SIGTERM."""

    def __init__(self, build, work):
        self.build = build
        self.folder = os.path.join(work, "data", "Vexa", "Stavolo")
        self.charts = os.path.join(work, "charts")
        os.makedirs(self.folder)
        os.makedirs(self.charts)
        with open(os.path.join(work, "drives"), "w") as out:
            out.write("# no drives\n")
        web, app = free_port(), free_port()
        with open(os.path.join(self.folder, "sys.config"), "w") as out:
            json.dump({"WebServer": {"port": str(web)},
                       "Application": {"port": str(app), "base_chart_path": self.charts}}, out)
        env = dict(os.environ)
        env.update({"PROGRAMDATA": os.path.join(work, "data"),
                    "VEXA_DRIVE_TABLE": os.path.join(work, "drives")})
        self.process = subprocess.Popen([os.path.join(build, "bin", "Helmo")], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                with open(os.path.join(self.folder, "sys.config")) as f:
                    self.port = int(json.load(f)["Application"]["port"])
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    break
            except (OSError, ValueError, KeyError):
                time.sleep(0.1)
        else:
            self.stop()
            raise RuntimeError("the program did not start")
        time.sleep(1)  # its start-up work settles before the idle memory is read

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def load(args, *rest):
    out = subprocess.run([args.load, *map(str, rest)],
                         check=False, capture_output=True, text=True)
    if out.returncode != 0:
        sys.stderr.write(out.stderr)
    return out.stdout


def figures(line):
    return {k: float(v) for k, v in re.findall(r"(\w+) ([\d.]+)", line)}


def flood_row(args, work):
    program = Program(args.build, work)
    try:
        out = load(args, "flood", program.port, program.process.pid, args.flooders,
                   args.seconds, args.after, AVAILPRODS, AVAILPRODS_MARKER)
        alive = program.process.poll() is None
    finally:
        program.stop()
    print("flood: %d flooders of availprods for %d s, then %d s after" %
          (args.flooders, args.seconds, args.after))
    print(out, end="")
    print("program alive after the flood:", "yes" if alive else "no")


def param_row(args, work):
    program = Program(args.build, work)
    answer = None
    try:
        # The minimal server answers with the program's own answer text.
        with socket.create_connection(("127.0.0.1", program.port)) as s:
            s.sendall(frame(PARAM))
            answer = read_until(s, PARAM_MARKER)
        ours, minimal = [], []
        for run in range(args.runs):
            a = figures(load(args, "rtt", program.port, args.clients, args.rtt_seconds, PARAM,
                             PARAM_MARKER))
            b = figures(load(args, "minimal", args.clients, args.rtt_seconds, PARAM, answer))
            ours.append(a)
            minimal.append(b)
            print("run %d  program: %.0f msg/s mean %.0f us p99 %.0f us   minimal: %.0f msg/s "
                  "mean %.0f us p99 %.0f us" % (run + 1, a["per_second"], a["mean_us"], a["p99_us"],
                                                b["per_second"], b["mean_us"], b["p99_us"]))
    finally:
        program.stop()

    def median(rows, key):
        return statistics.median(r[key] for r in rows)
    print("param: %d clients, %d runs of %d s each" % (args.clients, args.runs, args.rtt_seconds))
    print("%-8s %10s %9s %9s %9s" % ("server", "msg/s", "mean_us", "p50_us", "p99_us"))
    for name, rows in (("program", ours), ("minimal", minimal)):
        print("%-8s %10.0f %9.0f %9.0f %9.0f" % (name, median(rows, "per_second"), median(rows, "mean_us"),
                                                 median(rows, "p50_us"), median(rows, "p99_us")))
    print("ratio (program / minimal, mean time per message): %.2f" %
          (median(ours, "mean_us") / median(minimal, "mean_us")))


def frame(text):
    data = text.encode()
    return (1).to_bytes(4, "big") + len(data).to_bytes(4, "big") + data


def read_until(s, marker):
    buffer = b""
    while True:
        while len(buffer) < 8 or len(buffer) < 8 + int.from_bytes(buffer[4:8], "big"):
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed")
            buffer += chunk
        size = int.from_bytes(buffer[4:8], "big")
        text, buffer = buffer[8:8 + size].decode(), buffer[8 + size:]
        if marker in text:
            return text


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(here, "..", "..", "build"))
    parser.add_argument("--load", help="the AppLoad program (default BUILD/bin/AppLoad)")
    parser.add_argument("--rows", default="flood,param")
    parser.add_argument("--flooders", type=int, default=20)
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--after", type=int, default=10)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rtt-seconds", type=int, default=5)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.load = args.load or os.path.join(args.build, "bin", "AppLoad")
    rows = {"flood": flood_row, "param": param_row}
    for name in args.rows.split(","):
        work = tempfile.mkdtemp(prefix="app-load-")
        try:
            rows[name](args, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
