#!/usr/bin/env python3
"""The full path of a device request, this client against a stack of stock tools.

Both stacks serve the same node, on 127.0.0.1, and run against two kinds of it:

  device (curl) -> node's forwarded port -> SSH inside TLS -> client side -> web server

  vantrel-connect:  the client (TLS tunnel, reverse SSH, bridging proxy) in one process
  stock stack:      stunnel (client mode, client certificate) -> ssh -N -R -> tinyproxy

  dev node:         the dev cloud's own node (libssh), built with 64 KiB socket
                    reads (bench/node_libssh.sh): the stock library reads 4 KiB
                    at a time and makes the node the bottleneck of both stacks
  OpenSSH node:     sshd behind stunnel in server mode requiring a client
                    certificate of the dev cloud's CA (bench/openssh_node.py)

Rows, per node and stack: a large download (median of rounds that alternate
which stack goes first), the client side's CPU seconds per GiB and peak RSS,
small GETs at a concurrency (req/s, failures, p50/p99 latency), the CPU of
both workloads on the client side and along the whole path (with the node,
the web server and curl, which share this machine's cores), the download
and an upload (device -> web server on the user's side) with a round-trip time
added between client side and node (a delaying CONNECT relay, used as the
outgoing proxy of both stacks: this kernel has no netem), many concurrent
downloads over a session of 4 channels (aggregate rate and the slowest
channel's share of the bytes), and this client's time from `start -f` to the
success file with 4 channels.

Usage: python3 bench/fullpath.py [--build build/default] [--mib 1024] [--rounds 5]
       [--requests 2000] [--concurrency 50] [--rtt-ms 50] [--rtt-mib 1024]
       [--downloads 100] [--channels 4] [--concurrent-seconds 10] [--starts 7]
       [--nodes dev,openssh] [--node-libssh large-reads|system]
  quick: --mib 64 --rtt-mib 32 --requests 200 --rounds 1 --concurrent-seconds 3 --starts 2
Needs: the built vantrel-connect and vantrel-devcloud, nginx, tinyproxy,
stunnel4, openssh-client, curl, openssl (scripts/install-deps.sh), and for
the OpenSSH node openssh-server and libnss-wrapper (scripts/install-deps.sh bench).
Every wait is bounded; every process started here is stopped at the end, on
an error, Ctrl-C or SIGTERM too.
"""

import argparse
import asyncio
import base64
import json
import os
import re
import resource
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from benchlib import (Cloud, OurClient, Processes, accepts, cpu_seconds, family, free_port, percentile, start_nginx,
                      wait_until, write_file)
from openssh_node import OpenSshNode, nss_wrapper_available, sshd_program
import latency

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GIB = 1 << 30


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
        async def close():
            self.server.close()
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for task in tasks:
                task.cancel()
            if tasks:
                await asyncio.wait(tasks, timeout=2)
        try:
            asyncio.run_coroutine_threadsafe(close(), self.loop).result(5)
        except Exception:
            pass  # stopped all the same below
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
        # Read its outcome even when this pump is cancelled before awaiting it.
        sender.add_done_callback(lambda task: task.cancelled() or task.exception())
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
        except (OSError, ValueError, AttributeError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                asyncio.CancelledError):
            pass  # cancelled: the relay stops
        finally:
            writer.close()


# --- the nodes

class DevNode:
    kind = "dev node"

    def __init__(self, procs, work, build, channels, node_lib):
        self.cloud = Cloud(procs, work, build, channels, node_lib)
        self.processes = [self.cloud.process]


# --- the two stacks

class StockStack:
    name = "stunnel+ssh+tinyproxy"

    def __init__(self, procs, work, cloud, relay_port=None, clients=1000):
        d = tempfile.mkdtemp(dir=work, prefix="stock-")
        request = urllib.request.Request(cloud.url + "/client/session/start", data=b"", method="POST",
                                         headers={"X-Offline-Token": "bench-token", "X-Cloud-Url": "localhost"})
        session = json.load(urllib.request.urlopen(request, timeout=10))
        tunnel = session["Tunnels"][0]
        channels = tunnel["Channels"]
        user = session["TunnelId"].replace("-", "")
        key, keystore, ca, client_pem = (os.path.join(d, n) for n in ("id", "client.p12", "ca.pem", "client.pem"))
        with open(key, "wb") as f:
            f.write(base64.b64decode(tunnel["SshKey"]))
        os.chmod(key, 0o600)
        open(keystore, "wb").write(base64.b64decode(tunnel["KeyCert"]))
        open(ca, "wb").write(base64.b64decode(tunnel["RootCa"]))
        subprocess.run(["openssl", "pkcs12", "-in", keystore, "-nodes", "-passin", "pass:", "-out", client_pem],
                       check=True, capture_output=True, timeout=30)

        # One tinyproxy; per channel a stunnel service and an ssh -R.
        proxy_port = free_port()
        tls_ports = [free_port() for _ in channels]
        open(os.path.join(d, "tinyproxy.conf"), "w").write(
            f"Port {proxy_port}\nListen 127.0.0.1\nTimeout 600\nMaxClients {clients}\nLogLevel Critical\n"
            "DisableViaHeader Yes\n")
        tls = ["client = yes", "foreground = yes", "pid =", "debug = 0", f"output = {d}/stunnel.log"]
        for i, (channel, tls_port) in enumerate(zip(channels, tls_ports)):
            node = channel["TargetAddress"]
            tls += [f"[channel{i}]", f"accept = 127.0.0.1:{tls_port}", f"cert = {client_pem}", f"CAfile = {ca}",
                    "verifyChain = yes", "sslVersionMin = TLSv1.2"]
            if relay_port:
                tls += [f"connect = 127.0.0.1:{relay_port}", "protocol = connect", f"protocolHost = {node}"]
            else:
                tls += [f"connect = {node}"]
        open(os.path.join(d, "stunnel.conf"), "w").write("\n".join(tls) + "\n")

        self.tinyproxy = procs.start(["tinyproxy", "-d", "-c", os.path.join(d, "tinyproxy.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.stunnel = procs.start(["stunnel", os.path.join(d, "stunnel.conf")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: accepts(proxy_port) and all(accepts(p) for p in tls_ports), 30, "tinyproxy and stunnel")
        self.ports = [int(channel["RemoteTunnelPort"]) for channel in channels]
        self.port = self.ports[0]
        self.ssh = []
        for i, (port, tls_port) in enumerate(zip(self.ports, tls_ports)):
            self.ssh.append(procs.start(
                ["ssh", "-N", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                 "-o", "UserKnownHostsFile=/dev/null", "-o", "ExitOnForwardFailure=yes",
                 "-o", "ServerAliveInterval=20", "-i", key, "-p", str(tls_port),
                 "-R", f"127.0.0.1:{port}:127.0.0.1:{proxy_port}", f"{user}@127.0.0.1"],
                stdout=subprocess.DEVNULL, stderr=open(os.path.join(d, f"ssh{i}.err"), "w")))
        for port, ssh in zip(self.ports, self.ssh):
            wait_until(lambda: accepts(port) or ssh.poll() is not None, 30, "the ssh forward")
            if ssh.poll() is not None:
                raise RuntimeError("ssh ended: " + open(os.path.join(d, f"ssh{self.ssh.index(ssh)}.err")).read())
        self.pids = [self.tinyproxy.pid, self.stunnel.pid] + [ssh.pid for ssh in self.ssh]


def stop_stack(procs, stack):
    for pid in stack.pids:
        for p in procs.started:
            if p.pid == pid:
                procs.stop(p)


# --- workloads

def curl_proxy(port):
    return ["curl", "-sS", "-x", f"http://127.0.0.1:{port}"]


def download(port, web_port, name):
    """One download through the node's port: (MB/s, bytes)."""
    out = subprocess.run(curl_proxy(port) + ["-o", "/dev/null", "--max-time", "600",
                                             "-w", "%{speed_download} %{size_download} %{http_code}",
                                             f"http://127.0.0.1:{web_port}/{name}"],
                         capture_output=True, text=True, timeout=660)
    speed, size, code = out.stdout.split()
    if out.returncode != 0 or code != "200":
        raise RuntimeError(f"download failed: {out.stderr.strip()} (status {code})")
    return float(speed) / 1e6, int(size)


def upload(port, sink_port, path):
    """One upload of the file through the node's port to the sink: MB/s."""
    out = subprocess.run(curl_proxy(port) + ["-o", "/dev/null", "--max-time", "600", "-H", "Expect:",
                                             "-T", path, "-w", "%{speed_upload} %{size_upload} %{http_code}",
                                             f"http://127.0.0.1:{sink_port}/upload"],
                         capture_output=True, text=True, timeout=660)
    speed, size, code = out.stdout.split()
    if out.returncode != 0 or code != "200" or int(size) != os.path.getsize(path):
        raise RuntimeError(f"upload failed: {out.stderr.strip()} (status {code}, {size} bytes sent)")
    return float(speed) / 1e6


def small_gets(port, web_port, requests, concurrency, work):
    """requests GETs at the concurrency through the node's port:
    req/s, failures, p50 and p99 latency (ms) of the answered ones."""
    config = os.path.join(work, "small.curl")
    with open(config, "w") as f:
        for _ in range(requests):
            f.write(f'url = "http://127.0.0.1:{web_port}/small.txt"\noutput = "/dev/null"\n')
    started = time.monotonic()
    out = subprocess.run(["curl", "-s", "--parallel", "--parallel-max", str(concurrency), "--max-time", "30",
                          "-x", f"http://127.0.0.1:{port}", "-w", "%{http_code} %{time_total}\n", "-K", config],
                         capture_output=True, text=True, timeout=600)
    seconds = time.monotonic() - started
    latencies = [float(t) * 1000 for code, t in (line.split() for line in out.stdout.splitlines()) if code == "200"]
    return {"req/s": requests / seconds, "failed": requests - len(latencies),
            "p50 ms": percentile(latencies, 0.50), "p99 ms": percentile(latencies, 0.99)}


def concurrent_downloads(ports, web_port, downloads, seconds, work):
    """downloads transfers of the large file at once, spread evenly over the
    ports (one per channel), each cut after the given seconds: aggregate MB/s
    and the smallest channel's share of all bytes."""
    runs = []
    for i, port in enumerate(ports):
        config = os.path.join(work, f"concurrent{i}.curl")
        count = downloads // len(ports) + (1 if i < downloads % len(ports) else 0)
        with open(config, "w") as f:
            for _ in range(count):
                f.write(f'url = "http://127.0.0.1:{web_port}/big.bin"\noutput = "/dev/null"\n')
        runs.append(subprocess.Popen(["curl", "-s", "--no-progress-meter", "--parallel", "--parallel-max", str(count),
                                      "--max-time", str(seconds), "-x", f"http://127.0.0.1:{port}",
                                      "-w", "%{size_download}\n", "-K", config],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True))
    started = time.monotonic()
    per_channel = []
    try:
        for run in runs:
            out, _ = run.communicate(timeout=seconds + 60)
            per_channel.append(sum(int(n) for n in out.split()))
    finally:
        for run in runs:
            if run.poll() is None:
                run.kill()
                run.wait(5)
    elapsed = time.monotonic() - started
    total = sum(per_channel)
    return {"conc MB/s": total / elapsed / 1e6, "slowest share %": 100 * min(per_channel) / total if total else 0}


def children_cpu_seconds():
    """CPU time of the child processes waited for so far (the curls)."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def measure(stacks, web_port, args, work, shared_pids):
    """Download and small GETs per stack, in rounds that alternate the order;
    the median of each figure, failures summed over the rounds. The whole
    path's CPU adds what the parties both stacks share spent meanwhile (the
    node, the web server, curl): on a machine whose cores they all share, it
    is what bounds the rate."""
    runs = {stack.name: [] for stack in stacks}
    for round_ in range(args.rounds):
        for stack in (stacks if round_ % 2 == 0 else stacks[::-1]):
            used = lambda: (cpu_seconds(stack.pids), cpu_seconds(shared_pids) + children_cpu_seconds())
            client0, shared0 = used()
            speed, size = download(stack.port, web_port, "big.bin")
            client1, shared1 = used()
            gets = small_gets(stack.port, web_port, args.requests, args.concurrency, work)
            client2, shared2 = used()
            runs[stack.name].append({
                "MB/s": speed, **gets,
                "CPU s/GiB": (client1 - client0) * GIB / size,
                "path CPU s/GiB": (client1 - client0 + shared1 - shared0) * GIB / size,
                "CPU ms/GET": (client2 - client1) * 1000 / args.requests,
                "path CPU ms/GET": (client2 - client1 + shared2 - shared1) * 1000 / args.requests})
    results = {}
    for stack in stacks:
        done = runs[stack.name]
        results[stack.name] = {key: statistics.median(run[key] for run in done)
                               for key in ("MB/s", "CPU s/GiB", "path CPU s/GiB", "req/s", "p50 ms", "p99 ms",
                                           "CPU ms/GET", "path CPU ms/GET")}
        results[stack.name]["failed"] = sum(run["failed"] for run in done)
        results[stack.name]["RSS MiB"] = peak_rss_mib(stack.pids)
    return results


def bench_node(make_node, procs, work, build, program, web_port, sink_port, args):
    """Every workload against one kind of node: the figures per stack name,
    and this client's start times."""
    ours_of = lambda cloud, extra=(): OurClient(procs, work, build, cloud, extra, program=program)

    node = make_node(1)
    stacks = [ours_of(node.cloud), StockStack(procs, work, node.cloud)]
    web_server = [p.pid for p in procs.started if p.args[0] == "nginx"]
    results = measure(stacks, web_port, args, work, [p.pid for p in node.processes] + web_server)
    for stack in stacks:
        stop_stack(procs, stack)

    # The download and an upload with a round-trip time between client side and node.
    relay = DelayRelay(args.rtt_ms / 2000)
    try:
        for make in (lambda: ours_of(node.cloud, ("--outgoingproxyip", "127.0.0.1",
                                                  "--outgoingproxyport", str(relay.port))),
                     lambda: StockStack(procs, work, node.cloud, relay.port)):
            stack = make()
            results[stack.name]["rtt MB/s"] = download(stack.port, web_port, "rtt.bin")[0]
            results[stack.name]["rtt up MB/s"] = upload(stack.port, sink_port, os.path.join(work, "www", "rtt.bin"))
            stop_stack(procs, stack)
    finally:
        relay.stop()
    for p in node.processes:
        procs.stop(p)

    # Many downloads at once over a session of several channels, then start-up.
    node = make_node(args.channels)
    for make in (lambda: ours_of(node.cloud), lambda: StockStack(procs, work, node.cloud)):
        stack = make()
        if len(stack.ports) != args.channels:
            raise RuntimeError(f"{stack.name} forwards {len(stack.ports)} ports, not {args.channels}")
        results[stack.name].update(concurrent_downloads(stack.ports, web_port, args.downloads,
                                                        args.concurrent_seconds, work))
        stop_stack(procs, stack)
    times = []
    for _ in range(args.starts):
        client = ours_of(node.cloud)
        times.append(client.ready_after)
        procs.stop(client.process)
    for p in node.processes:
        procs.stop(p)
    return results, times


def latency_node(make_node, procs, work, build, program, web_port, echo_port, args):
    """The latency and scale rows against one kind of node, in rounds that
    rotate which stack goes first: per stack name the figures of each round,
    and the direct path's."""
    node = make_node(1)
    # tinyproxy serves one client per thread up to its cap: room for every held tunnel.
    stacks = [OurClient(procs, work, build, node.cloud, program=program),
              StockStack(procs, work, node.cloud, clients=max(args.scale + args.idle + [args.held]) + 1000)]
    if args.wine:
        stacks.append(latency.WineClient(procs, work, build, node.cloud, args.wine, args.wine_prefix))
    runs = {stack.name: [] for stack in stacks}
    direct = []
    log = lambda text: print(text, file=sys.stderr, flush=True)
    for round_ in range(args.latency_rounds):
        direct.append(latency.direct_first_bytes(web_port, args))
        shift = round_ % len(stacks)
        for stack in stacks[shift:] + stacks[:shift]:
            runs[stack.name].append(latency.measure_stack(stack, web_port, echo_port, args, log, round_ == 0))
    for stack in stacks:
        stop_stack(procs, stack)
    for p in node.processes:
        procs.stop(p)
    return runs, direct


def spread(values, digits):
    """The median, and the range over the rounds when there are several."""
    numbers = [v for v in values if isinstance(v, (int, float))]
    if not numbers:
        return values[0] if values else ""
    cell = f"{statistics.median(numbers):.{digits}f}"
    if len(numbers) > 1:
        cell += f" ({min(numbers):.{digits}f}–{max(numbers):.{digits}f})"
    return cell


def print_latency_table(figures, args):
    first = f"new connection, one GET at {args.first_rate}/s: first byte"
    rows = [(f"{first} p50 ms", "first p50", 2), (f"{first} p99 ms", "first p99", 2),
            ("  failed", "first failed", 0)]
    rows.append(("tunnel rows", "tunnels", 0))
    for count in args.idle:
        rows.append((f"busy round trip p50 ms, {count} idle tunnels", f"rtt {count}", 3))
        if count:
            rows.append(("  over alone", f"rtt {count} ratio", 2))
    top = max(args.idle)
    rows += [(f"  client CPU us per round trip, {top} idle", f"rtt {top} cpu us", 0),
             (f"idle, {top} tunnels: client CPU % of a core", "idle cpu %", 2),
             (f"idle, {top} tunnels: client wake-ups per s", "idle wakeups/s", 1)]
    for rate in args.small_rates:
        label = f"small GETs at {rate}/s, {args.held} held"
        rows += [(f"{label}: p50 ms", f"small {rate} p50", 2), ("  p99 ms", f"small {rate} p99", 2),
                 ("  p99.9 ms", f"small {rate} p99.9", 2), ("  failed", f"small {rate} failed", 0),
                 ("  client CPU ms per GET", f"small {rate} cpu ms", 3)]
    for count in args.scale:
        rows += [(f"{count} at once: client KiB per connection (first round)", f"scale {count} KiB", 1),
                 (f"  echo p50 ms, all {count} at once", f"scale {count} echo p50", 0),
                 ("  failed", f"scale {count} failed", 0), (f"{count} at once", f"scale {count}", 0)]
    columns = [(kind, name) for kind in figures for name in figures[kind][0]]
    for kind, name in columns:
        for run in figures[kind][0][name]:
            for count in args.idle:
                if count and f"rtt {count}" in run and run.get("rtt 0"):
                    run[f"rtt {count} ratio"] = run[f"rtt {count}"] / run["rtt 0"]
    print("| latency and scale |" + "".join(f" {kind}: {name} |" for kind, name in columns))
    print("|---|" + "---:|" * len(columns))
    for label, key, digits in rows:
        cells = [spread([run[key] for run in figures[kind][0][name] if key in run], digits)
                 for kind, name in columns]
        if any(cells):
            print(f"| {label} | " + " | ".join(cells) + " |")
    for kind in figures:
        direct = figures[kind][1]
        print(f"\n{kind}: direct to the web server, one GET per new connection at {args.first_rate}/s: first byte"
              f" p50 {spread([d['first p50'] for d in direct], 2)} ms,"
              f" p99 {spread([d['first p99'] for d in direct], 2)} ms")
    print(f"\ncells: median of {args.latency_rounds} rounds that rotate which stack goes first, (min–max) over them")


def print_table(figures, args):
    kinds = list(figures)
    ours, stock = OurClient.name, StockStack.name
    # label, key, digits, True: higher is better / False: lower / None: no ratio
    rows = [("download MB/s", "MB/s", 1, True),
            ("client-side CPU s per GiB", "CPU s/GiB", 2, False),
            ("  whole path CPU s per GiB", "path CPU s/GiB", 2, False),
            ("client-side peak RSS MiB", "RSS MiB", 1, False),
            (f"small GETs req/s (c={args.concurrency})", "req/s", 0, True),
            ("small GETs failed", "failed", 0, None),
            ("small GETs p50 ms", "p50 ms", 1, False),
            ("small GETs p99 ms", "p99 ms", 1, False),
            ("client-side CPU ms per GET", "CPU ms/GET", 3, False),
            ("  whole path CPU ms per GET", "path CPU ms/GET", 3, False),
            (f"download MB/s, RTT {args.rtt_ms} ms", "rtt MB/s", 1, True),
            (f"upload MB/s, RTT {args.rtt_ms} ms", "rtt up MB/s", 1, True),
            (f"{args.downloads} downloads / {args.channels} channels MB/s", "conc MB/s", 1, True),
            ("  slowest channel's share of bytes %", "slowest share %", 1, True)]
    header = "| workload |" + "".join(f" {k}: ours | {k}: stock | ratio |" for k in kinds)
    print(header)
    print("|---|" + "---:|---:|---:|" * len(kinds))
    for label, key, digits, higher in rows:
        cells = []
        for kind in kinds:
            a, b = figures[kind][0][ours][key], figures[kind][0][stock][key]
            ratio = "" if higher is None or not b else f"{a / b:.2f}x"
            cells += [f"{a:.{digits}f}", f"{b:.{digits}f}", ratio]
        print(f"| {label} | " + " | ".join(cells) + " |")
    for kind in kinds:
        times = figures[kind][1]
        if times:
            print(f"\n{kind}: start -f to success file, {args.channels} channels, {len(times)} runs:"
                  f" median {statistics.median(times) * 1000:.0f} ms, min {min(times) * 1000:.0f} ms,"
                  f" max {max(times) * 1000:.0f} ms")
    print(f"\nours: vantrel-connect; stock: {stock}; ratio: ours / stock (throughput, req/s and share:"
          " higher is better; CPU, RSS and latency: lower is better)")


def interrupted(signum, frame):
    raise KeyboardInterrupt()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--build", default=os.path.join(ROOT, "build/default"))
    parser.add_argument("--client", help="the vantrel-connect to measure (default: the build's), e.g. an earlier one")
    parser.add_argument("--mib", type=int, default=1024, help="size of the large download")
    parser.add_argument("--rounds", type=int, default=5,
                        help="download and small-GET rounds per stack, alternating which goes first; medians shown")
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--concurrency", type=int, default=50)
    parser.add_argument("--rtt-ms", type=int, default=50)
    parser.add_argument("--rtt-mib", type=int, default=1024, help="size of the download and upload with RTT")
    parser.add_argument("--downloads", type=int, default=100, help="concurrent downloads over the channels")
    parser.add_argument("--channels", type=int, default=4)
    parser.add_argument("--concurrent-seconds", type=int, default=10,
                        help="the concurrent downloads are cut after this long")
    parser.add_argument("--starts", type=int, default=7, help="timed starts of this client per node")
    parser.add_argument("--nodes", default="dev,openssh", help="node kinds, comma-separated: dev, openssh")
    parser.add_argument("--node-libssh", choices=("large-reads", "system"), default="large-reads",
                        help="the dev node's libssh: built with 64 KiB socket reads (bench/node_libssh.sh), "
                             "or the system's, which reads 4 KiB at a time")
    parser.add_argument("--rows", choices=("all", "throughput", "latency"), default="all",
                        help="the throughput table, the latency and scale table, or both")
    parser.add_argument("--latency-rounds", type=int, default=3,
                        help="rounds of the latency rows, rotating which stack goes first")
    parser.add_argument("--first-rate", type=int, default=200, help="new connections per second, first-byte row")
    parser.add_argument("--first-requests", type=int, default=2000)
    parser.add_argument("--idle", default="0,1000,2000", help="idle tunnel counts beside the busy one, rising")
    parser.add_argument("--pings", type=int, default=2000, help="round trips per count (at most 10 s of them)")
    parser.add_argument("--idle-seconds", type=float, default=10)
    parser.add_argument("--held", type=int, default=1000, help="tunnels held during the small GETs")
    parser.add_argument("--small-rates", default="200,1000", help="small GETs per second, comma-separated")
    parser.add_argument("--small-requests", type=int, default=2000, help="small GETs per rate")
    parser.add_argument("--scale", default="5000,20000", help="connections held at once, comma-separated")
    parser.add_argument("--wine", nargs="?", const=os.path.join(ROOT, "build/windows/src/client/vantrel-connect.exe"),
                        help="also the latency rows of the Windows build under wine (default exe: %(const)s)")
    args = parser.parse_args()
    args.idle = [int(n) for n in args.idle.split(",")]
    args.small_rates = [int(n) for n in args.small_rates.split(",")]
    args.scale = [int(n) for n in args.scale.split(",") if n]
    if args.wine:
        args.wine = os.path.abspath(args.wine)
        if not os.path.exists(args.wine) or not shutil.which("wine"):
            sys.exit(f"fullpath: {args.wine} or wine is missing; run scripts/build-windows.sh")
    kinds = args.nodes.split(",")
    if not kinds or any(k not in ("dev", "openssh") for k in kinds):
        sys.exit("fullpath: --nodes takes dev, openssh or both")
    for tool in ("nginx", "tinyproxy", "stunnel", "ssh", "ssh-keygen", "curl", "openssl"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit(f"fullpath: {tool} is missing; run scripts/install-deps.sh")
    if "openssh" in kinds and (not sshd_program() or not nss_wrapper_available()):
        sys.exit("fullpath: sshd or nss_wrapper is missing; run scripts/install-deps.sh bench")
    command = " ".join(shlex.quote(a) for a in ["python3", *sys.argv])

    # Held tunnels take descriptors in every party; they inherit this.
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    # SIGTERM ends the run like Ctrl-C does: through the cleanup below.
    signal.signal(signal.SIGTERM, interrupted)
    procs = Processes()
    work = tempfile.mkdtemp(prefix="vantrel-fullpath-")
    os.chmod(work, 0o755)  # nginx's workers may run as another user
    figures, latencies = {}, {}
    try:
        # The web server on the user's side and the sink of uploads.
        www = os.path.join(work, "www")
        os.makedirs(www)
        if args.rows != "latency":
            write_file(os.path.join(www, "big.bin"), args.mib)
            write_file(os.path.join(www, "rtt.bin"), args.rtt_mib)
        open(os.path.join(www, "small.txt"), "w").write("x" * 512)
        web_port, _ = start_nginx(procs, work, www)
        sink_port = free_port()
        procs.start([sys.executable, os.path.join(ROOT, "bench/upload_sink.py"), str(sink_port)])
        wait_until(lambda: accepts(sink_port), 30, "the upload sink")
        echo_port = free_port()
        latency.start_echo(procs, echo_port)

        build = os.path.abspath(args.build)
        # A copy of its own: `vantrel-connect stop` elsewhere ends every
        # client of the same program file.
        program = os.path.join(work, "vantrel-connect")
        shutil.copy2(args.client or os.path.join(build, "src/client/vantrel-connect"), program)
        node_lib = None
        if "dev" in kinds and args.node_libssh == "large-reads":
            node_lib = subprocess.run(["bash", os.path.join(ROOT, "bench/node_libssh.sh"),
                                       os.path.join(build, "node-libssh")],
                                      check=True, capture_output=True, text=True, timeout=900).stdout.strip()
        makers = {"dev": lambda channels: DevNode(procs, work, build, channels, node_lib),
                  "openssh": lambda channels: OpenSshNode(procs, work, build, channels)}
        names = {"dev": DevNode.kind, "openssh": OpenSshNode.kind}
        if args.wine:
            args.wine_prefix = latency.wine_prefix(build)
        for kind in kinds:
            print(f"fullpath: {names[kind]} ...", file=sys.stderr, flush=True)
            if args.rows != "latency":
                figures[names[kind]] = bench_node(makers[kind], procs, work, build, program, web_port, sink_port,
                                                  args)
            if args.rows != "throughput":
                latencies[names[kind]] = latency_node(makers[kind], procs, work, build, program, web_port,
                                                      echo_port, args)
    finally:
        # A second Ctrl-C or SIGTERM must not cut the cleanup short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        procs.stop_all()
        if getattr(args, "wine_prefix", None):
            latency.stop_wine(args.wine_prefix)
        shutil.rmtree(work, ignore_errors=True)

    if figures:
        print_throughput(figures, args)
    if latencies:
        print()
        print_latency_table(latencies, args)
    print(f"\ncommand: {command}")


def print_throughput(figures, args):
    print(f"\nfull path, 127.0.0.1: {args.mib} MiB download and {args.requests} GETs, median of {args.rounds}"
          f" rounds; {args.rtt_mib} MiB down and up at RTT {args.rtt_ms} ms; {args.downloads} downloads over"
          f" {args.channels} channels cut at {args.concurrent_seconds} s; dev node libssh: {args.node_libssh}\n")
    print_table(figures, args)


if __name__ == "__main__":
    main()
