#!/usr/bin/env python3
"""The full-path download with and without a scraper polling the status endpoint.

One client, started with --status-address, serves one dev cloud node; a
device (curl) downloads through the node's forwarded port from nginx on the
user's side. Rounds alternate between a quiet endpoint and a scraper that
GETs /metrics every 100 ms (and /status every tenth time) for the whole
download; the table shows the median throughput of each and the scrapes'
answer times. The endpoint's counters are always kept; this measures what
reading them costs the tunnels.

Usage: python3 bench/status_scrape.py [--build build/default] [--mib 512] [--rounds 5]
       [--interval-ms 100] [--node-libssh system|large-reads]
Needs what bench/fullpath.py needs for its vantrel-connect side: the built
vantrel-connect and vantrel-devcloud, nginx and curl.
"""

import argparse
import http.client
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import Cloud, OurClient, Processes, accepts, free_port, start_nginx, wait_until, write_file  # noqa: E402
from fullpath import ROOT, download  # noqa: E402


class Scraper:
    """GETs /metrics every interval (and /status every tenth time) until stopped."""

    def __init__(self, port, interval):
        self.port, self.interval = port, interval
        self.times, self.failures = [], 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        n = 0
        while not self._stop.is_set():
            path = "/status" if n % 10 == 9 else "/metrics"
            started = time.monotonic()
            try:
                connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                connection.request("GET", path)
                response = connection.getresponse()
                response.read()
                connection.close()
                if response.status != 200:
                    self.failures += 1
            except OSError:
                self.failures += 1
            self.times.append(time.monotonic() - started)
            n += 1
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join(10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build/default"))
    parser.add_argument("--mib", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=5, help="downloads per mode, alternating; medians shown")
    parser.add_argument("--interval-ms", type=int, default=100)
    parser.add_argument("--node-libssh", choices=("system", "large-reads"), default="system",
                        help="the node's libssh (see bench/fullpath.py); the system's needs no build")
    args = parser.parse_args()
    for tool in ("nginx", "curl"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit(f"status_scrape: {tool} is missing; run scripts/install-deps.sh")

    procs = Processes()
    work = tempfile.mkdtemp(prefix="vantrel-status-scrape-")
    os.chmod(work, 0o755)
    speeds = {"quiet": [], "scraped": []}
    scrape_times, scrape_failures = [], 0
    try:
        www = os.path.join(work, "www")
        os.makedirs(www)
        write_file(os.path.join(www, "big.bin"), args.mib)
        web_port, _ = start_nginx(procs, work, www)

        build = os.path.abspath(args.build)
        node_lib = None
        if args.node_libssh == "large-reads":
            node_lib = subprocess.run(["bash", os.path.join(ROOT, "bench/node_libssh.sh"),
                                       os.path.join(build, "node-libssh")],
                                      check=True, capture_output=True, text=True, timeout=900).stdout.strip()
        cloud = Cloud(procs, work, build, 1, node_lib)
        status_port = free_port()
        client = OurClient(procs, work, build, cloud, (f"--status-address=127.0.0.1:{status_port}",))
        wait_until(lambda: accepts(status_port), 30, "the status endpoint")

        download(client.port, web_port, "big.bin")  # warm-up
        for round_ in range(args.rounds * 2):
            scraped = round_ % 2 == 1
            scraper = Scraper(status_port, args.interval_ms / 1000) if scraped else None
            speed, _ = download(client.port, web_port, "big.bin")
            if scraper:
                scraper.stop()
                scrape_times += scraper.times
                scrape_failures += scraper.failures
            speeds["scraped" if scraped else "quiet"].append(speed)
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)

    quiet, scraped = statistics.median(speeds["quiet"]), statistics.median(speeds["scraped"])
    print(f"\nfull-path download of {args.mib} MiB through one node (libssh: {args.node_libssh}), "
          f"{args.rounds} rounds each, alternating\n")
    print("| endpoint                         | median MB/s | min MB/s | max MB/s |")
    print("|----------------------------------|-------------|----------|----------|")
    for label, key in (("quiet", "quiet"), (f"scraped every {args.interval_ms} ms", "scraped")):
        values = speeds[key]
        print(f"| {label:32} | {statistics.median(values):11.1f} | {min(values):8.1f} | {max(values):8.1f} |")
    print(f"\nscraped / quiet: {scraped / quiet:.3f}")
    if scrape_times:
        ms = sorted(t * 1000 for t in scrape_times)
        print(f"scrapes: {len(ms)}, failed {scrape_failures}, answer time median {statistics.median(ms):.2f} ms,"
              f" p99 {ms[int(len(ms) * 0.99) - 1]:.2f} ms, max {ms[-1]:.2f} ms")


if __name__ == "__main__":
    main()
