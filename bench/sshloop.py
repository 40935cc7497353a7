#!/usr/bin/env python3
"""The SSH loop's cost per round: how this client's work grows with idle tunnels.

One node of stock parts (OpenSSH's sshd behind stunnel, bench/openssh_node.py),
one channel, this client in the foreground, an echo server and nginx on
127.0.0.1:

  device (this script) -> node's forwarded port -> SSH inside TLS -> client -> echo / nginx

Rows: a busy connection's round trip (one CONNECT tunnel to the echo server,
1-byte ping-pongs: p50 and mean, and the CPU this client and the node spent
per round trip) alone and with N idle CONNECT tunnels held
through the same node; the client's CPU (share of a core) and its
voluntary context switches per second while only the idle tunnels are held;
and the spread of concurrent downloads over the one channel (the slowest's
time over the fastest's).

Usage: python3 bench/sshloop.py [--build build/default] [--client PATH]
       [--idle 0,1000,2000] [--pings 2000] [--idle-seconds 10]
       [--downloads 64] [--download-mib 16]
Needs what bench/fullpath.py needs for its OpenSSH node. Every wait is
bounded; every process started here is stopped at the end.
"""

import argparse
import asyncio
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from fullpath import cpu_seconds
from benchlib import OurClient, Processes, accepts, free_port, start_nginx, wait_until, write_file
from openssh_node import OpenSshNode, nss_wrapper_available, sshd_program

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLK_TCK = os.sysconf("SC_CLK_TCK")


def echo_server(port):
    """Runs in a process of its own: echoes every connection."""
    async def serve(reader, writer):
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except ConnectionError:
            pass
        writer.close()

    async def main():
        server = await asyncio.start_server(serve, "127.0.0.1", port, backlog=4096)
        await server.serve_forever()
    asyncio.run(main())


def connect_tunnels(node_port, target_port, count, batch=100):
    """count CONNECT tunnels to 127.0.0.1:target_port through the node's
    port, opened batch at a time; each answered 200."""
    held = []
    request = f"CONNECT 127.0.0.1:{target_port} HTTP/1.1\r\nHost: 127.0.0.1:{target_port}\r\n\r\n".encode()
    while len(held) < count:
        group = [socket.create_connection(("127.0.0.1", node_port), timeout=30)
                 for _ in range(min(batch, count - len(held)))]
        for s in group:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(request)
        for s in group:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(4096)
                if not chunk:
                    raise RuntimeError("a CONNECT tunnel ended before its answer")
                head += chunk
            if b" 200" not in head.split(b"\r\n", 1)[0]:
                raise RuntimeError("CONNECT refused: " + head.split(b"\r\n", 1)[0].decode(errors="replace"))
        held += group
    return held


def round_trips(tunnel, pings):
    """Milliseconds of each 1-byte round trip through an open tunnel."""
    times = []
    for _ in range(pings):
        started = time.perf_counter()
        tunnel.sendall(b"x")
        if tunnel.recv(1) != b"x":
            raise RuntimeError("the echo tunnel ended")
        times.append((time.perf_counter() - started) * 1000)
    return times


def process_usage(pid):
    """(CPU seconds, voluntary context switches) of a process, all its threads."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / CLK_TCK
    switches = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        for line in open(f"/proc/{pid}/task/{task}/status"):
            if line.startswith("voluntary_ctxt_switches"):
                switches += int(line.split()[1])
    return cpu, switches


def download_spread(node_port, web_port, downloads):
    """downloads of the same file at once over the one channel: each one's seconds."""
    args = ["curl", "-s", "--parallel", "--parallel-immediate", "--parallel-max", str(downloads), "--max-time", "300",
            "-x", f"http://127.0.0.1:{node_port}", "-w", "%{http_code} %{time_total}\n"]
    for _ in range(downloads):
        args += [f"http://127.0.0.1:{web_port}/big.bin", "-o", "/dev/null"]
    out = subprocess.run(args, capture_output=True, text=True, timeout=400)
    times = [float(t) for code, t in (line.split() for line in out.stdout.splitlines()) if code == "200"]
    if len(times) != downloads:
        raise RuntimeError(f"{downloads - len(times)} of {downloads} downloads failed")
    return times


def interrupted(signum, frame):
    raise KeyboardInterrupt


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--build", default=os.path.join(ROOT, "build/default"))
    parser.add_argument("--client", help="the vantrel-connect to measure (default: the build's)")
    parser.add_argument("--idle", default="0,1000,2000", help="idle tunnel counts, comma-separated, rising")
    parser.add_argument("--pings", type=int, default=2000)
    parser.add_argument("--idle-seconds", type=float, default=10)
    parser.add_argument("--downloads", type=int, default=64)
    parser.add_argument("--download-mib", type=int, default=16)
    parser.add_argument("--echo", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.echo:
        echo_server(args.echo)
        return
    if not sshd_program() or not nss_wrapper_available():
        sys.exit("sshloop: sshd or nss_wrapper is missing; run scripts/install-deps.sh bench")
    counts = [int(n) for n in args.idle.split(",")]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # inherited by the client and the node

    signal.signal(signal.SIGTERM, interrupted)
    procs = Processes()
    work = tempfile.mkdtemp(prefix="vantrel-sshloop-")
    os.chmod(work, 0o755)
    rows = []
    try:
        www = os.path.join(work, "www")
        os.makedirs(www)
        write_file(os.path.join(www, "big.bin"), args.download_mib)
        web_port, _ = start_nginx(procs, work, www)
        echo_port = free_port()
        procs.start([sys.executable, os.path.abspath(__file__), "--echo", str(echo_port)])
        wait_until(lambda: accepts(echo_port), 30, "the echo server")

        build = os.path.abspath(args.build)
        program = os.path.join(work, "vantrel-connect")  # a copy: `stop` elsewhere ends a shared image
        shutil.copy2(args.client or os.path.join(build, "src/client/vantrel-connect"), program)
        node = OpenSshNode(procs, work, build, 1)
        client = OurClient(procs, work, build, node.cloud, program=program)

        busy = connect_tunnels(client.port, echo_port, 1)[0]
        round_trips(busy, 200)  # warm up
        held = []
        for count in counts:
            held += connect_tunnels(client.port, echo_port, count - len(held))
            time.sleep(1)
            used = lambda: (cpu_seconds([client.process.pid]), cpu_seconds([node.sshd.pid, node.stunnel.pid]))
            client0, node0 = used()
            rtt = round_trips(busy, args.pings)
            client1, node1 = used()
            rows.append((f"busy round trip, {count} idle tunnels: p50 / mean ms",
                         f"{statistics.median(rtt):.3f} / {statistics.fmean(rtt):.3f}"))
            rows.append(("  CPU us per round trip: client / node (sshd, stunnel)",
                         f"{(client1 - client0) * 1e6 / args.pings:.0f} / {(node1 - node0) * 1e6 / args.pings:.0f}"))
        cpu0, sw0 = process_usage(client.process.pid)
        time.sleep(args.idle_seconds)
        cpu1, sw1 = process_usage(client.process.pid)
        rows.append((f"idle, {len(held)} tunnels: CPU % of a core",
                     f"{100 * (cpu1 - cpu0) / args.idle_seconds:.2f}"))
        rows.append((f"idle, {len(held)} tunnels: wake-ups per s", f"{(sw1 - sw0) / args.idle_seconds:.1f}"))
        for s in held + [busy]:
            s.close()
        time.sleep(1)

        times = download_spread(client.port, web_port, args.downloads)
        rows.append((f"{args.downloads} downloads of {args.download_mib} MiB, one channel: fastest / slowest s",
                     f"{min(times):.2f} / {max(times):.2f}"))
        rows.append(("  slowest over fastest", f"{max(times) / min(times):.2f}x"))
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)

    width = max(len(label) for label, _ in rows)
    for label, value in rows:
        print(f"{label:<{width}}  {value}")
    print("\ncommand: python3 " + " ".join(sys.argv))


if __name__ == "__main__":
    main()
