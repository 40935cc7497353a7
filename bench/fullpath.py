#!/usr/bin/env python3
"""The full path of a device request, this client against a stack of stock tools.

Both stacks serve the same dev cloud node, one after the other, on 127.0.0.1:

  device (curl) -> node's forwarded port -> SSH inside TLS -> client side -> nginx

  vantrel-connect:  the client (TLS tunnel, reverse SSH, bridging proxy) in one process
  stock stack:      stunnel (client mode, client certificate) -> ssh -N -R -> tinyproxy

Workloads: one large download, many small GETs at a given concurrency, the
large download again with a round-trip time added between the client side and
the node (a delaying CONNECT relay, used as the outgoing proxy of both stacks:
this kernel has no netem), CPU seconds and peak RSS of the client side, and
the time from `start -f` to the success file with 4 channels.

The node runs on libssh built with 64 KiB socket reads (bench/node_libssh.sh):
the stock library reads 4 KiB at a time and makes the node the bottleneck of
both stacks. Download and small GETs run in rounds that alternate which stack
goes first; the table shows medians.

Usage: python3 bench/fullpath.py [--build build/bench] [--mib 1024] [--requests 2000]
       [--concurrency 50] [--rtt-ms 50] [--rtt-mib 1024] [--starts 7] [--rounds 3]
       [--node-libssh large-reads|system]
Needs: the built vantrel-connect and vantrel-devcloud, nginx, tinyproxy,
stunnel4, openssh-client, curl, openssl (scripts/install-deps.sh).
Every wait is bounded; every process started here is stopped at the end.
"""

import argparse
import asyncio
import base64
import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from benchlib import Cloud, OurClient, Processes, accepts, free_port, start_nginx, wait_until, write_file

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLK_TCK = os.sysconf("SC_CLK_TCK")
GIB = 1 << 30


def family(pid):
    """The process and its descendants."""
    children = {}
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            fields = open(stat).read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(stat.split("/")[2]))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        for p in family(pid):
            try:
                fields = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
            except OSError:
                pass
    return total / CLK_TCK


def peak_rss_mib(pids):
    total = 0
    for pid in pids:
        for p in family(pid):
            try:
                for line in open(f"/proc/{p}/status"):
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1])
            except OSError:
                pass
    return total / 1024


# --- the delaying relay: an HTTP proxy that holds every byte for half the
# round-trip time in each direction of a CONNECT tunnel; plain requests (the
# client's REST calls) go through at once.

class DelayRelay:
    def __init__(self, one_way_seconds):
        self.delay = one_way_seconds
        self.port = free_port()
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.ready.wait(10)

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(
            asyncio.start_server(self._serve, "127.0.0.1", self.port))
        self.ready.set()
        self.loop.run_forever()

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)

    async def _pump(self, reader, writer, delay):
        queue = asyncio.Queue()

        async def deliver():
            while True:
                due, data = await queue.get()
                if data is None:
                    break
                pause = due - self.loop.time()
                if pause > 0:
                    await asyncio.sleep(pause)
                writer.write(data)
                await writer.drain()
            try:
                writer.write_eof()
            except OSError:
                pass

        sender = asyncio.ensure_future(deliver())
        try:
            while True:
                data = await reader.read(1 << 16)
                if not data:
                    break
                queue.put_nowait((self.loop.time() + delay, data))
        except OSError:
            pass
        queue.put_nowait((0, None))
        try:
            await sender
        except OSError:
            pass

    async def _serve(self, reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            method, target, version = head.split(b"\r\n", 1)[0].decode().split(" ")
            if method == "CONNECT":
                host, port = target.rsplit(":", 1)
                up_reader, up_writer = await asyncio.open_connection(host, int(port))
                writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                await writer.drain()
                await asyncio.gather(self._pump(reader, up_writer, self.delay),
                                     self._pump(up_reader, writer, self.delay))
                return
            match = re.match(r"http://([^/]+)(/.*)?$", target)
            host, _, port = match.group(1).partition(":")
            up_reader, up_writer = await asyncio.open_connection(host, int(port or 80))
            rest = head.split(b"\r\n", 1)[1]
            rest = re.sub(rb"(?im)^(proxy-)?connection:.*\r\n", b"", rest)
            up_writer.write(f"{method} {match.group(2) or '/'} {version}\r\nConnection: close\r\n".encode() + rest)
            await asyncio.gather(self._pump(reader, up_writer, 0), self._pump(up_reader, writer, 0))
        except (OSError, ValueError, AttributeError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()


# --- the two stacks

class StockStack:
    name = "stunnel+ssh+tinyproxy"

    def __init__(self, procs, work, cloud, relay_port=None):
        d = tempfile.mkdtemp(dir=work, prefix="stock-")
        request = urllib.request.Request(cloud.url + "/client/session/start", data=b"", method="POST",
                                         headers={"X-Offline-Token": "bench-token", "X-Cloud-Url": "localhost"})
        session = json.load(urllib.request.urlopen(request, timeout=10))
        tunnel = session["Tunnels"][0]
        channel = tunnel["Channels"][0]
        user = session["TunnelId"].replace("-", "")
        key, keystore, ca, client_pem = (os.path.join(d, n) for n in ("id", "client.p12", "ca.pem", "client.pem"))
        with open(key, "wb") as f:
            f.write(base64.b64decode(tunnel["SshKey"]))
        os.chmod(key, 0o600)
        open(keystore, "wb").write(base64.b64decode(tunnel["KeyCert"]))
        open(ca, "wb").write(base64.b64decode(tunnel["RootCa"]))
        subprocess.run(["openssl", "pkcs12", "-in", keystore, "-nodes", "-passin", "pass:", "-out", client_pem],
                       check=True, capture_output=True, timeout=30)

        proxy_port, tls_port = free_port(), free_port()
        open(os.path.join(d, "tinyproxy.conf"), "w").write(
            f"Port {proxy_port}\nListen 127.0.0.1\nTimeout 600\nMaxClients 1000\nLogLevel Critical\n"
            "DisableViaHeader Yes\n")
        node = channel["TargetAddress"]
        tls = ["client = yes", "foreground = yes", "pid =", "debug = 0",
               f"output = {d}/stunnel.log", "[node]", f"accept = 127.0.0.1:{tls_port}",
               f"cert = {client_pem}", f"CAfile = {ca}", "verifyChain = yes", "sslVersionMin = TLSv1.2"]
        if relay_port:
            tls += [f"connect = 127.0.0.1:{relay_port}", "protocol = connect", f"protocolHost = {node}"]
        else:
            tls += [f"connect = {node}"]
        open(os.path.join(d, "stunnel.conf"), "w").write("\n".join(tls) + "\n")

        self.tinyproxy = procs.start(["tinyproxy", "-d", "-c", os.path.join(d, "tinyproxy.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.stunnel = procs.start(["stunnel", os.path.join(d, "stunnel.conf")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: accepts(proxy_port) and accepts(tls_port), 30, "tinyproxy and stunnel")
        self.port = int(channel["RemoteTunnelPort"])
        self.ssh = procs.start(["ssh", "-N", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                "-o", "UserKnownHostsFile=/dev/null", "-o", "ExitOnForwardFailure=yes",
                                "-o", "ServerAliveInterval=20", "-i", key, "-p", str(tls_port),
                                "-R", f"127.0.0.1:{self.port}:127.0.0.1:{proxy_port}", f"{user}@127.0.0.1"],
                               stdout=subprocess.DEVNULL, stderr=open(os.path.join(d, "ssh.err"), "w"))
        wait_until(lambda: accepts(self.port), 30, "the ssh forward")
        self.pids = [self.tinyproxy.pid, self.stunnel.pid, self.ssh.pid]


# --- workloads

def download(port, web_port, name):
    """One download through the node's port: (MB/s, bytes)."""
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "--max-time", "600", "-x", f"http://127.0.0.1:{port}",
                          "-w", "%{speed_download} %{size_download} %{http_code}",
                          f"http://127.0.0.1:{web_port}/{name}"],
                         capture_output=True, text=True, timeout=660)
    speed, size, code = out.stdout.split()
    if out.returncode != 0 or code != "200":
        raise RuntimeError(f"download failed: {out.stderr.strip()} (status {code})")
    return float(speed) / 1e6, int(size)


def small_gets(port, web_port, requests, concurrency, work):
    """requests GETs at the concurrency through the node's port: (req/s, failed, done)."""
    config = os.path.join(work, "small.curl")
    with open(config, "w") as f:
        for _ in range(requests):
            f.write(f'url = "http://127.0.0.1:{web_port}/small.txt"\noutput = "/dev/null"\n')
    started = time.monotonic()
    out = subprocess.run(["curl", "-s", "--parallel", "--parallel-max", str(concurrency), "--max-time", "30",
                          "-x", f"http://127.0.0.1:{port}", "-w", "%{http_code}\n", "-K", config],
                         capture_output=True, text=True, timeout=600)
    seconds = time.monotonic() - started
    codes = out.stdout.split()
    failed = requests - codes.count("200")
    return requests / seconds, failed, requests


def start_times(procs, work, build, starts):
    cloud = Cloud(procs, work, build, 4)
    times = []
    for _ in range(starts):
        client = OurClient(procs, work, build, cloud)
        times.append(client.ready_after)
        procs.stop(client.process)
    return times


def measure(stacks, web_port, args, work):
    """Download and small GETs per stack, in rounds that alternate the order;
    the median of each figure."""
    runs = {stack.name: [] for stack in stacks}
    for round_ in range(args.rounds):
        for stack in (stacks if round_ % 2 == 0 else stacks[::-1]):
            cpu0 = cpu_seconds(stack.pids)
            speed, size = download(stack.port, web_port, "big.bin")
            cpu_per_gib = (cpu_seconds(stack.pids) - cpu0) * GIB / size
            rate, failed, total = small_gets(stack.port, web_port, args.requests, args.concurrency, work)
            runs[stack.name].append({"MB/s": speed, "CPU s/GiB": cpu_per_gib, "req/s": rate, "failed": failed})
    results = {}
    for stack in stacks:
        done = runs[stack.name]
        results[stack.name] = {key: statistics.median(run[key] for run in done)
                               for key in ("MB/s", "CPU s/GiB", "req/s")}
        results[stack.name]["failed"] = sum(run["failed"] for run in done)
        results[stack.name]["RSS MiB"] = peak_rss_mib(stack.pids)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build/bench"))
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--concurrency", type=int, default=50)
    parser.add_argument("--rtt-ms", type=int, default=50)
    parser.add_argument("--rtt-mib", type=int, default=1024)
    parser.add_argument("--starts", type=int, default=7)
    parser.add_argument("--rounds", type=int, default=3,
                        help="download and small-GET rounds per stack, alternating which goes first; medians shown")
    parser.add_argument("--node-libssh", choices=("large-reads", "system"), default="large-reads",
                        help="the node's libssh: built with 64 KiB socket reads (bench/node_libssh.sh), "
                             "or the system's, which reads 4 KiB at a time")
    args = parser.parse_args()
    for tool in ("nginx", "tinyproxy", "stunnel", "ssh", "curl", "openssl"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit(f"fullpath: {tool} is missing; run scripts/install-deps.sh")

    procs = Processes()
    work = tempfile.mkdtemp(prefix="vantrel-fullpath-")
    os.chmod(work, 0o755)  # nginx's workers may run as another user
    relay = None
    try:
        # The web server on the user's side.
        www = os.path.join(work, "www")
        os.makedirs(www)
        write_file(os.path.join(www, "big.bin"), args.mib)
        write_file(os.path.join(www, "rtt.bin"), args.rtt_mib)
        open(os.path.join(www, "small.txt"), "w").write("x" * 512)
        web_port, _ = start_nginx(procs, work, www)

        build = os.path.abspath(args.build)
        node_lib = None
        if args.node_libssh == "large-reads":
            node_lib = subprocess.run(["bash", os.path.join(ROOT, "bench/node_libssh.sh"),
                                       os.path.join(build, "node-libssh")],
                                      check=True, capture_output=True, text=True, timeout=900).stdout.strip()
        cloud = Cloud(procs, work, build, 1, node_lib)
        stacks = [OurClient(procs, work, build, cloud), StockStack(procs, work, cloud)]
        results = measure(stacks, web_port, args, work)
        for stack in stacks:
            for pid in stack.pids:
                for p in procs.started:
                    if p.pid == pid:
                        procs.stop(p)

        # The same download with a round-trip time between client side and node.
        relay = DelayRelay(args.rtt_ms / 2000)
        for make in (lambda: OurClient(procs, work, build, cloud,
                                       ("--outgoingproxyip", "127.0.0.1", "--outgoingproxyport", str(relay.port))),
                     lambda: StockStack(procs, work, cloud, relay.port)):
            stack = make()
            results[stack.name][f"MB/s @{args.rtt_ms}ms"] = download(stack.port, web_port, "rtt.bin")[0]
            for pid in stack.pids:
                for p in procs.started:
                    if p.pid == pid:
                        procs.stop(p)

        times = start_times(procs, work, build, args.starts)
    finally:
        if relay:
            relay.stop()
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)

    ours, stock = results["vantrel-connect"], results["stunnel+ssh+tinyproxy"]
    rows = [("download MB/s", "MB/s", True), (f"download MB/s, RTT {args.rtt_ms} ms", f"MB/s @{args.rtt_ms}ms", True),
            (f"small GETs req/s (c={args.concurrency})", "req/s", True), ("failed requests", "failed", None),
            ("client-side CPU s per GiB", "CPU s/GiB", False), ("client-side peak RSS MiB", "RSS MiB", False)]
    print(f"\nfull path, {args.mib} MiB download, {args.requests} GETs, median of {args.rounds} rounds,"
          f" same dev cloud node"
          f" (libssh: {args.node_libssh}), 127.0.0.1\n")
    print(f"| {'workload':34} | {'vantrel-connect':>15} | {'stunnel+ssh+tinyproxy':>21} | {'ratio':>6} |")
    print(f"|{'-' * 36}|{'-' * 17}|{'-' * 23}|{'-' * 8}|")
    for label, key, higher_better in rows:
        a, b = ours[key], stock[key]
        ratio = "" if higher_better is None or b == 0 else f"{a / b:.2f}x"
        print(f"| {label:34} | {a:15.2f} | {b:21.2f} | {ratio:>6} |")
    print(f"\nstart -f to success file, 4 channels, {len(times)} runs: median {statistics.median(times) * 1000:.0f} ms,"
          f" min {min(times) * 1000:.0f} ms, max {max(times) * 1000:.0f} ms")
    print("ratio: vantrel-connect / stock stack (throughput: higher is better; CPU and RSS: lower is better)")


if __name__ == "__main__":
    main()
