#!/usr/bin/env python3
"""The channel path attacked from outside: devices and targets that misbehave.

This client in the foreground against a node (the dev cloud's, or OpenSSH's
sshd behind stunnel), devices played by this script through the node's port,
targets on the user's side played by it too (and nginx for large files):

  half-closes   a device that ends its sending first still gets the answer;
                a target that ends its sending first still gets the device's
  ends          an end of stream never overtakes the bytes before it, when
                either side closes at once and the other reads late
  resets        devices and targets that reset mid-transfer leave nothing
                behind in the client (descriptors, threads) and nothing stalled
  slow readers  a device that stops reading a download, and a target that
                stops reading an upload: the client's memory stays bounded
                and another connection's round trip is not held up
  many          5,000 tunnels opened, then closed or reset all at once: the
                client's descriptors come back, a new request is answered
  node loss     the node's SSH session ends mid-transfer: the device's
                connection ends (no hang), the client comes back and serves

Each check prints "ok" or "FAULT" with what it saw; the exit status is the
number of faults.

Usage: python3 bench/channel_attack.py [--build build/default] [--node dev|openssh]
       [--only half-close,ends,reset,slow,many,node-loss] [--many 5000] [--wine [EXE]]
"""

import argparse
import os
import resource
import shutil
import signal
import socket
import statistics
import sys
import tempfile
import threading
import time

from benchlib import Cloud, OurClient, Processes, family, free_port, start_nginx, write_file
from latency import (WineClient, close_all, connect_tunnels, round_trips, rss_kib, start_echo, stop_wine,
                     wine_prefix)
from openssh_node import OpenSshNode

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def settle(condition, seconds):
    """True once the condition holds, polled for at most the seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def reset(s):
    """Close with an RST instead of a FIN."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
    s.close()


def recv_all(s, seconds):
    """Everything until end of stream: (bytes, how it ended)."""
    s.settimeout(seconds)
    data = b""
    try:
        while chunk := s.recv(65536):
            data += chunk
        return data, "eof"
    except socket.timeout:
        return data, "timeout"
    except ConnectionResetError:
        return data, "reset"


class Target:
    """A TCP server on the user's side whose every connection runs `serve`
    on a thread; what it saw goes into `seen`."""

    def __init__(self, serve):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=512)
        self.port = self.listener.getsockname()[1]
        self.serve, self.seen = serve, []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self.seen.append(self.serve(conn))
        except OSError as e:
            self.seen.append(e)
        finally:
            conn.close()

    def close(self):
        self.listener.close()


class Attack:
    def __init__(self, client, web_port, echo_port):
        self.client, self.web_port, self.echo_port = client, web_port, echo_port
        self.faults = 0

    def report(self, ok, what, detail=""):
        self.faults += 0 if ok else 1
        print(f"{'ok   ' if ok else 'FAULT'}  {what}" + (f": {detail}" if detail else ""), flush=True)

    def tunnel(self, port):
        return connect_tunnels(self.client.port, port, 1)[0]

    def baseline(self):
        pid = self.client.process.pid
        return descriptors(pid), threads(pid)

    def back_to(self, base, what, seconds=10):
        pid = self.client.process.pid
        ok = settle(lambda: descriptors(pid) <= base[0] + 2 and threads(pid) <= base[1], seconds)
        self.report(ok, what, f"descriptors {base[0]} -> {descriptors(pid)}, threads {base[1]} -> {threads(pid)}")

    def answered(self, what):
        """A new device request is answered within 5 s."""
        try:
            s = self.tunnel(self.echo_port)
            s.settimeout(5)
            rtt = round_trips(s, 20, 5)
            s.close()
            self.report(True, what, f"echo p50 {statistics.median(rtt):.2f} ms")
        except (OSError, RuntimeError) as e:
            self.report(False, what, str(e))

    # --- half-closes

    def half_close(self):
        def answer_after_eof(conn):
            data, how = recv_all(conn, 10)
            conn.sendall(f"got {len(data)}".encode())
            return how, len(data)
        target = Target(answer_after_eof)
        s = self.tunnel(target.port)
        s.sendall(b"x" * 100000)
        s.shutdown(socket.SHUT_WR)
        data, how = recv_all(s, 10)
        self.report(data == b"got 100000" and how == "eof", "device half-closes: the target's answer comes back",
                    f"device got {data[:40]!r}, ended by {how}; target saw {target.seen}")
        s.close()

        def speak_first_then_listen(conn):
            conn.sendall(b"hello")
            conn.shutdown(socket.SHUT_WR)
            return recv_all(conn, 10)
        target = Target(speak_first_then_listen)
        s = self.tunnel(target.port)
        data, how = recv_all(s, 10)
        after = b"after your end"
        try:
            s.sendall(after)
            s.shutdown(socket.SHUT_WR)
        except OSError as e:
            how += f", send failed: {e}"
        settle(lambda: target.seen, 10)
        seen = target.seen[0] if target.seen else None
        self.report(data == b"hello" and how == "eof" and seen == (after, "eof"),
                    "target half-closes: the device's later bytes still reach it",
                    f"device got {data!r} ({how}); target got {seen}")
        s.close()
        target.close()

    def ends_carry_every_byte(self):
        """An end of stream must not overtake the bytes before it, whichever
        side ends and however slowly the other reads."""
        size = 20 << 20
        payload = os.urandom(size)

        def close_after_sending(conn):
            conn.sendall(payload)
            return "sent"
        target = Target(close_after_sending)
        s = self.tunnel(target.port)
        time.sleep(2)  # a slow reader: the target has closed long before
        data, how = recv_all(s, 30)
        self.report(data == payload and how == "eof", "target sends 20 MiB and closes at once, device reads late:"
                    " every byte arrives", f"{len(data)} of {size} bytes, ended by {how}")
        s.close()
        target.close()

        def read_everything(conn):
            time.sleep(2)
            return recv_all(conn, 30)
        target = Target(read_everything)
        s = self.tunnel(target.port)
        s.sendall(payload)
        s.close()
        settle(lambda: target.seen, 40)
        data, how = target.seen[0] if target.seen else (b"", "nothing")
        self.report(data == payload and how == "eof", "device sends 20 MiB and closes at once, target reads late:"
                    " every byte arrives", f"{len(data)} of {size} bytes, ended by {how}")
        target.close()

        def echo_until_eof(conn):
            while chunk := conn.recv(65536):
                conn.sendall(chunk)
            return "eof"
        target = Target(echo_until_eof)
        s = self.tunnel(target.port)
        sender = threading.Thread(target=lambda: (s.sendall(payload), s.shutdown(socket.SHUT_WR)))
        sender.start()
        data, how = recv_all(s, 60)
        sender.join(10)
        self.report(data == payload and how == "eof", "device sends 20 MiB and half-closes, target echoes it:"
                    " every byte comes back", f"{len(data)} of {size} bytes, ended by {how}")
        s.close()
        target.close()

    # --- resets

    def resets(self):
        base = self.baseline()
        for _ in range(200):
            s = socket.create_connection(("127.0.0.1", self.client.port), timeout=10)
            s.sendall(f"GET http://127.0.0.1:{self.web_port}/big.bin HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            s.recv(65536)
            reset(s)
        self.back_to(base, "200 devices reset mid-download: the client lets go of them")
        self.answered("  and a new device request is answered")

        def reset_mid_answer(conn):
            conn.recv(100)
            conn.sendall(b"y" * 50000)
            reset(conn)
            return "reset"
        target = Target(reset_mid_answer)
        started = time.monotonic()
        ends = []
        for _ in range(50):
            s = self.tunnel(target.port)
            s.sendall(b"go")
            ends.append(recv_all(s, 10)[1])
            s.close()
        self.report(all(e in ("eof", "reset") for e in ends),
                    "50 targets reset mid-answer: each device's connection ends",
                    f"{ends.count('timeout')} hung, {time.monotonic() - started:.1f} s for all")
        target.close()
        self.back_to(base, "  and the client lets go of them")

        for _ in range(20):
            group = [socket.create_connection(("127.0.0.1", self.client.port), timeout=10) for _ in range(100)]
            for i, s in enumerate(group):
                reset(s) if i % 2 else s.close()
        dead = free_port()
        refused = []
        for _ in range(200):
            s = socket.create_connection(("127.0.0.1", self.client.port), timeout=10)
            s.sendall(f"CONNECT 127.0.0.1:{dead} HTTP/1.1\r\nHost: 127.0.0.1:{dead}\r\n\r\n".encode())
            refused.append(recv_all(s, 10)[0].split(b"\r\n", 1)[0])
            s.close()
        self.report(all(line == b"HTTP/1.1 502 Bad Gateway" for line in refused),
                    "200 CONNECTs to a closed port: each answered 502", f"first answer {refused[0]!r}")
        self.back_to(base, "2,000 devices that connect and go (half with a reset) and 200 refused CONNECTs:"
                     " the client lets go of them")

    # --- slow readers

    def slow_readers(self):
        base_rss = rss_kib([self.client.process.pid])
        busy = self.tunnel(self.echo_port)
        alone = statistics.median(round_trips(busy, 200, 5))
        stalled = socket.create_connection(("127.0.0.1", self.client.port), timeout=10)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.sendall(f"GET http://127.0.0.1:{self.web_port}/big.bin HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        stalled.recv(1000)

        def never_read(conn):
            time.sleep(15)
            return "done"
        sink = Target(never_read)
        upload = self.tunnel(sink.port)
        upload.settimeout(0.5)
        sent = 0
        try:
            while sent < 1 << 30:
                sent += upload.send(b"z" * 65536)
        except (socket.timeout, BlockingIOError):
            pass
        time.sleep(3)
        beside = statistics.median(round_trips(busy, 200, 5))
        grown = (rss_kib([self.client.process.pid]) - base_rss) / 1024
        self.report(grown < 32, "a device that stops reading a download and a target that stops reading an upload:"
                    " the client's memory stays bounded", f"RSS grew {grown:.1f} MiB, upload stuck after"
                    f" {sent / 1e6:.1f} MB")
        self.report(beside < max(5 * alone, 2), "  and another connection's round trip is not held up",
                    f"p50 {alone:.2f} ms alone, {beside:.2f} ms beside them")
        stalled.close()
        upload.close()
        busy.close()
        sink.close()

    # --- many

    def many(self, count):
        base = self.baseline()
        for how, end in (("closed", close_all), ("reset", lambda held: [reset(s) for s in held])):
            started = time.monotonic()
            try:
                held = connect_tunnels(self.client.port, self.echo_port, count)
            except (OSError, RuntimeError) as e:
                self.report(False, f"{count} tunnels at once", str(e))
                return
            opened = time.monotonic() - started
            end(held)
            self.back_to(base, f"{count} tunnels opened in {opened:.1f} s, then all {how} at once:"
                         " the client lets go of them", 30)
            self.answered("  and a new device request is answered")

    # --- node loss

    def node_loss(self, node):
        """The device's own socket ends with the node's session process, so
        what tells is the user's side: the target's connection must end too."""
        session = [p for p in family(node.sshd.pid) if p != node.sshd.pid] if hasattr(node, "sshd") else []
        if not session:
            self.report(True, "node loss: skipped (only the OpenSSH node's session process can be ended alone)")
            return
        ended = threading.Event()

        def stream_until_gone(conn):
            try:
                while True:
                    conn.sendall(b"s" * 65536)
            except OSError as e:
                ended.set()
                return type(e).__name__
        target = Target(stream_until_gone)
        base = self.baseline()
        held = connect_tunnels(self.client.port, self.echo_port, 1000)
        s = self.tunnel(target.port)
        s.recv(65536)
        lines = len(open(self.client.log).read())
        for p in session:
            os.kill(p, signal.SIGKILL)
        killed = time.monotonic()
        data, how = recv_all(s, 20)
        s.close()
        self.report(how != "timeout", "node's SSH session killed mid-transfer: the device's connection ends",
                    f"ended by {how}")
        gone = ended.wait(20)
        self.report(gone, "  and the target's connection on the user's side ends",
                    f"after {time.monotonic() - killed:.2f} s: {target.seen}" if gone else "still open after 20 s")
        came_back = settle(lambda: len(open(self.client.log).read()) > lines
                           and self.client.process.poll() is None and self._serves(), 30)
        self.report(came_back, "  and the client comes back and serves",
                    f"client {'running' if self.client.process.poll() is None else 'ended'}")
        close_all(held)
        self.back_to(base, "  and lets go of the 1,000 tunnels the session held")
        target.close()

    def _serves(self):
        try:
            s = self.tunnel(self.echo_port)
            ok = round_trips(s, 1, 2)
            s.close()
            return bool(ok)
        except (OSError, RuntimeError):
            return False


def interrupted(signum, frame):
    raise KeyboardInterrupt


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--build", default=os.path.join(ROOT, "build/default"))
    parser.add_argument("--client", help="the vantrel-connect to attack (default: the build's)")
    parser.add_argument("--node", choices=("dev", "openssh"), default="openssh")
    parser.add_argument("--only", default="half-close,ends,reset,slow,many,node-loss")
    parser.add_argument("--many", type=int, default=5000)
    parser.add_argument("--wine", nargs="?", const=os.path.join(ROOT, "build/windows/src/client/vantrel-connect.exe"),
                        help="attack the Windows build under wine instead (default exe: %(const)s)")
    args = parser.parse_args()
    prefix = wine_prefix(os.path.abspath(args.build)) if args.wine else None
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    signal.signal(signal.SIGTERM, interrupted)
    procs = Processes()
    work = tempfile.mkdtemp(prefix="vantrel-attack-")
    os.chmod(work, 0o755)
    faults = 0
    try:
        www = os.path.join(work, "www")
        os.makedirs(www)
        write_file(os.path.join(www, "big.bin"), 1024)
        web_port, _ = start_nginx(procs, work, www)
        echo_port = free_port()
        start_echo(procs, echo_port)
        build = os.path.abspath(args.build)
        program = os.path.join(work, "vantrel-connect")
        shutil.copy2(args.client or os.path.join(build, "src/client/vantrel-connect"), program)
        if args.node == "openssh":
            node = OpenSshNode(procs, work, build, 1)
        else:
            node = Cloud(procs, work, build, 1)
            node.cloud = node
        if prefix:
            client = WineClient(procs, work, build, node.cloud, os.path.abspath(args.wine), prefix)
        else:
            client = OurClient(procs, work, build, node.cloud, program=program)
        attack = Attack(client, web_port, echo_port)
        steps = {"half-close": attack.half_close, "ends": attack.ends_carry_every_byte, "reset": attack.resets, "slow": attack.slow_readers,
                 "many": lambda: attack.many(args.many), "node-loss": lambda: attack.node_loss(node)}
        for name in args.only.split(","):
            steps[name]()
            if client.process.poll() is not None:
                attack.report(False, "the client ended", open(client.log).read()[-2000:])
                break
        faults = attack.faults
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        procs.stop_all()
        if prefix:
            stop_wine(prefix)
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(faults)


if __name__ == "__main__":
    main()
