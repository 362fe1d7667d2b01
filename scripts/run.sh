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
cmake --install build/run --prefix "$run/install" >/dev/null
program=$(realpath "$run/install/bin/varnel-software-manager")
info="$run/install/share/varnel-software-manager/Info.plist"
# The browser returns from the sign-in through the desktop entry of the callback scheme.
bash scripts/register-desktop-entry.sh "$program" >/dev/null

if [ -n "$config" ]; then
  cp -- "$config" "$info"
  exec "$program"
fi

# The demo product's packages of 1.0.0 and 1.1.0, signed and notarized by a demo authority
# and notary that the copy's stand-in tools trust.
bash tools/demo-service/make-demo-packages.sh build/run "$run/packages" "$run/install"

# Qt reads trusted authorities only from the system's certificate folders, /etc/ssl/certs
# first, never from SSL_CERT_FILE or SSL_CERT_DIR: the program sees a copy of that folder with
# the demo's authority added, mounted over it in a namespace of its own.
trust="$run/certificates"
mkdir -p "$trust"
cp -a /etc/ssl/certs/. "$trust/"

rm -f -- "$info"
build/run/libexec/varnel-software-manager/varnel-demo-service \
  --release "1.0.0=$run/packages/1.0.0.pkg" --release "1.1.0=$run/packages/1.1.0.pkg" \
  --base-property-list resources/Info.plist --property-list "$info" --trust-folder "$trust" &
service=$!
trap 'kill "$service" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -e "$info" ] && break
  kill -0 "$service" 2>/dev/null || { echo "run.sh: the demo service did not start" >&2; exit 1; }
  sleep 0.1
done
[ -e "$info" ] || { echo "run.sh: the demo service wrote no property list" >&2; exit 1; }
echo "run.sh: publish the newer release with: kill -USR1 $service"

bwrap --dev-bind / / --bind "$trust" /etc/ssl/certs --die-with-parent -- "$program"
