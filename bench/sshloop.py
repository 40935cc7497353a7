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
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import OurClient, Processes, cpu_seconds, free_port, start_nginx, write_file
from latency import connect_tunnels, round_trips, start_echo, usage
from openssh_node import OpenSshNode, nss_wrapper_available, sshd_program

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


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
    args = parser.parse_args()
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
        start_echo(procs, echo_port)

        build = os.path.abspath(args.build)
        program = os.path.join(work, "vantrel-connect")  # a copy: `stop` elsewhere ends a shared image
        shutil.copy2(args.client or os.path.join(build, "src/client/vantrel-connect"), program)
        node = OpenSshNode(procs, work, build, 1)
        client = OurClient(procs, work, build, node.cloud, program=program)

        busy = connect_tunnels(client.port, echo_port, 1)[0]
        round_trips(busy, 200, 2)  # warm up
        held = []
        for count in counts:
            held += connect_tunnels(client.port, echo_port, count - len(held))
            time.sleep(1)
            used = lambda: (cpu_seconds([client.process.pid]), cpu_seconds([node.sshd.pid, node.stunnel.pid]))
            client0, node0 = used()
            rtt = round_trips(busy, args.pings, 60)
            client1, node1 = used()
            rows.append((f"busy round trip, {count} idle tunnels: p50 / mean ms",
                         f"{statistics.median(rtt):.3f} / {statistics.fmean(rtt):.3f}"))
            rows.append(("  CPU us per round trip: client / node (sshd, stunnel)",
                         f"{(client1 - client0) * 1e6 / args.pings:.0f} / {(node1 - node0) * 1e6 / args.pings:.0f}"))
        cpu0, sw0 = usage([client.process.pid])
        time.sleep(args.idle_seconds)
        cpu1, sw1 = usage([client.process.pid])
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
