#!/usr/bin/env bash
# Installs what is needed, builds, and runs the system's main job: a real OpenVPN tunnel through
# the helper daemon, with the DNS switch and restore, inside throw-away namespaces (see demo.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec "$root/scripts/demo.sh" "$@"
