# Debian source packages through apt's own source support. Sourced by the
# scripts that build a library from the same release the system ships.
#
#   debian_source_fetch DIR PACKAGE     downloads PACKAGE's source files of the
#                                       release's main suite into DIR
#   debian_source_verify DIR SHA256 FILE [SHA256 FILE...]
#                                       checks downloaded files against pinned
#                                       checksums; removes a file that fails
#   debian_source_unpack DIR DSC DEST   unpacks with Debian's patches applied

# The main suite only: part of the security suite's source files are not
# served here, so its newer revisions cannot be fetched.
debian_source_suite() {
  (. /etc/os-release && echo "$VERSION_CODENAME")
}

# A deb-src twin of every deb entry of the machine (added once), so apt can
# fetch sources from the same places it installs packages from.
debian_source_enable() {
  local list=/etc/apt/sources.list.d/vantrel-deb-src.sources
  local SUDO=
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  if [ ! -e "$list" ]; then
    sed -n '/^Types:/s/\bdeb\b/deb-src/;p' /etc/apt/sources.list.d/*.sources | $SUDO tee "$list" >/dev/null
    $SUDO apt-get update -qq
  fi
}

debian_source_fetch() {
  debian_source_enable
  # As root, apt would hand the download to its unprivileged user, who cannot
  # write into our folder; it then warns and downloads as root anyway.
  local sandbox=()
  [ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
  (cd "$1" && apt-get source "${sandbox[@]}" --download-only -qq "$2/$(debian_source_suite)" >/dev/null)
}

debian_source_verify() {
  local dir=$1 sum file
  shift
  while [ $# -gt 0 ]; do
    sum=$1 file=$2
    shift 2
    if ! echo "$sum  $dir/$file" | sha256sum -c --quiet - >/dev/null 2>&1; then
      rm -f "$dir/$file"
      echo "debian-source: $file does not match its pinned checksum" >&2
      return 1
    fi
  done
}

# dpkg-source checks the other files against the checksums the .dsc lists.
# The maintainers' keys are not on the machine, so its signature check only
# says so; that talk is shown only when unpacking fails.
debian_source_unpack() {
  local out
  rm -rf "$3"
  out=$(cd "$1" && dpkg-source -q -x "$2" "$3" 2>&1) || { echo "$out" >&2; return 1; }
}
