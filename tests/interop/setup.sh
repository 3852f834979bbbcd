#!/bin/sh
# Installs the pinned js-libp2p peer for the interop tests from the lock file.
set -eu
cd "$(dirname "$0")"
exec npm ci --no-audit --no-fund
