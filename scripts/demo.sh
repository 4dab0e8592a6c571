#!/usr/bin/env bash
# scripts/demo.sh: the system's main job, end to end, for a person to watch (needs root).
#
# Installs what is needed and builds, then inside new network, mount and PID namespaces (nothing
# touches the host's network, /run or processes, and everything ends with the namespaces):
# makes a throw-away OpenVPN server on the namespace's loopback that pushes two DNS servers, seeds
# a store file with the system's DNS settings, starts the helper daemon, and connects with the
# client CLI (signed with a throw-away code-signing PKI). It prints every callback as it arrives,
# the daemon's log messages, and the store's DNS entries before, during and after the tunnel;
# then it disconnects and cleans everything up.
#
# Environment: DEMO_SECONDS (how long the tunnel stays up, default 6), DEMO_DNS (the connect
# request's DNS list, default 10.8.0.1,10.8.0.2; "-" for none, so the pushed servers are used),
# QUILLON_DEMO_BUILD (build folder, default build/run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLON_DEMO_BUILD:-$root/build/run}

if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "$0: needs root (network namespaces, tun devices)" >&2; exit 1; }
  "$root/scripts/install-deps.sh"
  "$root/scripts/build.sh" "$build"
  # --kill-child: if unshare itself is killed, the namespace's first process (and so everything
  # in it) goes too.
  exec unshare --net --mount --pid --fork --kill-child --mount-proc "$0" --inside
fi

# ---- inside the namespaces; this shell is their first process
service=com.quillon.Quillon.Helper
seconds=${DEMO_SECONDS:-6}
dns=${DEMO_DNS:-10.8.0.1,10.8.0.2}
helper=$build/helper/$service
tool=$build/dnstool/ResolverHook
cli=$build/client/quillon-client

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

mount -t tmpfs -o mode=0755,size=64m demo-run /run
ip link set lo up
dir=$(mktemp -d /run/quillon-demo.XXXXXX)
store=$dir/dynamic-store.plist

cleanup() {
  trap - EXIT INT TERM
  # (errexit is on: the daemon's SIGTERM status must not end the clean-up here.)
  [ -z "${client_pid:-}" ] || kill "$client_pid" 2>/dev/null || true
  if [ -n "${daemon_pid:-}" ]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  # Whatever is left in this PID namespace (OpenVPN, log reader) ends now.
  kill -KILL -1 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

print_store() {
  python3 - "$store" <<'PY'
import plistlib, sys
try:
    with open(sys.argv[1], "rb") as f:
        store = plistlib.load(f)
except FileNotFoundError:
    store = {}
for key in sorted(store):
    value = store[key]
    if isinstance(value, dict) and "ServerAddresses" in value:
        extra = " (marker: %s)" % ",".join(value["MetaData"]) if "MetaData" in value else ""
        print("  %-62s %s%s" % (key, " ".join(value["ServerAddresses"]), extra))
    elif "DNS" in key or "ResolverHook" in key:
        print("  %-62s %s" % (key, value))
PY
}

say "Setting up: OpenVPN server, store, code-signing PKI"
mkdir "$dir/openvpn" "$dir/pki"
DYNAMIC_STORE_FILE=$store "$root/scripts/e2e-fixture.sh" "$dir/openvpn"
read -r user password <"$dir/openvpn/credentials"
python3 - "$store" <<'PY'
import plistlib, sys
service = "8A1F0C2E-DE30-4F00-9D00-000000000001"
store = {
    "State:/Network/Global/IPv4": {"PrimaryService": service, "Router": "192.0.2.1"},
    "State:/Network/Global/DNS": {"ServerAddresses": ["192.0.2.53"], "DomainName": "home.example"},
    "State:/Network/Service/%s/DNS" % service: {"ServerAddresses": ["192.0.2.53", "192.0.2.54"]},
    "Setup:/Network/Service/%s/DNS" % service: {"ServerAddresses": ["198.51.100.53"]},
}
with open(sys.argv[1], "wb") as f:
    plistlib.dump(store, f)
PY
team=$(sed -n 's/^QUILLON_SIGNING_TEAM:STRING=//p' "$build/CMakeCache.txt")
"$root/scripts/make-test-pki.sh" "$dir/pki" "${team:-UNSETTEAMID}" >/dev/null 2>&1
cp "$cli" "$dir/quillon-client"
"$root/scripts/codesign.sh" "$dir/quillon-client" com.quillon.Quillon \
  "$dir/pki/devid.pem" "$dir/pki/devid.key" "$dir/pki/devid-chain.pem"

openvpn --config "$dir/openvpn/server.conf" >"$dir/openvpn/server.log" 2>&1 &

# The daemon's system log: print each message as it arrives.
python3 -u - "$dir/log" <<'PY' &
import re, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
while True:
    message = s.recv(65536).decode("utf-8", "replace")
    message = re.sub(r"^<\d+>[^:]*: ", "", message)  # priority and identity
    for line in message.splitlines() or [""]:
        print("  log | " + line, flush=True)
PY
until [ -S "$dir/log" ]; do sleep 0.1; done

# The daemon runs only the programs named for their roles: the system's OpenVPN and the built DNS
# tool, which does not lie beside the built daemon.
openvpn=$(command -v openvpn)
XPC_SERVICE_DIR=$dir SYSLOG_SOCKET=$dir/log DYNAMIC_STORE_FILE=$store \
  QUILLON_TRUST_ANCHORS=$dir/pki/anchors.pem QUILLON_OPENVPN_PROGRAMS=$openvpn \
  QUILLON_DNS_TOOLS=$tool "$helper" &
daemon_pid=$!
for _ in $(seq 100); do [ -S "$dir/$service" ] && break; sleep 0.1; done
[ -S "$dir/$service" ] || { echo "the daemon did not start" >&2; exit 1; }

say "Store before the tunnel"
print_store

say "Connecting (domain \"demo\", DNS ${dns}); callbacks as they arrive"
dns_args=(--dns "$dns")
[ "$dns" = - ] && dns_args=()
# The CLI takes the password from its environment, never from its command line.
exec {events}< <(QUILLON_PASSWORD=$password "$dir/quillon-client" --socket "$dir/$service" \
  connect --domain demo --openvpn "$openvpn" --config "$dir/openvpn/client.conf" \
  --dns-tool "$tool" "${dns_args[@]}" --username "$user" --duration "$seconds" 2>&1)
client_pid=$!
connected=0
status=1
while IFS= read -r -t 30 line <&"$events"; do
  printf '  callback | %s\n' "$line"
  case $line in
    "openvpnConnect: demo")
      connected=1
      say "Store while the tunnel is up"
      print_store ;;
    "openvpnDisconnect: demo")
      [ $connected = 1 ] && status=0
      break ;;
  esac
done
wait "$client_pid" 2>/dev/null || true
client_pid=

say "Store after the tunnel"
print_store
[ $status = 0 ] && say "Done: connected, switched DNS, disconnected, restored" ||
  say "The tunnel did not come up and go down as expected"
exit $status
