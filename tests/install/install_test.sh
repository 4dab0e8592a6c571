#!/usr/bin/env bash
# install_test.sh <build-dir> <source-dir> <signing-team>: installs the build tree under a
# temporary DESTDIR, checks what lands where and what the units name, then starts the installed
# daemon with its socket, logger and trust anchors moved into the temporary folder, sees it answer
# a signed copy of the installed client and refuse the unsigned one, and sees it end on SIGTERM.
# Every wait is for the thing checked; the bounds only fail a broken program.
set -euo pipefail
build=$1 source=$2 team=$3
service=com.quillon.Quillon.Helper
# Not /usr, so that a unit naming a fixed path is caught.
prefix=/opt/quillon
tmp=$(mktemp -d /tmp/install-test.XXXXXX)
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then kill -KILL "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

stage=$tmp/stage
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || {
  cat "$tmp/install.log" >&2; fail "cmake --install"; }

daemon=$prefix/libexec/quillon/$service
for path in "$daemon" $prefix/libexec/quillon/ResolverHook $prefix/bin/quillon-client; do
  [ -f "$stage$path" ] && [ -x "$stage$path" ] || fail "$path is not installed as a program"
  # Root runs these: nobody but the owner may change them.
  [ -z "$(find "$stage$path" -perm /022)" ] || fail "$path is writable by group or others"
done
units=$stage$prefix/lib/systemd/system
[ -f "$units/$service.socket" ] || fail "socket unit is not installed"
[ -f "$units/$service.service" ] || fail "service unit is not installed"
exec_start=$(sed -n 's/^ExecStart=//p' "$units/$service.service")
[ "$exec_start" = "$daemon" ] || fail "service unit starts '$exec_start', not $daemon"
tools=$(sed -n 's/^Environment=QUILLON_DNS_TOOLS=//p' "$units/$service.service")
[ "$tools" = "$prefix/libexec/quillon/ResolverHook" ] || fail "service unit names the DNS tool '$tools'"
listen=$(sed -n 's/^ListenSequentialPacket=//p' "$units/$service.socket")
[ "$listen" = "/run/$service" ] || fail "socket unit listens on '$listen'"

# A throw-away signing identity for a copy of the installed client.
pki=$tmp/pki
sh "$source/scripts/make-test-pki.sh" "$pki" "$team" >/dev/null 2>&1 || fail "make-test-pki.sh"
signed=$tmp/signed-client
cp "$stage$prefix/bin/quillon-client" "$signed"
sh "$source/scripts/codesign.sh" "$signed" com.quillon.Quillon \
  "$pki/devid.pem" "$pki/devid.key" "$pki/devid-chain.pem" || fail "codesign.sh"

run=$tmp/run
mkdir -m 0755 "$run"
socket=$run/$service
XPC_SERVICE_DIR=$run SYSLOG_SOCKET=$tmp/no-logger QUILLON_RUNTIME_DIR=$run \
  QUILLON_TRUST_ANCHORS=$pki/anchors.pem "$stage$daemon" 2>"$tmp/daemon.err" &
daemon_pid=$!

# The path appears at bind, before the daemon listens: wait until a connection is accepted.
accepts() {
  python3 - "$socket" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
try:
    s.connect(sys.argv[1])
except OSError:
    sys.exit(1)
PY
}
served=0
for _ in $(seq 600); do
  if accepts; then served=1; break; fi
  kill -0 "$daemon_pid" 2>/dev/null || { cat "$tmp/daemon.err" >&2; fail "daemon ended before serving"; }
  sleep 0.1
done
[ "$served" -eq 1 ] || fail "no connection accepted at $socket within 60 s"
[ -S "$socket" ] || fail "$socket is not a socket"

answer=$(timeout 60 "$signed" --socket "$socket" version) || fail "signed client: status $?"
[ "$answer" = "3.0.0" ] || fail "signed client got '$answer'"
status=0
answer=$(timeout 60 "$stage$prefix/bin/quillon-client" --socket "$socket" version 2>/dev/null) || status=$?
[ "$status" -eq 1 ] && [ -z "$answer" ] || fail "unsigned client: status $status, '$answer'"

# SIGTERM ends the daemon; the bound only fails one that ignores it.
kill -TERM "$daemon_pid"
timeout 60 tail --pid="$daemon_pid" -s 0.1 -f /dev/null || fail "daemon still runs 60 s after SIGTERM"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=""
[ "$status" -eq $((128 + 15)) ] || fail "daemon ended with $status on SIGTERM"
echo "installed, served and ended on SIGTERM"
