#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks use.
# Idempotent and non-interactive; run as root or with sudo available.
#
#   scripts/install-deps.sh              the Linux build, tests, benchmarks
#   scripts/install-deps.sh windows      the Windows cross build and wine only
#   scripts/install-deps.sh bench        the extra tools of bench/soak --malloc-info and
#                                        bench/fullpath.py's OpenSSH node only
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev zlib1g-dev libcurl4-openssl-dev duktape-dev libssh-dev libcli11-dev
  libsystemd-dev libtomlplusplus-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  openssl curl wrk tinyproxy nginx-light openssh-client procps iproute2 python3 stunnel4
  # promtool checks a real scrape of /metrics
  prometheus
  # company proxies: squid with its Basic, Digest, NTLM and Kerberos helpers,
  # a KDC of the tests' own, a SOCKS5 server
  squid krb5-kdc krb5-admin-server krb5-user microsocks
  # function length and complexity (pmccabe src/...)
  pmccabe
  # the Debian package and its checks
  dpkg-dev lintian man-db bash-completion systemd
  # fuzz targets (libFuzzer)
  clang libclang-rt-14-dev
  # Windows sources are kept compiling with the cross compiler
  g++-mingw-w64-x86-64-posix
)

# scripts/build-windows.sh: the cross compiler, Debian's source tools for the
# libraries it builds, the header-only libraries, and wine to run the result.
windows_packages=(
  cmake ninja-build ccache make perl
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev
  libboost1.81-dev libcli11-dev libtomlplusplus-dev
  wine wine64
)

# bench/soak --malloc-info: gdb reads glibc's allocator state, which needs
# glibc's debug symbols. bench/fullpath.py: the OpenSSH node is sshd behind
# stunnel, run as the invoking user, with nss_wrapper making the sessions'
# SSH users known to it.
bench_packages=(gdb libc6-dbg openssh-server libnss-wrapper)

case "${1:-}" in
  "") ;;
  windows) packages=("${windows_packages[@]}") ;;
  bench) packages=("${bench_packages[@]}") ;;
  *) echo "install-deps: unknown group '$1' (known: windows, bench)" >&2; exit 1 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq

# Packages with a service (openssh-server) must not start it: the benchmarks
# run their own copies, and without an init system starting one fails the
# install. A policy-rc.d of ours says no for the length of the install.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  trap '$SUDO rm -f "$policy"' EXIT
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
