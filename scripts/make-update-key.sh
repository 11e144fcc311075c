#!/bin/sh
# Creates the Ed25519 key pair that signs Vantaro's update archives.
#
#   scripts/make-update-key.sh PRIVATE-KEY-FILE
#
# Writes the private key (PEM, readable by its owner only) to PRIVATE-KEY-FILE and prints the public key as
# base64 of its 32 raw bytes: put that text into platform/update/update-config.json as "publicEDKey".
# Keep the private key out of the repository, with the release manager; whoever holds it can ship updates.
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 PRIVATE-KEY-FILE" >&2
    exit 2
fi
key=$1
if [ -e "$key" ]; then
    echo "$key exists already; refusing to overwrite a signing key" >&2
    exit 1
fi

umask 077
openssl genpkey -algorithm ed25519 -out "$key"
# The DER form of an Ed25519 public key ends with the 32 raw key bytes.
openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | base64 -w0
echo
