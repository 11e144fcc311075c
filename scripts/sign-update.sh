#!/bin/sh
# Signs an update archive for Vantaro's update feed.
#
#   scripts/sign-update.sh PRIVATE-KEY-FILE ARCHIVE
#
# Prints the enclosure attributes for the feed item: sparkle:edSignature (base64 of the Ed25519 signature
# of the whole archive) and length (its size in bytes). The updater refuses an archive unless both match.
set -eu

if [ $# -ne 2 ]; then
    echo "usage: $0 PRIVATE-KEY-FILE ARCHIVE" >&2
    exit 2
fi
key=$1
archive=$2

length=$(wc -c < "$archive" | tr -d ' ')
if [ "$length" -eq 0 ]; then
    echo "$archive is empty; refusing to sign it" >&2
    exit 1
fi
raw=$(mktemp)
trap 'rm -f "$raw"' EXIT
openssl pkeyutl -sign -rawin -inkey "$key" -in "$archive" -out "$raw"
signature=$(base64 -w0 < "$raw")
if [ -z "$signature" ]; then
    echo "openssl produced no signature" >&2
    exit 1
fi
echo "sparkle:edSignature=\"$signature\" length=\"$length\""
