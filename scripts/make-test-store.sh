#!/usr/bin/env bash
# Makes a certificate store for the secure server on Linux: the folder STORE under ROOT with a
# self-signed certificate for localhost and 127.0.0.1 that allows server authentication
# (server.pem) and its private key (server.key). Prints the line that points the servers at ROOT,
# and the certificate's serial number as a host passes it to StartSecureServer (hexadecimal
# digits in pairs, most significant first: SERIAL 0x1001 prints 1001).
# Usage: scripts/make-test-store.sh ROOT [STORE] [SERIAL]   (STORE defaults to MY, SERIAL to 0x1001)
set -euo pipefail
root=${1:?usage: scripts/make-test-store.sh ROOT [STORE] [SERIAL]}
store=${2:-MY}
serial=${3:-0x1001}
case "$store" in
  */*|.|..|"") echo "a store name is one folder name" >&2; exit 2 ;;
esac
mkdir -p "$root/$store"
chmod 700 "$root/$store"
umask 077
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -set_serial "$serial" \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -addext extendedKeyUsage=serverAuth \
  -keyout "$root/$store/server.key" -out "$root/$store/server.pem" 2>/dev/null
echo "export VEK_CERTIFICATE_STORE_ROOT=$(cd "$root" && pwd)"
serial_text=$(openssl x509 -in "$root/$store/server.pem" -noout -serial)
echo "serial number: ${serial_text#serial=}"
