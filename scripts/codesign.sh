#!/bin/sh
# codesign.sh <executable> <identifier> <leaf-cert.pem> <leaf-key.pem> [chain.pem]
#
# Signs an ELF program in place, as docs/code-signing.md describes: the program gets a
# non-loaded section .quillon_signature of fixed size, zero-filled; the signed payload names
# <identifier>, the size and the SHA-256 of the program as it then is (signature bytes all
# zero); the CMS SignedData (DER, carrying the leaf and the certificates of [chain.pem]) is
# written into the section. Signing again replaces an earlier signature.
set -eu

if [ $# -lt 4 ] || [ $# -gt 5 ]; then
  echo "usage: $0 <executable> <identifier> <leaf-cert.pem> <leaf-key.pem> [chain.pem]" >&2
  exit 2
fi
exe=$1
identifier=$2
cert=$3
key=$4
chain=${5:-}
section=.quillon_signature
section_size=16384
# Verifiers refuse larger programs before hashing them (CodeSignature::kMaxExecutableSize).
max_size=134217728

case $identifier in
  *[!A-Za-z0-9._-]*|'') echo "$0: identifier must be [A-Za-z0-9._-]+" >&2; exit 2 ;;
esac
[ ${#identifier} -le 255 ] || { echo "$0: identifier too long" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

head -c $section_size /dev/zero > "$work/zeros"
objcopy --remove-section "$section" "$exe" "$work/exe"
objcopy --add-section "$section=$work/zeros" --set-section-flags "$section=noload,readonly" \
  "$work/exe"

# The section's file offset, from its row in the section table.
offset=$(readelf -S -W "$work/exe" | awk -v name="$section" '
  { sub(/^ *\[ *[0-9]+\]/, "") }
  $1 == name { print $4; exit }')
[ -n "$offset" ] || { echo "$0: could not place $section" >&2; exit 1; }
offset=$((0x$offset))

size=$(($(wc -c < "$work/exe")))
[ "$size" -le $max_size ] || { echo "$0: program larger than $max_size bytes" >&2; exit 1; }
digest=$(sha256sum "$work/exe" | cut -d' ' -f1)
printf 'quillon-code-signature-v2\nidentifier=%s\nsize=%s\nsha256=%s\n' "$identifier" "$size" \
  "$digest" > "$work/payload"
set -- -certfile "$chain"
[ -n "$chain" ] || set --
openssl cms -sign -binary -nodetach -md sha256 -in "$work/payload" -signer "$cert" \
  -inkey "$key" "$@" -outform DER -out "$work/signature"
signature_size=$(wc -c < "$work/signature")
[ "$signature_size" -le $section_size ] || { echo "$0: signature larger than $section_size bytes" >&2; exit 1; }
dd if="$work/signature" of="$work/exe" bs=1 seek="$offset" conv=notrunc status=none

# Keep the program's mode; replace it in one step.
chmod --reference="$exe" "$work/exe"
mv "$work/exe" "$exe"
