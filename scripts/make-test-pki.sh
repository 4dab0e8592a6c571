#!/bin/sh
# make-test-pki.sh <dir> <team>
#
# Makes a throw-away code-signing PKI in <dir> (created if needed) for tests and demos. Never
# use it for anything else: its keys lie unencrypted beside the certificates.
#
# Files, all PEM (<name>.pem certificate, <name>.key its private key):
#   anchors.pem                  the trust anchors file: root.pem only
#   root                         self-signed root
#   intermediate                 CA below root, no marker
#   devid-intermediate           CA below root with the Developer ID CA marker 1.2.840.113635.100.6.2.6
#   untrusted-root               a second self-signed root, not in anchors.pem
# Signing leaves (extendedKeyUsage codeSigning), each with <name>-chain.pem, its CA certificate:
#   appstore                     App Store marker 1.2.840.113635.100.6.1.9, OU=<team>, under intermediate
#   devid                        Developer ID marker 1.2.840.113635.100.6.1.13, OU=<team>, under devid-intermediate
#   devid-other-team             as devid, but OU=OTHERTEAM0
#   devid-no-team                as devid, but no OU
#   devid-plain-ca               as devid, but under intermediate (no CA marker)
#   no-marker                    no marker, OU=<team>, under intermediate
#   untrusted-appstore           as appstore, but under untrusted-root
#
# Sign a program with one of them:
#   scripts/codesign.sh <program> <identifier> <dir>/devid.pem <dir>/devid.key <dir>/devid-chain.pem
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 <dir> <team>" >&2
  exit 2
fi
dir=$1
team=$2
mkdir -p "$dir"
cd "$dir"

cat > pki.cnf <<CNF
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = unused
[ root ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ intermediate ]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ devid_intermediate ]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.2.840.113635.100.6.2.6 = ASN1:NULL
[ leaf ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ appstore ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.2.840.113635.100.6.1.9 = ASN1:NULL
[ devid ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.2.840.113635.100.6.1.13 = ASN1:NULL
CNF

newkey() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1.key" 2>/dev/null
}

# root <name> <subject>
root() {
  newkey "$1"
  openssl req -new -x509 -config pki.cnf -extensions root -key "$1.key" -subj "$2" \
    -days 30 -sha256 -out "$1.pem"
}

# issue <name> <subject> <issuer> <extensions section>
issue() {
  newkey "$1"
  openssl req -new -config pki.cnf -key "$1.key" -subj "$2" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial \
    -extfile pki.cnf -extensions "$4" -days 30 -sha256 -out "$1.pem" 2>/dev/null
  rm -f "$1.csr"
  cp "$3.pem" "$1-chain.pem"
}

root root "/CN=Quillon Test Root"
root untrusted-root "/CN=Quillon Untrusted Test Root"
issue intermediate "/CN=Quillon Test Intermediate" root intermediate
issue devid-intermediate "/CN=Quillon Test Developer ID CA" root devid_intermediate
issue appstore "/CN=App Store Test Signer/OU=$team" intermediate appstore
issue devid "/CN=Developer ID Test Signer/OU=$team" devid-intermediate devid
issue devid-other-team "/CN=Developer ID Test Signer/OU=OTHERTEAM0" devid-intermediate devid
issue devid-no-team "/CN=Developer ID Test Signer" devid-intermediate devid
issue devid-plain-ca "/CN=Developer ID Test Signer/OU=$team" intermediate devid
issue no-marker "/CN=Unmarked Test Signer/OU=$team" intermediate leaf
issue untrusted-appstore "/CN=App Store Test Signer/OU=$team" untrusted-root appstore
cp root.pem anchors.pem
