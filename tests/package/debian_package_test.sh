#!/usr/bin/env bash
# The Debian package, checked as a user would meet it.
#
#   debian_package_test.sh build    <package dir> <built program> <CPackConfig.cmake>
#   debian_package_test.sh contents <package dir> <built program>
#   debian_package_test.sh lintian  <package dir> <built program>
#
# build makes the package with cpack into <package dir>; contents unpacks it
# into a throwaway root (never the machine) and checks what is inside;
# lintian fails on any error it reports.
set -euo pipefail

check=$1 package_dir=$2 program=$3

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The version as the program prints it ("Vantrel Connect, Version 18.6.1")
# names the package file.
version=$("$program" help | sed -n '1s/.*Version //p')
deb=$package_dir/vantrel-connect_${version}_$(dpkg --print-architecture).deb

case $check in
  build)
    rm -rf "$package_dir"
    cpack -G DEB --config "$4" -B "$package_dir"
    [ -f "$deb" ] || { echo "FAIL: cpack made no $deb" >&2; ls "$package_dir" >&2; exit 1; }
    exit 0
    ;;
  lintian)
    start=$SECONDS
    # Tags at every level are shown; only errors fail.
    status=0
    lintian --fail-on error --display-info --allow-root "$deb" || status=$?
    echo "lintian took $((SECONDS - start)) s"
    exit $status
    ;;
  contents) ;;
  *) echo "unknown check '$check'" >&2; exit 2 ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
dpkg-deb -x "$deb" "$root"
installed=$root/usr/bin/vantrel-connect

# --- control fields
[ "$(dpkg-deb -f "$deb" Package)" = vantrel-connect ] || fail "Package field"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version field is not $version"
for field in Maintainer Section Priority Description; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "no $field field"
done
# Every library the program loads is in Depends, through the package that
# ships it on this machine.
depends=$(dpkg-deb -f "$deb" Depends)
needed=$(readelf -d "$installed" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
owners=$(dpkg-query -S $(printf '*/%s ' $needed) 2>/dev/null || true)
for soname in $needed; do
  owner=$(grep -m1 "/$soname\$" <<<"$owners" | cut -d: -f1)
  if [ -z "$owner" ]; then
    fail "no package on this machine ships $soname"
  elif ! sed 's/ ([^)]*)//g; s/ *[,|] */\n/g' <<<"$depends" | grep -qxF "$owner"; then
    fail "$soname comes from $owner, which Depends lacks: $depends"
  fi
done
# The maintainer scripts run.
for script in postinst prerm postrm; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - "./$script" | grep -q '^-rwxr-xr-x' ||
    fail "$script is not an executable maintainer script"
done

# --- the files
listing=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for path in \
  ./usr/bin/vantrel-connect \
  ./usr/share/man/man1/vantrel-connect.1.gz \
  ./usr/share/bash-completion/completions/vantrel-connect \
  ./lib/systemd/system/vantrel-connect@.service \
  ./usr/share/doc/vantrel-connect/copyright \
  ./usr/share/doc/vantrel-connect/changelog.gz \
  ./usr/share/doc/vantrel-connect/examples/example.env; do
  grep -qx -- "$path" <<<"$listing" || fail "the package lacks $path"
done

# --- the program: the one that was built, stripped, not instrumented
# The usage line names the program as it was run.
for topic in "" start stop; do
  shown=$("$installed" help $topic | sed "s|$installed|vantrel-connect|")
  built=$("$program" help $topic | sed "s|$program|vantrel-connect|")
  [ "$shown" = "$built" ] || fail "'help $topic' of the packaged program differs from the built one's"
done
readelf -S --wide "$installed" | grep -Eq ' \.(symtab|debug_[a-z]+) ' && fail "the packaged program is not stripped"
readelf -d "$installed" | grep -Eq 'NEEDED.*lib(asan|ubsan|tsan)' && fail "the packaged program is built with sanitizers"
readelf -d "$installed" | grep -Eq 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' || fail "the packaged program is not linked with -z now"

# --- the manual page: every flag and command of the help listings, no
# complaint from man.
page=$(zcat "$root/usr/share/man/man1/vantrel-connect.1.gz")
gzip -lv "$root/usr/share/man/man1/vantrel-connect.1.gz" >/dev/null
# As the listing shows them: --cloudurl, --[no-]foreground.
flags=$("$program" help start | grep -oE -- '--(\[no-\])?[a-z][a-z-]*' | sort -u)
[ -n "$flags" ] || fail "no flags found in 'help start'"
for flag in $flags; do
  grep -qF -- "${flag//-/\\-}" <<<"$page" || fail "the manual page lacks $flag"
done
for command in help start stop; do
  grep -q "^\\\\fB$command" <<<"$page" || fail "the manual page lacks the command $command"
done
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/vantrel-connect.1.gz" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warns about the page: $warnings"

# --- bash completion: what a user gets after typing a line and Tab. Lines
# ending in a space complete a new word. One shell completes them all, one
# answer a line, sorted.
complete_lines() {
  bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"
    shift
    compopt() { :; }  # only works inside a real completion
    for line in "$@"; do
      COMP_LINE=$line COMP_POINT=${#line} COMPREPLY=()
      read -ra COMP_WORDS <<<"$line"
      [[ $line == *" " ]] && COMP_WORDS+=("")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      _vantrel_connect
      printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd " "
    done
  ' completion "$root/usr/share/bash-completion/completions/vantrel-connect" "$@"
}
cases=(
  "vantrel-connect |help start stop"
  "vantrel-connect st|start stop"
  "vantrel-connect -|--help -h"
  "vantrel-connect help s|start stop"
  "vantrel-connect help start |"
  "vantrel-connect start --clo|--cloudurl="
  "vantrel-connect start -f --no-f|--no-foreground"
  "vantrel-connect start -c |"
  "vantrel-connect start --securitytoken |"
  "vantrel-connect stop -|--help -h"
)
# Each flag of the listing, typed whole, is offered (a value flag with "=").
completion_flags=($(sed 's/^--\[no-\]\(.*\)/--\1 --no-\1/' <<<"$flags"))
lines=("${cases[@]%%|*}")
for flag in "${completion_flags[@]}"; do
  lines+=("vantrel-connect start $flag")
done
mapfile -t answers < <(complete_lines "${lines[@]}")
for i in "${!cases[@]}"; do
  expected=${cases[i]#*|}
  [ "${answers[i]-}" = "$expected" ] ||
    fail "completing '${lines[i]}' gave '${answers[i]-}', expected '$expected'"
done
for i in "${!completion_flags[@]}"; do
  flag=${completion_flags[i]}
  case " ${answers[${#cases[@]} + i]-} " in
    *" $flag "* | *" $flag= "*) ;;
    *) fail "completion does not offer $flag" ;;
  esac
done

# --- the unit template and its settings file
unit=$root/lib/systemd/system/vantrel-connect@.service
example=$root/usr/share/doc/vantrel-connect/examples/example.env
# systemd reads it without complaint (ExecStart pointed at the unpacked
# program), and its sandbox stays tight.
mkdir "$work/units"
sed "s|/usr/bin/vantrel-connect|$installed|" "$unit" >"$work/units/vantrel-connect@ci.service"
systemd-analyze verify --man=no --recursive-errors=no "$work/units/vantrel-connect@ci.service" ||
  fail "systemd-analyze verify rejects the unit"
systemd-analyze security --offline=true --threshold=30 --no-pager "$work/units/vantrel-connect@ci.service" >"$work/security.txt" ||
  { fail "the unit's exposure is above 3.0:"; grep -E '^(→|✗)' "$work/security.txt" >&2 || true; }
# Every variable the unit's commands use is explained in the example.
for variable in $(grep '^Exec' "$unit" | grep -oE '\$\{?[A-Z][A-Z_]+' | tr -d '${' | sort -u); do
  grep -q "^#\?$variable=" "$example" || fail "the example settings file does not set $variable"
done
# The start check, as systemd runs it (specifiers and $$ resolved, the folder
# moved): as the service's own user, which may look at the settings file but
# not read it. It accepts only a plain file of root's that group and others
# cannot read.
check_command=$(sed -n 's/^ExecStartPre=//p' "$unit")
case $check_command in
  [+!]*) fail "the start check runs with raised rights and the settings file's variables" ;;
esac
check_command=${check_command//\$\$/\$}
check_command=${check_command//%%/%}
check_command=${check_command//%i/ci}
check_command=${check_command//\/etc\/vantrel-connect\//$work\/etc\/}
chmod 755 "$work"
mkdir -m 755 "$work/etc"
if [ "$(id -u)" -ne 0 ]; then
  echo "the start check is tried only as root (it makes files of root's and runs as nobody)"
else
  install -o root -m 600 "$example" "$work/etc/target.env"
  while read -r owner mode verdict; do
    rm -f "$work/etc/ci.env"
    if [ "$mode" = link ]; then
      ln -s target.env "$work/etc/ci.env"
    else
      install -o "$owner" -m "$mode" "$example" "$work/etc/ci.env"
    fi
    if runuser -u nobody -- sh -c "$check_command" 2>/dev/null; then got=accepted; else got=refused; fi
    [ "$got" = "$verdict" ] || fail "a settings file ($owner, $mode) is $got by the start check"
  done <<'EOF'
root 600 accepted
root 400 accepted
root 640 refused
root 604 refused
root 660 refused
nobody 600 refused
root link refused
EOF
  # A folder the service's user cannot enter hides the file: refused too.
  rm -f "$work/etc/ci.env"
  install -o root -m 600 "$example" "$work/etc/ci.env"
  chmod 700 "$work/etc"
  if runuser -u nobody -- sh -c "$check_command" 2>/dev/null; then
    fail "the start check accepts a settings file it cannot see"
  fi
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "the package $deb is as it should be"
