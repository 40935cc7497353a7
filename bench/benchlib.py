"""What the benchmark scripts share: free ports, bounded waits, the processes
they start, the dev cloud and this client in the foreground, nginx as the
web server on the user's side. Everything runs on 127.0.0.1."""

import glob
import os
import re
import socket
import subprocess
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.005)


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Processes:
    """Every process started here; all stopped at the end."""

    def __init__(self):
        self.started = []

    def start(self, args, **kwargs):
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, **kwargs)
        self.started.append(process)
        return process

    def stop(self, process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(5)

    def stop_all(self):
        for process in reversed(self.started):
            self.stop(process)


class Cloud:
    """vantrel-devcloud on a free port with the given number of nodes
    (channels per session); extra: more of its flags (--node, --node-files)."""

    def __init__(self, procs, work, build, nodes, node_lib=None, extra=()):
        fd, self.out = tempfile.mkstemp(dir=work, prefix=f"devcloud-{nodes}-", suffix=".out")
        os.close(fd)
        env = dict(os.environ, LD_LIBRARY_PATH=node_lib) if node_lib else None
        self.process = procs.start([os.path.join(build, "devcloud/vantrel-devcloud"), "--port", "0",
                                    "--nodes", str(nodes), *extra], stdout=open(self.out, "w"),
                                   stderr=subprocess.DEVNULL, env=env)
        wait_until(lambda: open(self.out).read().count("node on") == nodes or self.process.poll() is not None,
                   60, "the dev cloud")
        if self.process.poll() is not None:
            raise RuntimeError(f"the dev cloud ended with status {self.process.returncode}")
        text = open(self.out).read()
        self.url = re.search(r"session service on (\S+)", text).group(1)
        self.nodes = re.findall(r"node on (\S+)", text)


class OurClient:
    """`vantrel-connect start -f` in a folder of its own, up once its success
    file is there; ports are the node ports that forward to it. launcher:
    what runs the program (wine for the Windows build)."""

    name = "vantrel-connect"

    def __init__(self, procs, work, build, cloud, extra=(), env=None, program=None, launcher=()):
        self.dir = tempfile.mkdtemp(dir=work, prefix="client-")
        self.log = os.path.join(self.dir, "stderr")
        env = {k: v for k, v in {**os.environ, **(env or {}), "VANTREL_DEV_SERVICE_URL": cloud.url}.items()
               if v is not None}
        self.started = time.monotonic()
        program = program or os.path.join(build, "src/client/vantrel-connect")
        self.process = procs.start([*launcher, program, "start", "-f",
                                    "-c", "localhost", "-s", "bench-token", *extra],
                                   cwd=self.dir, env=env, stdout=subprocess.DEVNULL,
                                   stderr=open(self.log, "w"))
        wait_until(lambda: glob.glob(os.path.join(self.dir, "*.success")) or self.process.poll() is not None,
                   60 if launcher else 30, "the client's success file")
        self.ready_after = time.monotonic() - self.started
        if self.process.poll() is not None:
            raise RuntimeError("the client ended: " + open(self.log).read()[-2000:])
        self.ports = [int(p) for p in re.findall(r"forwarding remote port (\d+) to", open(self.log).read())]
        self.port = self.ports[0]
        for port in self.ports:
            wait_until(lambda: accepts(port), 30, "the forwarded port")
        self.pids = [self.process.pid]


def write_file(path, mib):
    """mib MiB of incompressible bytes, written through the page cache so
    that no download pays for reading the disk or zero-filling holes."""
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)


def start_nginx(procs, work, www, tls=None):
    """nginx serving www on a free port of 127.0.0.1; with tls=(cert, key)
    also over HTTPS on a second one. Returns (http port, https port or None)."""
    http_port = free_port()
    tls_port = free_port() if tls else None
    tls_server = (f"server {{ listen 127.0.0.1:{tls_port} ssl; root {www};"
                  f" ssl_certificate {tls[0]}; ssl_certificate_key {tls[1]}; }}") if tls else ""
    conf = os.path.join(work, "nginx.conf")
    open(conf, "w").write(f"""
daemon off; worker_processes 2; pid {work}/nginx.pid; error_log {work}/nginx.err;
events {{ worker_connections 4096; }}
http {{ access_log off; sendfile on; keepalive_requests 100000;
  server {{ listen 127.0.0.1:{http_port}; root {www}; }} {tls_server} }}
""")
    procs.start(["nginx", "-p", work, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: accepts(http_port) and (not tls_port or accepts(tls_port)), 30, "nginx")
    return http_port, tls_port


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


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")
