#!/bin/sh
# Signs an EFI image for the Secure Boot rows.
#
#   sign-efi.sh KEY CERT IN OUT
#
# KEY is a PEM private key, encrypted or not; the passphrase of an encrypted
# one comes from the environment variable SIGN_KEY_PASSPHRASE (never from the
# command line, which other processes can read). The decrypted key exists
# only in a private directory for the length of the signing.
set -eu
[ $# -eq 4 ] || { echo "usage: sign-efi.sh KEY CERT IN OUT" >&2; exit 2; }
key=$1 cert=$2 in=$3 out=$4
umask 077
private=$(mktemp -d "${TMPDIR:-/tmp}/sign-efi.XXXXXX")
trap 'rm -rf "$private"' EXIT INT TERM
if [ -n "${SIGN_KEY_PASSPHRASE+set}" ]; then
  openssl pkey -in "$key" -passin env:SIGN_KEY_PASSPHRASE -out "$private/key.pem"
else
  openssl pkey -in "$key" -out "$private/key.pem"
fi
sbsign --key "$private/key.pem" --cert "$cert" --output "$out.tmp" "$in" 2>"$private/sbsign.log" ||
  { cat "$private/sbsign.log" >&2; exit 1; }
sbverify --cert "$cert" "$out.tmp" >/dev/null
chmod 644 "$out.tmp"
mv "$out.tmp" "$out"
