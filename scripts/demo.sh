#!/usr/bin/env bash
# The demo: installs what is missing, builds, makes the demo configuration
# database and runs the gateway on it until Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" -DGW_BENCH=OFF
app="$root/build/app"
"$root/build/tools/mkconfigdb/mkconfigdb" "$app/tervan.db" "$root/tests/fixtures/schema.sql" "$root/demo/demo.sql"
echo "demo: gateway on $app/tervan.db (Ctrl-C stops it)"
exec "$app/gateway" "$app/tervan.db"
