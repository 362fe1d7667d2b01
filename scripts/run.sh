#!/usr/bin/env bash
# Builds the application on a fresh Debian 12 machine and starts it from a copy of its install
# tree, whose property list (share/varnel-software-manager/Info.plist) is the program's whole
# configuration (docs/demo.md):
#
#   run.sh                     the demo: starts the local demo service (identity service,
#                              backend, package host) and the program pointed at it; the demo
#                              keeps its authority, keys, sign-ins and releases in
#                              build/run/demo/ from run to run
#   run.sh --fresh             the demo, started afresh: what it kept is removed first
#   run.sh --config INFO.PLIST the program with a deployment's own property list
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: run.sh [--fresh | --config INFO.PLIST]" >&2
  exit 2
}
say() { echo "run.sh: $*"; }

fresh=()
config=
case $# in
  0) ;;
  1) [ "$1" = --fresh ] || usage
     fresh=(--fresh) ;;
  2) [ "$1" = --config ] || usage
     config=$(realpath -e -- "$2") ;;
  *) usage ;;
esac

bash scripts/install-deps.sh
# Everything but the tests and benchmarks: the program and what its install tree holds, the
# demo service and what makes the demo's packages. Configured once: the build runs CMake again
# by itself when a CMakeLists.txt changed.
if [ ! -f build/run/build.ninja ] || [ CMakePresets.json -nt build/run/CMakeCache.txt ]; then
  say "configuring build/run"
  cmake --preset run >/dev/null
fi
say "building build/run"
cmake --build --preset run

if [ -n "$config" ]; then
  # A copy of its own, apart from the demo's, which trusts the demo's packages.
  copy=build/run/configured
  say "installing the program into $copy"
  cmake --install build/run --prefix "$copy" >/dev/null
  cp -- "$config" "$copy/share/varnel-software-manager/Info.plist"
  # The browser returns from the sign-in through the desktop entry of the callback scheme.
  bash scripts/register-desktop-entry.sh "$copy/bin/varnel-software-manager"
  say "starting the program"
  exec "$copy/bin/varnel-software-manager"
fi

run=build/run/demo
program="$PWD/$run/install/bin/varnel-software-manager"
info="$run/install/share/varnel-software-manager/Info.plist"

# The install copy, the demo's packages and certificate folder, then the service itself
# (docs/demo.md). It is ready once it has written the copy's property list, which is then newer
# than this start (the last run's, and the shipped one the install puts there for a moment, are
# older). It ends with this command; the wait lets it release the demo folder first.
started=$(mktemp)
bash scripts/demo-service.sh "${fresh[@]}" build/run "$run" &
service=$!
trap 'rm -f -- "$started"; kill "$service" 2>/dev/null && wait "$service"; true' EXIT
until [ "$info" -nt "$started" ]; do
  if ! kill -0 "$service" 2>/dev/null; then
    status=0
    wait "$service" || status=$?
    if [ "$status" -eq 3 ]; then
      echo "run.sh: the demo's kept state cannot be used (see above);" \
        "bash scripts/run.sh --fresh starts the demo afresh, with a new sign-in" >&2
    else
      echo "run.sh: the demo service did not start (exit status $status)" >&2
    fi
    exit 1
  fi
  sleep 0.05
done
# The browser returns from the sign-in through the desktop entry of the callback scheme.
bash scripts/register-desktop-entry.sh "$program"
echo "run.sh: publish the newer release with: kill -USR1 $service"

say "starting the program"
bwrap --dev-bind / / --bind "$run/certificates" /etc/ssl/certs --die-with-parent -- "$program"
