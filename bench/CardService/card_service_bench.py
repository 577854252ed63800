#!/usr/bin/env python3
"""Card operations through the running service, each beside its peer tool in the same run.

Starts the real Helmo program (web front, core library stand-in, the real card plug-in)
in a temporary data folder whose drive table names two card folders as removable drives,
sends the browser's commands over HTTP as the pages do, and runs the peer tools on the
same files. Every timed row runs service and peer alternately RUNS times (default 3) and
reports the medians and their ratio. The machine is shared: compare the ratios.

Usage: card_service_bench.py [--build BUILD] [--work FOLDER] [--runs N] [--quick] [--card KIND]
  --build  the build folder holding bin/Helmo, bin/KordoPlugin.so and bin/HttpLoad
           (default: build beside this repository)
  --work   where the card and chart folders go (default /tmp; ext4 here)
  --card   the first card's file system: "folder" (default: a folder of --work), or
           "exfat" / "fat32": an image of that file system in --work mounted on the card
           folder through FUSE (exfat-fuse on a loop device, fusefat), as cards are; needs
           root and /dev/fuse
           "ext4": an ext4 image in --work on a loop device, mounted by the kernel: a card
           whose writes the block layer counts (/sys/block/loopN/stat). On exfat and fat32
           the write rows run a second peer that takes the service's road there: each file
           copied to its "_TMP" name, then renamed, one sync at the end
  --throttle  MB/s: a slow card, the loop device of --card throttled to that many MiB/s for
           every writer (cgroup v1 blkio.throttle.write_bps_device; lifted at the end)
  --quick  small sizes, to try the script out (figures are not comparable)
  --load   the HttpLoad program (default BUILD/bin/HttpLoad)
  --rows   comma-separated row names to run (default all): memory, fixed, write-small,
           write-large, checksum, verify, cardinfo, readlist, readbig, web, and progress
           (never by default: a write of 1 GiB in 8 files, its reported progress sampled
           beside the bytes the card's loop device has written; needs --card ext4 and is
           meant for --throttle)
  --memory-marks  comma-separated operation counts at which the memory row prints the
           resident memory (default 200, always included), e.g. 200,1000,2500
"""
import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

MiB = 1024 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def chart_file(path, size, pattern):
    """A chart file: bytes 10-13 the checksummed length (the whole file), 6-9 the sum of
    every other byte. pattern (1 MiB) is repeated to fill it."""
    data = bytearray(pattern[: min(size, len(pattern))])
    data[10:14] = struct.pack("<I", size)
    data[6:10] = b"\0\0\0\0"
    first = bytes(data)
    repeats, rest = divmod(size - len(first), len(pattern)) if size > len(first) else (0, 0)
    total = sum(first) + repeats * sum(pattern) + sum(pattern[:rest])
    first = first[:6] + struct.pack("<I", total & 0xFFFFFFFF) + first[10:]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(first)
        for _ in range(repeats):
            out.write(pattern)
        out.write(pattern[:rest])


def evict(paths):
    """Drops the files' pages from the page cache, so the next read comes from the disk."""
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fdatasync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def files_below(folder):
    found = []
    for root, _, names in os.walk(folder):
        found.extend(os.path.join(root, n) for n in names)
    return sorted(found)


def timed(action):
    start = time.perf_counter()
    result = action()
    return time.perf_counter() - start, result


def run_tool(args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, **kw)


def mount_card(kind, image, folder, size):
    """Makes a sparse image of size bytes of the card file system kind and mounts it on
    folder (through FUSE but for ext4); returns the loop device the image is on ("" for
    none)."""
    with open(image, "wb") as out:
        out.truncate(size)
    if kind == "ext4":
        run_tool(["mkfs.ext4", "-q", "-F", image])
        loop = subprocess.run(["losetup", "-f", "--show", image], check=True,
                              stdout=subprocess.PIPE, text=True).stdout.strip()
        run_tool(["mount", loop, folder])
        return loop
    if kind == "exfat":
        run_tool(["mkfs.exfat", image])
        loop = subprocess.run(["losetup", "-f", "--show", image], check=True,
                              stdout=subprocess.PIPE, text=True).stdout.strip()
        run_tool(["mount.exfat-fuse", loop, folder], stderr=subprocess.DEVNULL)
        return loop
    run_tool(["mkfs.vfat", "-F", "32", image])
    run_tool(["fusefat", "-o", "rw+", image, folder], stderr=subprocess.DEVNULL)
    return ""


class Service:
    """The running Helmo program with two cards: card (reads and writes) and card2 (many
    files)."""

    def __init__(self, build, work, card_kind="folder"):
        self.build = build
        self.work = work
        self.data = os.path.join(work, "data")
        self.folder = os.path.join(self.data, "Vexa", "Stavolo")
        self.card = os.path.join(work, "card")
        self.card2 = os.path.join(work, "card2")
        self.charts = os.path.join(work, "charts")
        self.www = os.path.join(work, "www")
        for d in (self.folder, self.card, self.card2, self.charts + "/CHARTS/CC", self.www):
            os.makedirs(d, exist_ok=True)
        self.loop = None
        mounted = ""
        if card_kind != "folder":
            self.loop = mount_card(card_kind, os.path.join(work, "card.img"), self.card, 3 << 30)
            mounted = "\tmounted"
        with open(os.path.join(work, "drives"), "w") as out:
            out.write("2\t%s%s\n2\t%s\n" % (self.card, mounted, self.card2))
        self.process = None

    THROTTLE = "/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device"

    def device_number(self):
        st = os.stat(self.loop)
        return "%d:%d" % (os.major(st.st_rdev), os.minor(st.st_rdev))

    def throttle(self, mb_per_s):
        """Limits the card's loop device to mb_per_s MiB/s of writes (0: no limit)."""
        with open(self.THROTTLE, "w") as out:
            out.write("%s %d\n" % (self.device_number(), int(mb_per_s * MiB)))
        self.throttled = mb_per_s > 0

    def bytes_written(self):
        """Bytes the card's loop device has written since it was set up."""
        with open("/sys/block/%s/stat" % os.path.basename(self.loop)) as f:
            return int(f.read().split()[6]) * 512

    def unmount(self):
        if self.loop is None:
            return
        if getattr(self, "throttled", False):
            self.throttle(0)
        subprocess.run(["umount", self.card], check=False)
        if self.loop:
            subprocess.run(["losetup", "-d", self.loop], check=False)
        self.loop = None

    def start(self):
        web, app = free_port(), free_port()
        with open(os.path.join(self.folder, "sys.config"), "w") as out:
            json.dump({"WebServer": {"port": str(web)},
                       "Application": {"port": str(app), "base_chart_path": self.charts}}, out)
        with open(os.path.join(self.folder, "helmol.config"), "w") as out:
            json.dump({"WebServer": {"document_root": self.www}}, out)
        env = dict(os.environ)
        env.update({"PROGRAMDATA": self.data,
                    "VEXA_DRIVE_TABLE": os.path.join(self.work, "drives"),
                    "VEXA_VOLUME_LOG": os.path.join(self.work, "volume.log")})
        self.process = subprocess.Popen([os.path.join(self.build, "bin", "Helmo")], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                with open(os.path.join(self.folder, "sys.config")) as f:
                    self.port = int(json.load(f)["WebServer"]["port"])
                status, _ = self.get("/dvcmd/kordooperationprogress?operationCode=ping")
                if status == 200:
                    break
            except (OSError, ValueError, KeyError, http.client.HTTPException):
                pass
            time.sleep(0.1)
        else:
            raise RuntimeError("the service did not start")
        # Before any request but the first progress query: no device list, no card yet.
        time.sleep(0.2)
        self.first_rss = self.rss()
        devices = self.query("/dvcmd/enumeratedevices?operationCode=list")["deviceList"]
        names = sorted(d["deviceName"] for d in devices)
        self.device = next(n for n in names if n.rstrip("/") == self.card)
        self.device2 = next(n for n in names if n.rstrip("/") == self.card2)

    def stop(self):
        if self.process:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None

    def request(self, method, target, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        self_address = "127.0.0.1:%d" % self.port
        headers = {"Host": self_address, "Referer": "http://%s/Index.html" % self_address}
        if body is not None:
            headers["Content-Type"] = "text/plain"
        connection.request(method, target, body=body, headers=headers)
        answer = connection.getresponse()
        data = answer.read()
        connection.close()
        return answer.status, data

    def get(self, target):
        return self.request("GET", target)

    @staticmethod
    def jsonp(data):
        text = data.decode("utf-8", "replace")
        start, end = text.find("cb(["), text.rfind(",])")
        return json.loads(text[start + 4:end]) if start >= 0 and end > start else None

    def query(self, target):
        status, data = self.get(target + "&callback=cb")
        return self.jsonp(data)

    def progress(self, code):
        _, data = self.get("/dvcmd/kordooperationprogress?operationCode=" + code)
        try:
            return json.loads(data)
        except ValueError:
            return {}

    def operation(self, command, body, busy_words):
        """Posts a card operation and polls its progress until it ends; its final status."""
        code = body["operationCode"]
        body = dict(body, device=self.device, slot=self.device)
        start = time.perf_counter()
        status, data = self.request("POST", "/dvcmd/%s?callback=cb" % command, json.dumps(body))
        self.last_command = time.perf_counter() - start
        if status != 200:
            return "http %d" % status
        while True:
            record = self.progress(code)
            word = record.get("status", "")
            if word not in busy_words and word not in ("", "success"):
                return word
            # Every 0.5 ms at first, so a short operation's end is seen at once; later every
            # hundredth of the time so far (at most every 50 ms, as the pages poll): on two
            # pinned cores, queries every 0.5 ms through a long write would take a core from
            # the service that its peer keeps, and the end is still seen within 1%.
            time.sleep(max(0.0005, min(0.05, (time.perf_counter() - start) / 100)))

    def status(self, key):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        return 0

    def rss(self):
        return self.status("VmRSS")

    def reset_peak(self):
        with open("/proc/%d/clear_refs" % self.process.pid, "w") as f:
            f.write("5")

    def peak(self):
        return self.status("VmHWM")

    def log_size(self):
        return sum(os.path.getsize(p) for p in self.logs())

    def logs(self):
        return [os.path.join(self.folder, n) for n in os.listdir(self.folder)
                if n.startswith("Helmo-") and n.endswith(".log")]


class Bench:
    def __init__(self, args):
        self.args = args
        self.runs = args.runs
        self.rows = []
        self.counter = 0
        self.pattern = os.urandom(MiB)
        self.service = Service(args.build, args.work, args.card)

    def code(self, prefix):
        self.counter += 1
        return "%s%d" % (prefix, self.counter)

    def row(self, name, service, peer, peer_name, goal, better="lower", unit="s"):
        ratio = (peer / service if better == "lower" else service / peer) if service and peer else 0
        self.rows.append((name, service, peer, peer_name, ratio, goal, unit))
        print("%-44s service %10.4f %s   %-22s %10.4f %s   ratio %.2f   goal %s" %
              (name, service, unit, peer_name, peer, unit, ratio, goal), flush=True)

    def alternate(self, service_run, peer_run, prepare=lambda: None, label=""):
        """Runs service and peer in turn; with a label, prints each pair beside the load, so
        that a row's range shows as well as its median."""
        service_times, peer_times = [], []
        for i in range(self.runs):
            prepare()
            service_times.append(service_run())
            prepare()
            peer_times.append(peer_run())
            if label:
                with open("/proc/loadavg") as f:
                    load = f.read().split()[0]
                print("  %s pair %d: service %.3f s, peer %.3f s, ratio %.2f, load %s" %
                      (label, i + 1, service_times[-1], peer_times[-1],
                       peer_times[-1] / service_times[-1], load), flush=True)
        return statistics.median(service_times), statistics.median(peer_times)

    # --- rows ---------------------------------------------------------------------------

    def small_chart(self, name):
        path = os.path.join(self.service.card, "SMALL", name)
        chart_file(path, 4096, self.pattern)
        source = os.path.join(self.service.charts, "CHARTS", "CC", "SMALL", name)
        os.makedirs(os.path.dirname(source), exist_ok=True)
        shutil.copyfile(path, source)

    def round_trip(self, count=200):
        times = []
        for _ in range(count):
            t, _ = timed(lambda: self.service.get("/dvcmd/kordooperationprogress?operationCode=rt"))
            times.append(t)
        return statistics.median(times)

    def memory_and_fixed(self):
        s = self.service
        self.small_chart("one.korb")
        idle = s.rss()
        checksum = {"files": [{"filePath": "SMALL/one.korb", "headerSize": 0}]}
        times, checksum_commands = [], []
        # The row is the figure after 200; later marks (--memory-marks) show whether it still
        # grows.
        marks = sorted({200} | {int(m) for m in self.args.memory_marks.split(",") if m})
        done = 0
        for mark in marks:
            while done < mark:
                t, word = timed(lambda: s.operation("checksumcard",
                                                    dict(checksum, operationCode=self.code("m")),
                                                    ("checking", "checksumming")))
                assert word == "completed", word
                if done < 200:
                    times.append(t)
                    checksum_commands.append(s.last_command)
                done += 1
            after = s.rss()
            print("resident memory: idle %.1f MB, after %d one-file checksums %.1f MB (+%.1f MB; "
                  "+%.1f MB over the %.1f MB before the first device list)" %
                  (idle / 1e6, mark, after / 1e6, (after - idle) / 1e6,
                   (after - s.first_rss) / 1e6, s.first_rss / 1e6), flush=True)
            if mark == 200:
                self.rows.append(("resident memory after 200 one-file checksums, MB over idle",
                                  (after - idle) / 1e6, idle / 1e6, "idle MB", 0, "< 10 MB", "MB"))
        if "fixed" not in self.selected:
            return
        base = self.round_trip()
        verify = {"cartridgeCode": "CC", "version": "", "paths": [], "needsEject": False,
                  "files": [{"sourceFile": "SMALL/one.korb",
                             "destinationPath": "SMALL/one.korb", "headerSize": 0}]}
        write = dict(verify, files=[{"sourceFile": "SMALL/one.korb",
                                     "destinationPath": "SMALL/w.korb"}])
        # The first 200 ran on web server threads that had never served a request (it hands
        # requests to its idle threads in turn): shown, but the rows time later operations.
        print("first 200 one-file checksums of the service: %.2f ms over a bare command "
              "(their command request %.2f ms)" %
              ((statistics.median(times) - base) * 1e3, statistics.median(checksum_commands) * 1e3),
              flush=True)
        commands, cases = {}, []
        for name, command, body, words in (
                ("checksum", "checksumcard", checksum, ("checking", "checksumming")),
                ("verify", "verifycard", verify, ("checking", "verifying")),
                ("write", "program", write, ("copying",))):
            t_list, commands[name] = [], []
            for _ in range(50):
                t, word = timed(lambda: s.operation(command, dict(body, operationCode=self.code("f")),
                                                    words))
                assert word == "completed", word
                t_list.append(t)
                commands[name].append(s.last_command)
            cases.append((name, t_list))
        for name, t_list in cases:
            fixed = statistics.median(t_list) - base
            # The page needs two requests for any operation: the command, answered when the
            # operation has started, and at least one progress query that finds it ended.
            print("fixed cost of one %s of a 4 KiB file: %.2f ms (operation %.2f ms, bare "
                  "command round trip %.2f ms; over the two requests the page makes: %.2f ms)" %
                  (name, fixed * 1e3, statistics.median(t_list) * 1e3, base * 1e3,
                   (fixed - base) * 1e3), flush=True)
            # Where it goes: the command's own request (answered once the operation has
            # started) against the wait for its end after that answer.
            command_time = statistics.median(commands[name])
            print("  %s: the command request %.2f ms (%.2f ms over a bare one), its end seen "
                  "%.2f ms after that answer" %
                  (name, command_time * 1e3, (command_time - base) * 1e3,
                   (statistics.median(t_list) - command_time) * 1e3), flush=True)
            self.rows.append(("fixed cost of one %s, ms over a bare command" % name,
                              fixed * 1e3, base * 1e3, "command round trip ms", 0, "< 2 ms", "ms"))
        medium = self.read_from_medium()
        print("a read of the 4 KiB file from the card by itself, its cached pages dropped first "
              "(open, write-out, drop, read, close; checksum's and verify's floor): %.2f ms" %
              (medium * 1e3), flush=True)
        self.rows.append(("read of a 4 KiB file from the card by itself, ms (checksum's and "
                          "verify's floor)", medium * 1e3, base * 1e3, "command round trip ms",
                          0, "-", "ms"))
        floor = self.durable_replace()
        print("a durable replace of a 4 KiB file by itself (write a new file, fdatasync, rename, "
              "folder fsync) on the card: %.2f ms" % (floor * 1e3), flush=True)
        self.rows.append(("durable replace of a 4 KiB file by itself, ms (the write's floor)",
                          floor * 1e3, base * 1e3, "command round trip ms", 0, "-", "ms"))
        peer = self.copy_and_sync_one()
        print("cp + sync of the same 4 KiB file onto the card (two programs started): %.2f ms" %
              (peer * 1e3), flush=True)
        self.rows.append(("cp + sync of one 4 KiB file, ms (the write's peer)",
                          peer * 1e3, base * 1e3, "command round trip ms", 0, "-", "ms"))

    def read_from_medium(self, count=50):
        """What checksum and verify must do for a file at least: read it from the card
        itself, not from what the page cache still holds of it."""
        path = os.path.join(self.service.card, "SMALL", "one.korb")
        times = []
        for _ in range(count):
            start = time.perf_counter()
            fd = os.open(path, os.O_RDONLY)
            try:
                os.fdatasync(fd)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                os.read(fd, 4096)
            finally:
                os.close(fd)
            times.append(time.perf_counter() - start)
        return statistics.median(times)

    def durable_replace(self, count=50):
        """The flushes any write that keeps the old chart until the new one is on the disk
        must wait for, without the service: new file, its data flush, rename, folder flush."""
        folder = os.path.join(self.service.card, "SMALL")
        data = os.urandom(4096)
        times = []
        for _ in range(count):
            start = time.perf_counter()
            temporary = os.path.join(folder, "floor.korb_TMP")
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            os.write(fd, data)
            os.fdatasync(fd)
            os.close(fd)
            os.rename(temporary, os.path.join(folder, "floor.korb"))
            directory = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
            os.fsync(directory)
            os.close(directory)
            times.append(time.perf_counter() - start)
        return statistics.median(times)

    def copy_and_sync_one(self, count=50):
        """The copy tool's own durable write of one small file: cp, then sync of that file
        (its data and the new name in the folder, one journal commit on ext4)."""
        source = os.path.join(self.service.charts, "CHARTS", "CC", "SMALL", "one.korb")
        target = os.path.join(self.service.card, "SMALL", "peer.korb")
        times = []
        for _ in range(count):
            if os.path.exists(target):
                os.unlink(target)
            start = time.perf_counter()
            run_tool(["cp", source, target])
            run_tool(["sync", target])
            times.append(time.perf_counter() - start)
        return statistics.median(times)

    def write_row(self, name, count, size, goal):
        s = self.service
        folder = "W%d" % count
        sources = os.path.join(s.charts, "CHARTS", "CC", folder)
        if not os.path.isdir(sources):
            for i in range(count):
                chart_file(os.path.join(sources, "f%05d.korb" % i), size,
                           self.pattern if size >= MiB else os.urandom(max(size, 64)))
        target = os.path.join(s.card, folder)
        body = {"cartridgeCode": "CC", "version": "", "paths": [], "needsEject": False,
                "files": [{"sourceFile": "%s/f%05d.korb" % (folder, i),
                           "destinationPath": "%s/f%05d.korb" % (folder, i)}
                          for i in range(count)]}

        def prepare():
            shutil.rmtree(target, ignore_errors=True)
            run_tool(["sync"])

        def service_run():
            t, word = timed(lambda: s.operation("program", dict(body, operationCode=self.code("w")),
                                                ("copying",)))
            assert word == "completed", word
            return t

        def peer_run():
            def copy():
                run_tool(["cp", "-r", sources, target])
                run_tool(["sync"])
            return timed(copy)[0]

        def road_run():
            # The service's own road where the card has no unnamed files: every file copied
            # to its "_TMP" name, then each renamed to its final name, one sync at the end.
            def copy():
                os.makedirs(target)
                names = sorted(os.listdir(sources))
                for n in names:
                    shutil.copyfile(os.path.join(sources, n), os.path.join(target, n + "_TMP"))
                for n in names:
                    os.rename(os.path.join(target, n + "_TMP"), os.path.join(target, n))
                run_tool(["sync"])
            return timed(copy)[0]

        service, peer = self.alternate(service_run, peer_run, prepare, label=name)
        self.row(name, service, peer, "cp + sync", goal)
        if self.args.card in ("exfat", "fat32"):
            label = name + ", peer on the _TMP road"
            service, peer = self.alternate(service_run, road_run, prepare, label=label)
            self.row(label, service, peer, "_TMP copies, renames, sync", ">= 0.91")
        if not os.path.isdir(target):
            shutil.copytree(sources, target)
        run_tool(["sync"])
        return folder

    def progress_row(self):
        """Writes 8 files of 128 MiB onto the card and samples, every 0.1 s, the progress the
        service reports beside the bytes the card's device has written since the command."""
        s = self.service
        if self.args.card != "ext4":
            raise SystemExit("the progress row needs --card ext4")
        size = 128 * MiB if not self.args.quick else 4 * MiB
        folder, total = "W8", 8 * size
        sources = os.path.join(s.charts, "CHARTS", "CC", folder)
        if not os.path.isdir(sources):
            for i in range(8):
                chart_file(os.path.join(sources, "f%05d.korb" % i), size, self.pattern)
        shutil.rmtree(os.path.join(s.card, folder), ignore_errors=True)
        run_tool(["sync"])
        code = self.code("p")
        body = {"cartridgeCode": "CC", "version": "", "paths": [], "needsEject": False,
                "operationCode": code, "device": s.device, "slot": s.device,
                "files": [{"sourceFile": "%s/f%05d.korb" % (folder, i),
                           "destinationPath": "%s/f%05d.korb" % (folder, i)} for i in range(8)]}
        base = s.bytes_written()
        start = time.perf_counter()
        status, _ = s.request("POST", "/dvcmd/program?callback=cb", json.dumps(body))
        assert status == 200, status
        samples = []  # (seconds, bytes reported, bytes the device wrote)
        while True:
            record = s.progress(code)
            written = s.bytes_written() - base
            now = time.perf_counter() - start
            word = record.get("status", "")
            try:
                reported = float(record.get("progress", "0")) / 100 * total
            except ValueError:
                reported = 0
            if word not in ("copying", "", "success"):
                assert word == "completed", word
                break
            samples.append((now, reported, written))
            time.sleep(0.1)
        full = next((t for t, r, _ in samples if r >= total), now)
        ahead = max(r - w for _, r, w in samples)
        at_full = next((w for _, r, w in samples if r >= total), written)
        print("progress: %d MiB; 100%% reported at %.1f s, completed at %.1f s; reported ahead "
              "of the device by at most %.1f MiB; the device had %.0f MiB when 100%% was "
              "reported" % (total // MiB, full, now, ahead / MiB, at_full / MiB), flush=True)
        step = max(1, len(samples) // 12)
        print("| s | reported MiB | device MiB |\n|---|---|---|")
        for t, r, w in samples[::step] + samples[-1:]:
            print("| %.1f | %.0f | %.0f |" % (t, r / MiB, w / MiB))

    def read_rows(self, folder):
        s = self.service
        card_files = files_below(os.path.join(s.card, folder))
        source_files = files_below(os.path.join(s.charts, "CHARTS", "CC", folder))
        rel = [os.path.relpath(p, s.card) for p in card_files]
        checksum = {"files": [{"filePath": r, "headerSize": 0} for r in rel]}

        def checksum_run():
            t, word = timed(lambda: s.operation("checksumcard",
                                                dict(checksum, operationCode=self.code("k")),
                                                ("checking", "checksumming")))
            assert word == "completed", word
            return t

        def prepare():
            evict(card_files + source_files)

        if "checksum" in self.selected:
            service, cksum = self.alternate(checksum_run,
                                            lambda: timed(lambda: run_tool(["cksum"] + card_files))[0],
                                            prepare)
            self.row("checksum 1 GiB (pages evicted before each run)", service, cksum, "cksum",
                     "faster than cksum (ratio > 1)")
            service, cat = self.alternate(
                checksum_run,
                lambda: timed(lambda: run_tool(["cat"] + card_files))[0], prepare)
            self.row("checksum 1 GiB (pages evicted before each run)", service, cat,
                     "cat > /dev/null", ">= 0.9")

        if "verify" in self.selected:
            verify = {"cartridgeCode": "CC", "version": "", "paths": [], "needsEject": False,
                      "files": [{"sourceFile": os.path.relpath(p, s.charts + "/CHARTS/CC"),
                                 "destinationPath": r, "headerSize": 0}
                                for p, r in zip(source_files, rel)]}

            def verify_run():
                t, word = timed(lambda: s.operation("verifycard",
                                                    dict(verify, operationCode=self.code("v")),
                                                    ("checking", "verifying")))
                assert word == "completed", word
                return t

            def cmp_run():
                def all_pairs():
                    for a, b in zip(source_files, card_files):
                        run_tool(["cmp", a, b])
                return timed(all_pairs)[0]

            service, peer = self.alternate(verify_run, cmp_run, prepare)
            self.row("verify 1 GiB (pages evicted before each run)", service, peer, "cmp",
                     "keep > 1")

    def card_info(self):
        s = self.service
        folders, per = (100, 1000) if not self.args.quick else (10, 100)
        marker = os.path.join(s.card2, "done")
        if not os.path.exists(marker):
            for d in range(folders):
                folder = os.path.join(s.card2, "D%03d" % d)
                os.makedirs(folder, exist_ok=True)
                for f in range(per):
                    with open(os.path.join(folder, "chart%04d.korb" % f), "wb") as out:
                        out.write(b"x" * (f % 7))
            open(marker, "w").close()
        sizes = []

        def service_run():
            s.reset_peak()
            before = s.rss()
            device = urllib.parse.quote(s.device2, safe="")
            t, (status, data) = timed(lambda: s.get(
                "/dvcmd/cardinfo?operationCode=%s&device=%s&slot=%s&callback=cb" %
                (self.code("i"), device, device)))
            document = s.jsonp(data)
            assert status == 200 and document and len(document["files"]) >= folders * per, \
                data[:300]
            sizes.append((len(data), s.peak() - before))
            return t

        def find_run():
            return timed(lambda: run_tool(["find", s.card2, "-type", "f", "-printf", "%p %s\n"]))[0]

        service, peer = self.alternate(service_run, find_run)
        self.row("card info, %d files" % (folders * per), service, peer, "find", ">= 0.5")
        answer = statistics.median(a for a, _ in sizes)
        peak = statistics.median(p for _, p in sizes)
        print("card info: answer %.1f MB, peak resident memory over the start %.1f MB (%.1fx)" %
              (answer / 1e6, peak / 1e6, peak / answer), flush=True)
        self.rows.append(("card info memory: peak over the answer size", peak / answer,
                          answer / 1e6, "answer MB", 0, "a small multiple", "x"))

    def read_list(self):
        s = self.service
        folders, per = (100, 1000) if not self.args.quick else (10, 100)
        entries = [{"filePath": "D%03d/chart%04d.korb" % (d, f), "offset": 0, "length": 1}
                   for d in range(folders) for f in range(per) if f % 7]
        body = {"operationCode": self.code("r"), "files": entries, "device": s.device2,
                "slot": s.device2}
        text = json.dumps(body)
        t, (status, data) = timed(lambda: s.request("POST", "/dvcmd/readfilesfromcard?callback=cb",
                                                    text))
        document = s.jsonp(data) if status == 200 else None
        answered = len(document["files"]) if document else 0
        print("read files, list of %d entries (%.1f MB body): HTTP %d, %d files answered, %.2f s" %
              (len(entries), len(text) / 1e6, status, answered, t), flush=True)
        self.rows.append(("read files, %d-entry list: HTTP status" % len(entries), status,
                          len(text) / 1e6, "body MB", 0, "200", ""))

    def read_big(self):
        s = self.service
        size = 64 * MiB if not self.args.quick else 4 * MiB
        path = os.path.join(s.card, "BIG", "big.bin")
        if not os.path.exists(path):
            chart_file(path, size, self.pattern)
        results = []

        def service_run():
            body = json.dumps({"operationCode": self.code("b"), "device": s.device,
                               "slot": s.device,
                               "files": [{"filePath": "BIG/big.bin", "offset": 0,
                                          "length": size}]})
            log_before = s.log_size()
            s.reset_peak()
            before = s.rss()
            t, (status, data) = timed(lambda: s.request(
                "POST", "/dvcmd/readfilesfromcard?callback=cb", body))
            assert status == 200 and len(data) > size, (status, len(data))
            results.append((len(data), s.peak() - before, s.log_size() - log_before))
            return t

        def peer_run():
            return timed(lambda: run_tool(["base64", "-w0", path]))[0]

        service, peer = self.alternate(service_run, peer_run)
        self.row("read files, 64 MiB over HTTP", service, peer, "base64 of the file", "-")
        longest = max((len(line) for p in s.logs() for line in open(p, "rb")), default=0)
        answer = statistics.median(a for a, _, _ in results)
        peak = statistics.median(p for _, p, _ in results)
        logged = statistics.median(l for _, _, l in results)
        print("read files 64 MiB: answer %.1f MB, peak memory over the start %.1f MB (%.1fx the "
              "answer), log growth %.1f KB per read, longest log line %d bytes" %
              (answer / 1e6, peak / 1e6, peak / answer, logged / 1e3, longest), flush=True)
        self.rows.append(("read files 64 MiB: longest log line, bytes", longest, logged,
                          "log bytes per read", 0, "a few KB", "B"))
        self.rows.append(("read files 64 MiB: peak memory over the answer size", peak / answer,
                          answer / 1e6, "answer MB", 0, "answer built once", "x"))

    def web(self):
        s = self.service
        load = self.args.load or os.path.join(self.args.build, "bin", "HttpLoad")
        seconds = "2" if not self.args.quick else "0.5"
        for name, target, goal in (
                ("progress query", "/dvcmd/kordooperationprogress?operationCode=webbench&callback=cb",
                 ">= 1.0"),
                ("enumeratedevices", "/dvcmd/enumeratedevices?operationCode=webbench&callback=cb",
                 ">= 0.77 (at most 1.3x slower)")):
            status, data = s.get(target)
            head, _, answer_body = data.partition(b"\r\n\r\n")
            static = "static-%s.js" % name.replace(" ", "-")
            with open(os.path.join(s.www, static), "wb") as out:
                out.write(b"x" * len(data))

            def rate(path):
                out = subprocess.run([load, str(s.port), "32", seconds, path], check=True,
                                     capture_output=True, text=True).stdout
                return json.loads(out.splitlines()[-1])

            commands, statics = [], []
            for _ in range(self.runs):
                commands.append(rate(target))
                statics.append(rate("/" + static))
            c = statistics.median(r["requests_per_second"] for r in commands)
            f = statistics.median(r["requests_per_second"] for r in statics)
            self.row("web %s, 32 clients (requests/s)" % name, c, f, "static file, same size",
                     goal, better="higher", unit="/s")
            print("   p99: command %.2f ms, static %.2f ms; failures %d / %d" % (
                statistics.median(r["p99_ms"] for r in commands),
                statistics.median(r["p99_ms"] for r in statics),
                sum(r["failures"] for r in commands), sum(r["failures"] for r in statics)),
                flush=True)

    def run(self):
        all_rows = ["memory", "fixed", "write-small", "write-large", "checksum", "verify",
                    "cardinfo", "readlist", "readbig", "web"]
        self.selected = set(self.args.rows.split(",")) if self.args.rows else set(all_rows)
        try:
            if self.args.throttle:
                self.service.throttle(self.args.throttle)
            self.service.start()
            if "progress" in self.selected:
                self.progress_row()
            if self.selected & {"memory", "fixed"}:
                self.memory_and_fixed()
            if "write-small" in self.selected:
                count = 5000 if not self.args.quick else 200
                self.write_row("write %d files of 20 KiB" % count, count, 20 * 1024, ">= 0.9")
            if self.selected & {"write-large", "checksum", "verify"}:
                size = 128 * MiB if not self.args.quick else 4 * MiB
                if "write-large" in self.selected:
                    folder = self.write_row("write 8 files of %d MiB" % (size // MiB), 8, size,
                                            ">= 0.95")
                else:
                    folder = "W8"
                    sources = os.path.join(self.service.charts, "CHARTS", "CC", folder)
                    if not os.path.isdir(sources):
                        for i in range(8):
                            chart_file(os.path.join(sources, "f%05d.korb" % i), size, self.pattern)
                    target = os.path.join(self.service.card, folder)
                    if not os.path.isdir(target):
                        shutil.copytree(sources, target)
                    run_tool(["sync"])
                self.read_rows(folder)
            if "cardinfo" in self.selected:
                self.card_info()
            if "readlist" in self.selected:
                self.read_list()
            if "readbig" in self.selected:
                self.read_big()
            if "web" in self.selected:
                self.web()
        finally:
            self.service.stop()
            self.service.unmount()
        print("\n| case | service | peer | ratio (>1: service faster) | goal |")
        print("|---|---|---|---|---|")
        for name, service, peer, peer_name, ratio, goal, unit in self.rows:
            print("| %s | %.3f %s | %s %.3f | %s | %s |" % (
                name, service, unit, peer_name, peer, "%.2f" % ratio if ratio else "-", goal))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(here, "..", "..", "build"))
    parser.add_argument("--work", default="/tmp")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--card", default="folder", choices=["folder", "exfat", "fat32", "ext4"])
    parser.add_argument("--throttle", type=float, default=0,
                        help="MiB/s: the card's loop device throttled to that")
    parser.add_argument("--rows", default="")
    parser.add_argument("--memory-marks", default="200",
                        help="operation counts at which the memory row prints the resident memory")
    parser.add_argument("--load", default="", help="the HttpLoad program (default: in --build)")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="card-service-bench-", dir=args.work)
    args.work = work
    if args.throttle and args.card == "folder":
        raise SystemExit("--throttle needs a card on a loop device (--card)")
    # A stop by signal lifts the throttle too (through the finally clauses).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        Bench(args).run()
    finally:
        if not os.environ.get("KEEP_BENCH"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
