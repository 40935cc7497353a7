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
# A library that several packages ship (libm.so.6 of libc6 and libc6-i386)
# needs one of them there.
depended=$(sed 's/ ([^)]*)//g; s/ *[,|] */\n/g' <<<"$depends")
for soname in $needed; do
  owner=$(grep "/$soname\$" <<<"$owners" | cut -d: -f1 | sed 's/, */\n/g' | sort -u)
  if [ -z "$owner" ]; then
    fail "no package on this machine ships $soname"
  elif ! grep -qxFf <(echo "$owner") <<<"$depended"; then
    fail "$soname comes from $(echo $owner), which Depends lacks: $depends"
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
  ./lib/systemd/system/vantrel-connect-settings.service \
  ./usr/libexec/vantrel-connect/check-settings \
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
for command in help start stop version; do
  grep -q "^\\\\fB$command" <<<"$page" || fail "the manual page lacks the command $command"
done
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/vantrel-connect.1.gz" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warns about the page: $warnings"
# As man renders it: every section, every variable of 'help start', and
# each exit status the program has.
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$root/usr/share/man/man1/vantrel-connect.1.gz" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS ENVIRONMENT FILES "EXIT STATUS" SIGNALS \
  "STATUS ENDPOINT" EXAMPLES "SEE ALSO"; do
  grep -qx -- "$section" <<<"$rendered" || fail "the rendered manual page lacks the section $section"
done
for variable in $("$program" help start | grep -oE '^  VANTREL_[A-Z_]+'); do
  grep -qE -- "^ +$variable\$" <<<"$rendered" || fail "the manual page does not explain $variable"
done
for status in 0 1 2 255; do
  grep -qE -- "^ +$status +[A-Za-z]" <<<"$rendered" || fail "the manual page lacks exit status $status"
done
for route in /ready /status /metrics; do
  grep -qx -- " *GET $route" <<<"$rendered" || fail "the manual page lacks the route $route"
done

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
  "vantrel-connect |help start stop version"
  "vantrel-connect st|start stop"
  "vantrel-connect -|--help --version -h"
  "vantrel-connect help s|start stop"
  "vantrel-connect help start |"
  "vantrel-connect start --clo|--cloudurl="
  "vantrel-connect start -f --no-f|--no-foreground"
  "vantrel-connect start -c |"
  "vantrel-connect start --securitytoken |"
  "vantrel-connect stop -|--help --tunnelid= -h"
  "vantrel-connect version -|--help --verbose -h -v"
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

# --- the unit template, its settings check and the settings file
unit=$root/lib/systemd/system/vantrel-connect@.service
check_unit=$root/lib/systemd/system/vantrel-connect-settings.service
check=$root/usr/libexec/vantrel-connect/check-settings
example=$root/usr/share/doc/vantrel-connect/examples/example.env
# systemd reads both units without complaint (their programs pointed at the
# unpacked ones), and their sandboxes stay tight.
mkdir "$work/units"
sed "s|/usr/bin/vantrel-connect|$installed|" "$unit" >"$work/units/vantrel-connect@ci.service"
sed "s|/usr/libexec/vantrel-connect/check-settings|$check|" "$check_unit" >"$work/units/vantrel-connect-settings.service"
for checked in vantrel-connect@ci.service vantrel-connect-settings.service; do
  systemd-analyze verify --man=no --recursive-errors=no "$work/units/$checked" ||
    fail "systemd-analyze verify rejects $checked"
  systemd-analyze security --offline=true --threshold=30 --no-pager "$work/units/$checked" >"$work/security.txt" ||
    { fail "the exposure of $checked is above 3.0:"; grep -E '^(→|✗)' "$work/security.txt" >&2 || true; }
done
# Every variable the unit's commands use is explained in the example.
for variable in $(grep '^Exec' "$unit" | grep -oE '\$\{?[A-Z][A-Z_]+' | tr -d '${' | sort -u); do
  grep -q "^#\?$variable=" "$example" || fail "the example settings file does not set $variable"
done
# The settings hold the token. Only a unit that reads none of them checks
# them, and every session requires it: nothing a settings file sets can
# reach a command that runs as root, nor the check.
grep -q '^Requires=vantrel-connect-settings.service$' "$unit" &&
  grep -q '^After=vantrel-connect-settings.service$' "$unit" ||
  fail "a session does not require the settings check before it starts"
grep -q '^EnvironmentFile' "$check_unit" && fail "the settings check reads a settings file into its environment"
grep -qE '^Exec[A-Za-z]*=[-+!@:]*[+!]' "$unit" && fail "a command of the session unit runs with raised rights"
# systemctl start returns once devices are served, and a start that fails
# every time stops being retried.
grep -q '^Type=notify$' "$unit" || fail "the session unit does not wait for the client's readiness"
grep -qE '^StartLimitBurst=[0-9]+$' "$unit" && grep -qE '^StartLimitIntervalSec=' "$unit" ||
  fail "the session unit restarts a failing start for ever"
# The log files are rotated in place: the client holds its file open.
rotate=$root/etc/logrotate.d/vantrel-connect
grep -q '^/var/log/vantrel-connect/\*\.log {$' "$rotate" && grep -qP '^\tcopytruncate$' "$rotate" ||
  fail "the package does not rotate the services' log files in place"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/logrotate.d/vantrel-connect ||
  fail "the logrotate file is not a conffile"
# Many devices at once need more descriptors than the default soft limit.
grep -qE '^LimitNOFILE=[0-9]+$' "$unit" || fail "the session unit leaves the descriptor limit at its default"

# The check itself, as root (systemd's unit runs it so): it accepts only a
# folder of root's that only root may change, holding plain files of root's
# that only root may read.
if [ "$(id -u)" -ne 0 ]; then
  echo "the settings check is tried only as root (it makes files of root's and of nobody's)"
else
  settings=$work/settings
  while read -r folder_owner folder_mode file file_owner file_mode verdict; do
    rm -rf "$settings"
    install -d -o "$folder_owner" -m "$folder_mode" "$settings"
    case $file_mode in
      link) ln -s "$example" "$settings/$file" ;;
      folder) mkdir -m 700 "$settings/$file" ;;
      *) install -o "$file_owner" -m "$file_mode" "$example" "$settings/$file" ;;
    esac
    # A good file beside every case: one bad file is enough to refuse.
    [ "$file" = ci.env ] || install -o root -m 600 "$example" "$settings/ci.env"
    if "$check" "$settings" 2>/dev/null; then got=accepted; else got=refused; fi
    [ "$got" = "$verdict" ] ||
      fail "the settings check: $got a folder ($folder_owner, $folder_mode) with $file ($file_owner, $file_mode)"
  done <<'EOF'
root 700 ci.env root 600 accepted
root 755 ci.env root 400 accepted
root 700 notes.txt root 644 accepted
root 700 ci.env root 640 refused
root 700 ci.env root 604 refused
root 700 ci.env root 660 refused
root 700 ci.env nobody 600 refused
root 700 ci.env root link refused
root 700 ci.env root folder refused
root 700 eu\x2dwest.env nobody 666 refused
root 777 ci.env root 600 refused
root 1777 ci.env root 600 refused
root 775 ci.env root 600 refused
nobody 700 ci.env root 600 refused
EOF
  if "$check" "$work/missing" 2>/dev/null; then fail "the settings check accepts a missing folder"; fi
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "the package $deb is as it should be"
