#!/usr/bin/env bash
# Builds the application on a fresh Debian 12 machine and starts it from a copy of its install
# tree, whose property list (share/varnel-software-manager/Info.plist) is the program's whole
# configuration (docs/demo.md):
#
#   run.sh                     the demo: starts the local demo service (identity service,
#                              backend, package host) and the program pointed at it
#   run.sh --config INFO.PLIST the program with a deployment's own property list
set -euo pipefail
cd "$(dirname "$0")/.."

config=
case $# in
  0) ;;
  2) [ "$1" = --config ] || { echo "usage: run.sh [--config INFO.PLIST]" >&2; exit 2; }
     config=$(realpath -e -- "$2") ;;
  *) echo "usage: run.sh [--config INFO.PLIST]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh
# Everything but the tests and benchmarks: the program and what its install tree holds, the
# demo service and what makes the demo's packages.
cmake --preset run >/dev/null
cmake --build --preset run

run=build/run/demo
rm -rf "$run"
program="$PWD/$run/install/bin/varnel-software-manager"
info="$run/install/share/varnel-software-manager/Info.plist"

if [ -n "$config" ]; then
  cmake --install build/run --prefix "$run/install" >/dev/null
  cp -- "$config" "$info"
  # The browser returns from the sign-in through the desktop entry of the callback scheme.
  bash scripts/register-desktop-entry.sh "$program" >/dev/null
  exec "$program"
fi

# The install copy, the demo's packages and certificate folder, then the service itself
# (docs/demo.md).
bash scripts/demo-service.sh build/run "$run" &
service=$!
trap 'kill "$service" 2>/dev/null || true' EXIT
for _ in $(seq 600); do
  [ -e "$info" ] && break
  kill -0 "$service" 2>/dev/null || { echo "run.sh: the demo service did not start" >&2; exit 1; }
  sleep 0.1
done
[ -e "$info" ] || { echo "run.sh: the demo service wrote no property list" >&2; exit 1; }
# The browser returns from the sign-in through the desktop entry of the callback scheme.
bash scripts/register-desktop-entry.sh "$program" >/dev/null
echo "run.sh: publish the newer release with: kill -USR1 $service"

bwrap --dev-bind / / --bind "$run/certificates" /etc/ssl/certs --die-with-parent -- "$program"
