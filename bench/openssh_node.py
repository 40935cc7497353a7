"""A node of stock parts for the benchmarks: OpenSSH's sshd behind stunnel in
server mode, on 127.0.0.1, served by a dev cloud of its own.

The dev cloud announces the node (--node) for every channel of its sessions
and writes the credentials it made (--node-files): stunnel presents the node
certificate and requires a client certificate issued by the dev cloud's CA;
sshd takes the sessions' public key. sshd runs as the invoking user with its
own config, host key and authorized keys in the work folder, nothing from
/etc. It logs in only users it can look up, and each session's SSH user is
new: nss_wrapper points its user lookups at the passwd file the dev cloud
appends every session's user to (mapped to the invoking user's uid)."""

import os
import pwd
import shutil
import subprocess
import tempfile

from benchlib import Cloud, accepts, free_port, wait_until

NSS_WRAPPER = "libnss_wrapper.so"


def sshd_program():
    for path in (shutil.which("sshd"), "/usr/sbin/sshd"):
        if path and os.access(path, os.X_OK):
            return path  # sshd re-executes itself, so the path must be absolute
    return None


def nss_wrapper_available():
    return any(os.path.exists(os.path.join(d, NSS_WRAPPER))
               for d in ("/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib"))


def passwd_line(name, fallback):
    try:
        entry = pwd.getpwnam(name) if isinstance(name, str) else pwd.getpwuid(name)
        return ":".join(str(field) for field in (entry.pw_name, "x", entry.pw_uid, entry.pw_gid, entry.pw_gecos,
                                                 entry.pw_dir, entry.pw_shell)) + "\n"
    except KeyError:
        return fallback


class OpenSshNode:
    kind = "OpenSSH node"

    def __init__(self, procs, work, build, channels):
        self.dir = d = tempfile.mkdtemp(dir=work, prefix="openssh-")
        os.chmod(d, 0o755)
        tls_port, ssh_port = free_port(), free_port()
        self.cloud = Cloud(procs, work, build, channels,
                           extra=("--node", f"127.0.0.1:{tls_port}", "--node-files", d))
        uid, gid = os.getuid(), os.getgid()

        # Lines for the users sshd itself looks up; the dev cloud has written
        # an empty passwd and appends the sessions' users.
        with open(os.path.join(d, "passwd"), "a") as f:
            f.write(passwd_line(uid, f"bench:x:{uid}:{gid}:bench:{d}:/bin/sh\n"))
            if uid == 0:
                # As root sshd separates privileges: an unprivileged user and
                # an empty root-owned folder to chroot its pre-auth child into.
                f.write(passwd_line("sshd", "sshd:x:65534:65534::/run/sshd:/usr/sbin/nologin\n"))
                os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        with open(os.path.join(d, "group"), "w") as f:
            f.write(f"bench:x:{gid}:\n" + ("nogroup:x:65534:\n" if gid != 65534 else ""))

        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, "host_ed25519")],
                       check=True, capture_output=True, timeout=30)
        config = os.path.join(d, "sshd_config")
        open(config, "w").write(f"""ListenAddress 127.0.0.1:{ssh_port}
HostKey {d}/host_ed25519
PidFile none
StrictModes no
UsePAM no
UseDNS no
AuthorizedKeysFile {d}/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding yes
GatewayPorts clientspecified
PermitTTY no
X11Forwarding no
MaxStartups 200
LogLevel INFO
""")
        env = dict(os.environ, LD_PRELOAD=NSS_WRAPPER, NSS_WRAPPER_PASSWD=os.path.join(d, "passwd"),
                   NSS_WRAPPER_GROUP=os.path.join(d, "group"))
        self.sshd_log = os.path.join(d, "sshd.log")
        self.sshd = procs.start([sshd_program(), "-f", config, "-D", "-e"], env=env,
                                stdout=subprocess.DEVNULL, stderr=open(self.sshd_log, "w"))

        tls = ["foreground = yes", "pid =", "debug = 4", f"output = {d}/stunnel.log", "[node]",
               f"accept = 127.0.0.1:{tls_port}", f"connect = 127.0.0.1:{ssh_port}",
               f"cert = {d}/node.pem", f"key = {d}/node.key", f"CAfile = {d}/ca.pem",
               "requireCert = yes", "verifyChain = yes", "sslVersionMin = TLSv1.2"]
        open(os.path.join(d, "stunnel.conf"), "w").write("\n".join(tls) + "\n")
        self.stunnel = procs.start(["stunnel", os.path.join(d, "stunnel.conf")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: (accepts(ssh_port) and accepts(tls_port)) or self.sshd.poll() is not None
                   or self.stunnel.poll() is not None, 30, "sshd and stunnel")
        if self.sshd.poll() is not None:
            raise RuntimeError("sshd ended: " + open(self.sshd_log).read()[-2000:])
        if self.stunnel.poll() is not None:
            raise RuntimeError("stunnel (node) ended: " + open(os.path.join(d, "stunnel.log")).read()[-2000:])
        self.processes = [self.cloud.process, self.sshd, self.stunnel]
