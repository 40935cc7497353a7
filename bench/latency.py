"""Latency and scale of the path a device takes through a node, measured from
the device's side on 127.0.0.1: new connections' first answer byte, a busy
connection's round trip beside idle tunnels, the client's work while nothing
moves, small requests at a fixed rate, and many connections at once.

A stack here is anything with `port` (the node port forwarding to it) and
`pids` (the processes of the client side): this client, the stock stack, the
Windows build under wine."""

import asyncio
import gc
import os
import re
import resource
import selectors
import socket
import statistics
import subprocess
import sys
import time

from benchlib import OurClient, accepts, cpu_seconds, family, percentile, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))


# --- the parties on the user's side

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


def start_echo(procs, port):
    procs.start([sys.executable, "-c", f"import sys; sys.path.insert(0, {HERE!r}); import latency;"
                 f" latency.echo_server({port})"])
    wait_until(lambda: accepts(port), 30, "the echo server")


# --- what the device does

def connect_tunnels(node_port, target_port, count, batch=100):
    """count CONNECT tunnels to 127.0.0.1:target_port through the node's
    port, opened batch at a time; each answered 200."""
    held = []
    request = f"CONNECT 127.0.0.1:{target_port} HTTP/1.1\r\nHost: 127.0.0.1:{target_port}\r\n\r\n".encode()
    try:
        while len(held) < count:
            group = []
            for _ in range(min(batch, count - len(held))):
                group.append(socket.create_connection(("127.0.0.1", node_port), timeout=30))
            for s in group:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                s.sendall(request)
            for s in group:
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = s.recv(4096)
                    if not chunk:
                        raise RuntimeError(f"a CONNECT tunnel ended before its answer ({len(held)} open)")
                    head += chunk
                if b" 200" not in head.split(b"\r\n", 1)[0]:
                    raise RuntimeError("CONNECT refused: " + head.split(b"\r\n", 1)[0].decode(errors="replace"))
            held += group
    except BaseException:
        for s in held + locals().get("group", []):
            s.close()
        raise
    return held


def close_all(tunnels):
    for s in tunnels:
        s.close()
    tunnels.clear()


def round_trips(tunnel, pings, seconds=10):
    """Milliseconds of each 1-byte round trip through an open tunnel: pings
    of them, or as many as fit in the seconds (at least 20)."""
    times = []
    deadline = time.monotonic() + seconds
    while len(times) < pings and (len(times) < 20 or time.monotonic() < deadline):
        started = time.perf_counter()
        tunnel.sendall(b"x")
        if tunnel.recv(1) != b"x":
            raise RuntimeError("the echo tunnel ended")
        times.append((time.perf_counter() - started) * 1000)
    return times


def echo_all(tunnels, seconds=120):
    """One 16-byte message sent on every tunnel at once: milliseconds until
    each one's echo is back; None for a tunnel that ended or timed out."""
    message = b"0123456789abcdef"
    done = {}
    with selectors.DefaultSelector() as selector:
        started = time.perf_counter()
        for i, s in enumerate(tunnels):
            s.setblocking(False)
            s.send(message)
            selector.register(s, selectors.EVENT_READ, [i, b""])
        deadline = time.monotonic() + seconds
        while len(done) < len(tunnels) and time.monotonic() < deadline:
            for key, _ in selector.select(1):
                try:
                    chunk = key.fileobj.recv(64)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    chunk = b""
                key.data[1] += chunk
                if not chunk or len(key.data[1]) >= len(message):
                    done[key.data[0]] = (time.perf_counter() - started) * 1000 if chunk else None
                    selector.unregister(key.fileobj)
    for s in tunnels:
        s.setblocking(True)
    return [done.get(i) for i in range(len(tunnels))]


def paced_gets(port, web_port, rate, count, proxied=True, timeout=10):
    """count GETs of /small.txt, each on a new connection, started at a fixed
    rate; through the proxy at the node's port, or straight to the web
    server. Milliseconds (first answer byte, whole answer) per GET, None for
    a failed one."""
    target = f"http://127.0.0.1:{web_port}/small.txt" if proxied else "/small.txt"
    request = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{web_port}\r\nConnection: close\r\n\r\n".encode()

    async def one(due):
        await asyncio.sleep(max(0.0, due - time.perf_counter()))
        started = time.perf_counter()
        writer = None
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
            writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            writer.write(request)
            first = await asyncio.wait_for(reader.read(1), timeout)
            first_byte = time.perf_counter() - started
            head = first + await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
            length = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
            if not head.startswith(b"HTTP/1.1 200") or not length:
                return None
            await asyncio.wait_for(reader.readexactly(int(length.group(1))), timeout)
            return first_byte * 1000, (time.perf_counter() - started) * 1000
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            return None
        finally:
            if writer:
                writer.close()

    async def run():
        begin = time.perf_counter() + 0.05
        return await asyncio.gather(*(one(begin + i / rate) for i in range(count)))

    gc.disable()  # a collection would show as the device's latency
    try:
        return asyncio.run(run())
    finally:
        gc.enable()


# --- what the client side spends

def usage(pids):
    """(CPU seconds, voluntary context switches) of the processes and their
    descendants, all threads."""
    switches = 0
    for pid in pids:
        for p in family(pid):
            try:
                for task in os.listdir(f"/proc/{p}/task"):
                    for line in open(f"/proc/{p}/task/{task}/status"):
                        if line.startswith("voluntary_ctxt_switches"):
                            switches += int(line.split()[1])
            except OSError:
                pass
    return cpu_seconds(pids), switches


def rss_kib(pids):
    total = 0
    for pid in pids:
        for p in family(pid):
            try:
                for line in open(f"/proc/{p}/status"):
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
            except OSError:
                pass
    return total


def descriptor_limit():
    return resource.getrlimit(resource.RLIMIT_NOFILE)[1]


# --- the rows, for one stack

def gets_figures(prefix, results, which):
    answered = [r[which] for r in results if r]
    return {f"{prefix} p50": percentile(answered, 0.50), f"{prefix} p99": percentile(answered, 0.99),
            f"{prefix} p99.9": percentile(answered, 0.999), f"{prefix} failed": len(results) - len(answered)}


def measure_stack(stack, web_port, echo_port, args, log, first=True):
    """Every latency and scale row for one stack: a dict of figures; memory
    per connection in the first round only (first)."""
    figures = {}
    log(f"  {stack.name}: first byte of new connections at {args.first_rate}/s")
    figures.update(gets_figures("first", paced_gets(stack.port, web_port, args.first_rate, args.first_requests), 0))

    held = []
    try:
        busy = connect_tunnels(stack.port, echo_port, 1)[0]
        held.append(busy)
        round_trips(busy, 200, 2)  # warm up
        for count in args.idle:
            log(f"  {stack.name}: busy round trip with {count} idle tunnels")
            held += connect_tunnels(stack.port, echo_port, count + 1 - len(held))
            time.sleep(1)
            cpu0 = cpu_seconds(stack.pids)
            rtt = round_trips(busy, args.pings)
            figures[f"rtt {count}"] = statistics.median(rtt)
            figures[f"rtt {count} cpu us"] = (cpu_seconds(stack.pids) - cpu0) * 1e6 / len(rtt)
        log(f"  {stack.name}: idle with {len(held) - 1} tunnels")
        cpu0, switches0 = usage(stack.pids)
        time.sleep(args.idle_seconds)
        cpu1, switches1 = usage(stack.pids)
        figures["idle cpu %"] = 100 * (cpu1 - cpu0) / args.idle_seconds
        figures["idle wakeups/s"] = (switches1 - switches0) / args.idle_seconds

        close_all(held[args.held + 1:])
        held = held[:args.held + 1]
        held += connect_tunnels(stack.port, echo_port, args.held + 1 - len(held))
        time.sleep(1)
        for rate in args.small_rates:
            log(f"  {stack.name}: small GETs at {rate}/s with {len(held) - 1} held")
            cpu0 = cpu_seconds(stack.pids)
            results = paced_gets(stack.port, web_port, rate, args.small_requests)
            figures[f"small {rate} cpu ms"] = (cpu_seconds(stack.pids) - cpu0) * 1000 / len(results)
            figures.update(gets_figures(f"small {rate}", results, 1))
    except (OSError, RuntimeError) as e:
        figures["tunnels"] = f"failed: {e}"  # the rows after it stay empty
    finally:
        close_all(held)
    time.sleep(2)

    for count in args.scale:
        # The device side holds one descriptor per connection, the client
        # side one to three: beyond the limit the row says so.
        if 3 * count + 1000 > descriptor_limit():
            figures[f"scale {count}"] = f"skipped: descriptor limit {descriptor_limit()}"
            continue
        log(f"  {stack.name}: {count} connections at once")
        before = rss_kib(stack.pids)
        try:
            held = connect_tunnels(stack.port, echo_port, count)
        except (OSError, RuntimeError) as e:
            figures[f"scale {count}"] = f"failed: {e}"
            time.sleep(2)
            continue
        try:
            time.sleep(1)
            if first:  # later rounds reuse the pages the first one left in the heap
                figures[f"scale {count} KiB"] = (rss_kib(stack.pids) - before) / count
            echoes = echo_all(held)
            answered = [t for t in echoes if t is not None]
            figures[f"scale {count} echo p50"] = percentile(answered, 0.50)
            figures[f"scale {count} failed"] = len(echoes) - len(answered)
        finally:
            close_all(held)
        time.sleep(2)
    return figures


def direct_first_bytes(web_port, args):
    """The same new-connection GETs straight to the web server."""
    return gets_figures("first", paced_gets(web_port, web_port, args.first_rate, args.first_requests, False), 0)


def wineserver_pids(prefix):
    """The wine server of the given prefix (it detaches from the client)."""
    found = []
    for environ in os.listdir("/proc"):
        if not environ.isdigit():
            continue
        try:
            cmd = open(f"/proc/{environ}/cmdline", "rb").read()
            env = open(f"/proc/{environ}/environ", "rb").read().split(b"\0")
        except OSError:
            continue
        if b"wineserver" in cmd and f"WINEPREFIX={prefix}".encode() in env:
            found.append(int(environ))
    return found


def wine_environment(prefix):
    """What every wine process here gets: the prefix, no debug chatter, no
    prompt for wine's Mono or Gecko, no display (None: left out)."""
    return {"WINEPREFIX": prefix, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "DISPLAY": None, "WAYLAND_DISPLAY": None}


def wine_run(prefix, args, timeout):
    env = {k: v for k, v in {**os.environ, **wine_environment(prefix)}.items() if v is not None}
    subprocess.run(args, env=env, timeout=timeout,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wine_prefix(folder):
    """A wine prefix made once in the folder and kept for later runs."""
    prefix = os.path.join(folder, "bench-wine-prefix")
    if not os.path.exists(prefix + ".ready"):
        wine_run(prefix, ["wineboot", "-i"], 300)
        wine_run(prefix, ["wineserver", "-w"], 120)
        open(prefix + ".ready", "w").close()
    return prefix


def stop_wine(prefix):
    """Ends what still runs in the prefix (the wine server lingers)."""
    wine_run(prefix, ["wineserver", "-k"], 60)


class WineClient(OurClient):
    """The Windows build's client under wine; its CPU counts the prefix's
    wine server, which does part of every system call's work."""

    name = "vantrel-connect.exe (wine)"

    def __init__(self, procs, work, build, cloud, exe, prefix):
        super().__init__(procs, work, build, cloud, env=wine_environment(prefix), program=exe, launcher=["wine"])
        self.pids = [self.process.pid] + wineserver_pids(prefix)

