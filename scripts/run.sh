#!/usr/bin/env bash
# Installs what is needed, builds, and runs the system's main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build/run"
echo "Built: $root/build/run/helper/com.quillon.Quillon.Helper and $root/build/run/dnstool/ResolverHook"
