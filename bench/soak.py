#!/usr/bin/env python3
"""Soak: this client under steady device traffic for a long time, watched for
creeping memory, descriptors and threads.

  devices (curl) -> two dev cloud nodes' forwarded ports -> the client (start -f) -> nginx

Traffic runs without pause in rounds: 2,000 small GETs at concurrency 20,
half through each node port at once; a 50 MiB GET; an HTTPS CONNECT to a
local TLS target (nginx with a throwaway certificate). The big GET and the
CONNECT take the node ports in turn from round to round.

Every 10 s the client's resident memory (VmRSS), open descriptors and threads
go into a CSV. At the end a summary: a table every 5 minutes, RSS at the
start, at 5 minutes and at the end, its least-squares slope per hour after a
10-minute warm-up, the descriptor and thread ranges after the warm-up, and the
failed requests.

Usage: python3 bench/soak.py [--minutes 60] [--csv FILE] [--build build/default]
       [--client-env NAME=VALUE ...] [--malloc-info DIR]
Needs: the built vantrel-connect and vantrel-devcloud, nginx, curl, openssl;
gdb and glibc's debug symbols (libc6-dbg) for --malloc-info
(scripts/install-deps.sh bench).
Every wait is bounded; every process started here is stopped at the end;
exit status 1 when a request failed or the client ended early.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from xml.etree import ElementTree

from benchlib import Cloud, OurClient, Processes, start_nginx, write_file

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE_SECONDS = 10
WARM_UP_MINUTES = 10
SMALL_REQUESTS = 2000
CONCURRENCY = 20
BIG_MIB = 50
SMALL_BYTES = 512


# --- the client's figures

def client_figures(pid):
    """(RSS KiB, open descriptors, threads, anonymous RSS KiB, file-backed RSS KiB),
    or None once the process is gone. Code of libraries first run late counts
    in RSS as file-backed pages; what the heaps and stacks hold is anonymous."""
    try:
        status = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status"))
        descriptors = len(os.listdir(f"/proc/{pid}/fd"))
    except (OSError, ValueError):
        return None
    kib = lambda name: int(status[name].split()[0])
    return kib("VmRSS"), descriptors, int(status["Threads"]), kib("RssAnon"), kib("RssFile")


def malloc_info(pid, path):
    """glibc's own account of the client's heap (malloc_info's XML) into
    path.xml, written by the client itself while gdb holds it for a moment,
    and its thresholds and arenas (bench/malloc_state.py) into path.txt."""
    with open(path + ".txt", "w") as state:
        subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx",
                        "-ex", f'call (void*)fopen("{path}.xml", "w")',
                        "-ex", "call (int)malloc_info(0, $1)",
                        "-ex", "call (int)fclose($1)",
                        "-x", os.path.join(ROOT, "bench/malloc_state.py")],
                       stdout=state, stderr=subprocess.DEVNULL, timeout=60)


class Sampler:
    """Samples the client every SAMPLE_SECONDS on its own thread, into the CSV."""

    def __init__(self, pid, csv_path, tally, malloc_dir):
        self.pid = pid
        self.rows = []  # (seconds, rss KiB, descriptors, threads, anonymous KiB, file-backed KiB)
        self.tally = tally
        self.malloc_dir = malloc_dir
        self.gone = False
        self.csv = open(csv_path, "w")
        self.csv.write("seconds,rss_kib,descriptors,threads,rss_anon_kib,rss_file_kib,requests,failed\n")
        self.stopping = threading.Event()
        self.started = time.monotonic()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        tick = 0
        while True:
            self.sample(tick * SAMPLE_SECONDS)
            tick += 1
            pause = self.started + tick * SAMPLE_SECONDS - time.monotonic()
            if self.gone or self.stopping.wait(max(0.0, pause)):
                return

    def sample(self, seconds, last=False):
        figures = client_figures(self.pid)
        if figures is None:
            self.gone = True
            return
        self.rows.append((seconds, *figures))
        requests, failed = self.tally.counts()
        self.csv.write(",".join(str(v) for v in (seconds, *figures, requests, failed)) + "\n")
        self.csv.flush()
        if self.malloc_dir and (last or seconds % 300 == 0):
            malloc_info(self.pid, os.path.join(self.malloc_dir, f"malloc-{seconds:05d}s"))

    def stop(self):
        """Stops sampling after one last sample."""
        if self.csv.closed:
            return
        self.stopping.set()
        self.thread.join(120)
        last = round(time.monotonic() - self.started)
        if not self.gone and (not self.rows or last > self.rows[-1][0]):
            self.sample(last, last=True)
        self.csv.close()


def malloc_table(folder):
    """One line per malloc_info snapshot: arenas, what they hold from the
    system, what of it is free, what is in use, and large blocks mapped alone."""
    lines = ["", "glibc malloc of the client (MiB; free: in bins, top: at the arenas' ends):", "",
             "| s | arenas | arena memory | free | top | mapped blocks | mmap threshold KiB |",
             "|---:|---:|---:|---:|---:|---:|---:|"]
    mib = lambda b: f"{b / (1 << 20):.2f}"
    for name in sorted(n for n in os.listdir(folder) if n.endswith(".xml")):
        path = os.path.join(folder, name)
        try:
            root = ElementTree.parse(path).getroot()
            state = open(path[:-4] + ".txt").read()
        except (OSError, ElementTree.ParseError):
            continue
        totals = {t.get("type"): int(t.get("size")) for t in root.findall("total")}
        system = int(root.find("system[@type='current']").get("size"))
        free = totals.get("fast", 0) + totals.get("rest", 0)
        top = sum(int(m) for m in re.findall(r" top (\d+)", state))
        threshold = re.search(r"thresholds: mmap (\d+)", state)
        lines.append(f"| {int(name.split('-')[1][:-5])} | {len(root.findall('heap'))} | {mib(system)} | {mib(free)} |"
                     f" {mib(top)} | {mib(totals.get('mmap', 0))} | {int(threshold.group(1)) // 1024 if threshold else '?'} |")
    return "\n".join(lines)


# --- device traffic

class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = 0
        self.failed = 0
        self.failures = []

    def add(self, requests, failed, what=None):
        with self.lock:
            self.requests += requests
            self.failed += failed
            if failed and what and len(self.failures) < 20:
                self.failures.append(what)

    def counts(self):
        with self.lock:
            return self.requests, self.failed


def small_gets(port, web_port, count, concurrency, config):
    """count GETs of the small file through the node's port: the number that failed."""
    with open(config, "w") as f:
        for _ in range(count):
            f.write(f'url = "http://127.0.0.1:{web_port}/small.txt"\noutput = "/dev/null"\n')
    try:
        out = subprocess.run(["curl", "-s", "--parallel", "--parallel-max", str(concurrency), "--max-time", "30",
                              "-x", f"http://127.0.0.1:{port}", "-w", "%{http_code} %{size_download}\n", "-K", config],
                             capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired:
        return count
    good = sum(1 for line in out.stdout.splitlines() if line == f"200 {SMALL_BYTES}")
    return count - good


def one_get(port, url, size, extra=()):
    """One GET through the node's port; None when it came whole, else why not."""
    try:
        out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "--max-time", "120", "-x", f"http://127.0.0.1:{port}",
                              "-w", "%{http_code} %{size_download}", *extra, url],
                             capture_output=True, text=True, timeout=180)
    except subprocess.TimeoutExpired:
        return f"{url}: no end in 180 s"
    if out.stdout.strip() != f"200 {size}":
        return f"{url} through {port}: {out.stdout.strip()} {out.stderr.strip()}"
    return None


def traffic_round(round_, ports, web_port, tls_port, cert, work, tally):
    # Small GETs, half through each node port at the same time.
    results = [0] * len(ports)

    def half(i):
        results[i] = small_gets(ports[i], web_port, SMALL_REQUESTS // len(ports), CONCURRENCY // len(ports),
                                os.path.join(work, f"small-{i}.curl"))

    threads = [threading.Thread(target=half, args=(i,)) for i in range(len(ports))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    tally.add(SMALL_REQUESTS, sum(results), f"round {round_}: {sum(results)} small GETs failed")

    big = one_get(ports[round_ % len(ports)], f"http://127.0.0.1:{web_port}/big.bin", BIG_MIB << 20)
    tally.add(1, 1 if big else 0, big)
    tls = one_get(ports[(round_ + 1) % len(ports)], f"https://127.0.0.1:{tls_port}/small.txt", SMALL_BYTES,
                  ("--cacert", cert))
    tally.add(1, 1 if tls else 0, tls)


# --- summary

def slope_per_hour(points):
    """Least-squares slope of (seconds, value) points, per hour."""
    n = len(points)
    if n < 2:
        return 0.0
    mean_t = sum(t for t, _ in points) / n
    mean_v = sum(v for _, v in points) / n
    spread = sum((t - mean_t) ** 2 for t, _ in points)
    if spread == 0:
        return 0.0
    return sum((t - mean_t) * (v - mean_v) for t, v in points) / spread * 3600


def at(rows, seconds):
    """The last sample taken at or before seconds."""
    found = rows[0]
    for row in rows:
        if row[0] <= seconds:
            found = row
    return found


def summary(rows, tally, minutes, rounds):
    mib = lambda kib: f"{kib / 1024:.1f}"
    requests, failed = tally.counts()
    lines = [f"\nsoak: {minutes} min, 2 nodes, {rounds} rounds, {requests} requests, {failed} failed", "",
             "| min | RSS MiB | RSS KiB | anonymous KiB | file-backed KiB | descriptors | threads |",
             "|---:|---:|---:|---:|---:|---:|---:|"]
    marks = list(range(0, rows[-1][0] + 1, 300))
    if marks[-1] != rows[-1][0]:
        marks.append(rows[-1][0])
    for mark in marks:
        t, rss, fds, threads, anon, file = at(rows, mark)
        lines.append(f"| {t / 60:.1f} | {mib(rss)} | {rss} | {anon} | {file} | {fds} | {threads} |")
    start, five, end = rows[0], at(rows, 300), rows[-1]
    lines.append("")
    lines.append(f"RSS: start {mib(start[1])} MiB, 5 min {mib(five[1])} MiB, end {mib(end[1])} MiB")
    after = [row for row in rows if row[0] >= WARM_UP_MINUTES * 60]
    if len(after) >= 2:
        span = after[-1][0] - after[0][0]
        slope = slope_per_hour([(row[0], row[1]) for row in after])
        anon_slope = slope_per_hour([(row[0], row[4]) for row in after])
        # The buffers of the requests under way at a sample move single
        # samples by a MiB or two; five-minute means do not.
        first = [row[1] for row in after if row[0] < after[0][0] + 300]
        last = [row[1] for row in after if row[0] > after[-1][0] - 300]
        lines.append(f"after the {WARM_UP_MINUTES}-minute warm-up ({span / 60:.0f} min):"
                     f" RSS slope {slope:+.0f} KiB/h (least squares; anonymous {anon_slope:+.0f} KiB/h),"
                     f" {slope * span / 3600:+.0f} KiB over the {span / 60:.0f} min;"
                     f" mean of the last 5 min minus the first 5 {sum(last) / len(last) - sum(first) / len(first):+.0f} KiB,"
                     f" last sample minus first {after[-1][1] - after[0][1]:+d} KiB")
        lines.append(f"descriptors {min(r[2] for r in after)}..{max(r[2] for r in after)},"
                     f" threads {min(r[3] for r in after)}..{max(r[3] for r in after)} after the warm-up")
    else:
        lines.append(f"(shorter than the {WARM_UP_MINUTES}-minute warm-up: no slope)")
    for what in tally.failures:
        lines.append("failed: " + what)
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--minutes", type=float, default=60, help="how long the traffic runs (default 60)")
    parser.add_argument("--csv", help="where the samples go (default: <build>/soak.csv)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build/default"))
    parser.add_argument("--client-env", action="append", default=[], metavar="NAME=VALUE",
                        help="an environment variable for the client alone (for example MALLOC_ARENA_MAX=1)")
    parser.add_argument("--malloc-info", metavar="DIR",
                        help="every 5 minutes, glibc's malloc_info of the client into DIR (through gdb)")
    args = parser.parse_args()
    for tool in ("nginx", "curl", "openssl") + (("gdb",) if args.malloc_info else ()):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit(f"soak: {tool} is missing; run scripts/install-deps.sh")
    build = os.path.abspath(args.build)
    csv_path = os.path.abspath(args.csv or os.path.join(build, "soak.csv"))
    client_env = dict(item.split("=", 1) for item in args.client_env)
    if args.malloc_info:
        os.makedirs(args.malloc_info, exist_ok=True)
        args.malloc_info = os.path.abspath(args.malloc_info)

    # Ended early, it still stops what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("soak: ended by SIGTERM"))
    procs = Processes()
    work = tempfile.mkdtemp(prefix="vantrel-soak-")
    os.chmod(work, 0o755)  # nginx's workers may run as another user
    sampler = None
    tally = Tally()
    rounds = 0
    try:
        www = os.path.join(work, "www")
        os.makedirs(www)
        write_file(os.path.join(www, "big.bin"), BIG_MIB)
        open(os.path.join(www, "small.txt"), "w").write("x" * SMALL_BYTES)
        cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=30)
        os.chmod(key, 0o644)
        web_port, tls_port = start_nginx(procs, work, www, (cert, key))

        cloud = Cloud(procs, work, build, 2)
        client = OurClient(procs, work, build, cloud, env=client_env)
        if len(client.ports) != 2:
            raise RuntimeError(f"expected two node ports, the client forwards {client.ports}")
        print(f"soak: client pid {client.process.pid}, node ports {client.ports}, {args.minutes:g} min,"
              f" samples in {csv_path}", flush=True)

        sampler = Sampler(client.process.pid, csv_path, tally, args.malloc_info)
        deadline = sampler.started + args.minutes * 60
        while time.monotonic() < deadline and not sampler.gone:
            traffic_round(rounds, client.ports, web_port, tls_port, cert, work, tally)
            rounds += 1
        sampler.stop()
    finally:
        if sampler:
            sampler.stop()
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)

    if not sampler.rows:
        sys.exit("soak: the client gave no sample")
    print(summary(sampler.rows, tally, args.minutes, rounds))
    if args.malloc_info:
        print(malloc_table(args.malloc_info))
    if sampler.gone:
        print("soak: the client ended before the traffic did")
    _, failed = tally.counts()
    sys.exit(1 if failed or sampler.gone else 0)


if __name__ == "__main__":
    main()
