#!/usr/bin/env bash
# scripts/e2e-fixture.sh <dir>: writes a throw-away OpenVPN setup for the end-to-end tests and the
# demo into <dir> (which must exist and be private to the caller):
#   ca.pem, server.pem, server.key   a fresh EC certificate authority and server certificate
#   verify-user.sh                   the server's user/password check (via-file)
#   server.conf                      a UDP server on 127.0.0.1:1194 that pushes two DNS servers
#   client.conf                      the client side, for the helper's fixed OpenVPN command line
#   credentials                      "user password" that verify-user.sh accepts
# Run the server inside a network namespace of your own, e.g. `openvpn --config <dir>/server.conf`
# from `unshare -n` with lo up; it creates a tun device and listens on that namespace's loopback.
# Environment: E2E_PORT (default 1194), E2E_USER (default quillon), E2E_PASSWORD (default random),
# DYNAMIC_STORE_FILE (when set, the client config passes it on to the up and down commands:
# OpenVPN gives its scripts only variables of its own, not the environment it was started with).
# The daemon that runs client.conf must name the OpenVPN and the DNS tool the client gives
# (QUILLON_OPENVPN_PROGRAMS, QUILLON_DNS_TOOLS; the built ResolverHook is not beside the built
# daemon), and client.conf must be readable by the client's user.
set -euo pipefail

dir=${1:?usage: e2e-fixture.sh <dir>}
dir=$(cd "$dir" && pwd)
port=${E2E_PORT:-1194}
user=${E2E_USER:-quillon}
password=${E2E_PASSWORD:-$(openssl rand -hex 12)}
days=2

umask 077
cd "$dir"

openssl_quiet() { openssl "$@" 2>/dev/null; }

openssl_quiet req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout ca.key -out ca.pem -days "$days" -subj "/CN=Quillon e2e CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
openssl_quiet req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout server.key -out server.csr -subj "/CN=quillon-e2e-server"
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=serverAuth" >server.ext
openssl_quiet x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
  -out server.pem -days "$days" -extfile server.ext
rm -f server.csr server.ext ca.srl ca.key

printf '%s %s\n' "$user" "$password" >credentials

# OpenVPN hands the script a file holding the user name and the password, one per line.
cat >verify-user.sh <<EOF
#!/bin/sh
{ read -r user && read -r password; } <"\$1" || exit 1
[ "\$user" = '$user' ] && [ "\$password" = '$password' ]
EOF
chmod 700 verify-user.sh

cat >server.conf <<EOF
local 127.0.0.1
port $port
proto udp
dev tun
topology subnet
server 10.8.0.0 255.255.255.0
ca $dir/ca.pem
cert $dir/server.pem
key $dir/server.key
dh none
verify-client-cert none
username-as-common-name
script-security 2
auth-user-pass-verify $dir/verify-user.sh via-file
push "dhcp-option DNS 10.8.0.53"
push "dhcp-option DNS 10.8.0.54"
keepalive 1 5
explicit-exit-notify 1
verb 3
EOF

# The helper adds dev, management, hold, scripts and the IPv6 addresses on its command line.
cat >client.conf <<EOF
client
remote 127.0.0.1 $port
proto udp
nobind
ca $dir/ca.pem
remote-cert-tls server
auth-user-pass
auth-nocache
resolv-retry 0
connect-retry 1 1
verb 3
EOF
if [ -n "${DYNAMIC_STORE_FILE:-}" ]; then
  printf 'setenv DYNAMIC_STORE_FILE "%s"\n' "$DYNAMIC_STORE_FILE" >>client.conf
fi
