#!/usr/bin/env bash
# Installs a build into a temporary DESTDIR and checks the installed tree; then starts the installed
# qarvod with -D on a copy of the installed base directory (loopback ports only) and runs the
# installed qarvo-cli against it. Run by CTest (test "install_tree") with the configured paths:
#   check_install.sh CMAKE BUILD_DIR BINDIR SBINDIR BASE_DIR CONF_DIR MANDIR SYSTEMD_LIBDIR
set -euo pipefail
[ $# -eq 8 ] || { echo "usage: $0 CMAKE BUILD BINDIR SBINDIR BASE CONF MANDIR SYSTEMD_LIBDIR" >&2; exit 2; }
cmake=$1 build=$2 bindir=$3 sbindir=$4 base=$5 confdir=$6 mandir=$7 systemd=$8

work=$(mktemp -d "${TMPDIR:-/tmp}/qarvo-install.XXXXXX")
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid"
    wait "$daemon_pid" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check_install: $*" >&2; [ -f "$work/daemon.log" ] && cat "$work/daemon.log" >&2; exit 1; }

dest=$work/dest
DESTDIR=$dest "$cmake" --install "$build" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }

# The installed tree.
for f in "$sbindir/qarvod" "$bindir/qarvo-cli" "$bindir/qarvo-flowdump"; do
  [ -x "$dest$f" ] || fail "missing program $f"
done
for f in "$confdir/qarvo.conf" "$base/etc/applications" "$base/etc/services" "$base/etc/protocols" \
         "$base/flags/flags.txt" "$base/languages/en_US/general.txt" \
         "$mandir/man8/qarvod.8" "$mandir/man1/qarvo-cli.1" "$mandir/man1/qarvo-flowdump.1" \
         "$systemd/systemd/system/qarvod.service" "$systemd/sysusers.d/qarvo.conf" \
         "$systemd/tmpfiles.d/qarvo.conf"; do
  [ -f "$dest$f" ] || fail "missing file $f"
done
for d in users users/functions var var/log var/jobs var/sites etc/acl; do
  [ -d "$dest$base/$d" ] || fail "missing directory $base/$d"
done
[ "$(stat -c %a "$dest$base/users")" = 750 ] || fail "$base/users is not mode 750"
[ -e "$dest$base/etc/qarvo.conf" ] && fail "the configuration belongs in $confdir, not the base directory"
find "$dest" -name .keep | grep -q . && fail "placeholder files installed"
unit=$dest$systemd/systemd/system/qarvod.service
grep -qx "ExecStart=$sbindir/qarvod -f -D $base -c $confdir/qarvo.conf" "$unit" || fail "unit ExecStart"
for key in User=qarvo NoNewPrivileges=yes ProtectSystem=strict "ReadWritePaths=$base" PrivateTmp=yes \
           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6"; do
  grep -qx "$key" "$unit" || fail "unit lacks $key"
done
if command -v groff >/dev/null; then
  for m in "$dest$mandir"/man*/qarvo*; do
    out=$(groff -man -ww -z "$m" 2>&1) || fail "groff failed on $m"
    [ -z "$out" ] || fail "groff warnings on $m: $out"
  done
fi

# The installed programs on a copy of the installed base directory.
ports=$(python3 -c 'import socket
s=[socket.socket() for _ in range(2)]
[x.bind(("127.0.0.1", 0)) for x in s]
print(" ".join(str(x.getsockname()[1]) for x in s))')
read -r cli_port flow_port <<<"$ports"
cp -a "$dest$base" "$work/base"
sed -e "s|^#cli_url .*|cli_url tcp://127.0.0.1:$cli_port|" -e "s|^#flow_url .*|flow_url udp://127.0.0.1:$flow_port|" \
  "$dest$confdir/qarvo.conf" >"$work/qarvo.conf"
grep -q "^cli_url tcp://127.0.0.1:$cli_port$" "$work/qarvo.conf" || fail "no cli_url line to set in qarvo.conf"
"$dest$sbindir/qarvod" -D "$work/base" -R root >"$work/root.txt" || fail "qarvod -R failed"
sed -n "s/^The password for this account is '\(.*\)'$/\1/p" "$work/root.txt" >"$work/pw"
[ -s "$work/pw" ] || fail "no password from qarvod -R"
"$dest$sbindir/qarvod" -f -D "$work/base" -c "$work/qarvo.conf" >"$work/daemon.log" 2>&1 &
daemon_pid=$!
cli=("$dest$bindir/qarvo-cli" -e "tcp://127.0.0.1:$cli_port" --no-history)
up=""
for _ in $(seq 1 100); do
  grep -q "Running as PID" "$work/daemon.log" && { up=1; break; }
  kill -0 "$daemon_pid" 2>/dev/null || fail "the installed daemon ended"
  sleep 0.1
done
[ -n "$up" ] || fail "the installed daemon did not come up"
out=$("${cli[@]}" -u root -p "$work/pw" -c "system show version" -c "site list") || fail "qarvo-cli failed ($?)"
grep -q "^Build Information:" <<<"$out" || fail "unexpected reply: $out"
grep -q '"Administrative Site"' <<<"$out" || fail "unexpected reply: $out"
# Label files were loaded from the installed base directory.
grep -q "Could not open" "$work/daemon.log" && fail "label files missing in the installed base"
status=0
"${cli[@]}" -c "session get sessionid" >/dev/null 2>&1 || status=$?
[ "$status" = 4 ] || fail "a refused command should exit with 4, not $status"
kill -TERM "$daemon_pid"
wait "$daemon_pid" || fail "the installed daemon did not stop cleanly"
daemon_pid=""
echo "install tree and installed programs OK"
