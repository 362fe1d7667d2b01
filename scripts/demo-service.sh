#!/usr/bin/env bash
# The demo's start-up, shared by the run command and the end-to-end test: installs a copy of a
# build's install tree, makes the demo product's packages and the trust settings that accept
# them, gives the program a certificate folder that holds the demo's authority, and then runs
# the demo service in this process (its pid is this script's), which writes the copy's property
# list when it is ready (docs/demo.md).
#
#   demo-service.sh [--fresh] BUILD_DIR DEMO_FOLDER
#
# DEMO_FOLDER keeps the demo from run to run: install/ (the copy; bin/varnel-software-manager,
# and the property list share/varnel-software-manager/Info.plist once the service is ready),
# packages/ (with their keys), certificates/ (to be mounted over /etc/ssl/certs for the
# program) and service/ (the service's state: its authority, keys, sign-ins and releases).
# What did not change since the last run is not made again. --fresh removes all of it first.
# One demo at a time uses a folder (exit status 1 otherwise); exit status 3: the service's kept
# state cannot be used, and is left as it is.
# SIGUSR1 publishes the next release, SIGINT or SIGTERM stops the service.
set -euo pipefail
usage="usage: demo-service.sh [--fresh] BUILD_DIR DEMO_FOLDER"
fresh=
if [ "${1:-}" = --fresh ]; then
  fresh=1
  shift
fi
[ $# -eq 2 ] || { echo "$usage" >&2; exit 2; }
build=$(realpath -e -- "$1")
demo=$2
cd "$(dirname "$0")/.."

mkdir -p -- "$demo"
demo=$(realpath -e -- "$demo")
# Held by this process and, across the exec below, by the service until it ends.
exec {lock}>"$demo/lock"
if ! flock -n "$lock"; then
  echo "demo-service.sh: another demo is running over $demo" >&2
  exit 1
fi
if [ -n "$fresh" ]; then
  echo "demo: starting afresh (a new authority, new keys, no sign-in, the first release)"
  find "$demo" -mindepth 1 -maxdepth 1 ! -name lock -exec rm -rf -- {} +
fi

# Installed in place: cmake copies only the files that changed since the last run. Then the
# shipped, unconfigured property list goes, so that a property list at the copy's path is
# always the one the service wrote.
echo "demo: installing the program into $demo/install"
cmake --install "$build" --prefix "$demo/install" >/dev/null
rm -f -- "$demo/install/share/varnel-software-manager/Info.plist"

# The demo product's packages of 1.0.0 and 1.1.0, signed and notarized by a demo authority
# and notary that the copy's stand-in tools trust.
bash tools/demo-service/make-demo-packages.sh "$build" "$demo/packages" "$demo/install"

# Qt reads trusted authorities only from the system's certificate folders, /etc/ssl/certs
# first, never from SSL_CERT_FILE or SSL_CERT_DIR: the program sees a copy of that folder with
# the demo's authority added, mounted over it in a namespace of its own. Copied again when the
# system's changed since (the copy keeps its time, and the service's addition makes it newer).
certificates="$demo/certificates"
if [ ! -d "$certificates" ] || [ /etc/ssl/certs -nt "$certificates" ]; then
  echo "demo: copying /etc/ssl/certs for the program's view of it"
  rm -rf -- "$certificates" "$certificates.partial"
  cp -a /etc/ssl/certs "$certificates.partial"
  mv -T -- "$certificates.partial" "$certificates"
fi

echo "demo: starting the demo service"
exec "$build/libexec/varnel-software-manager/varnel-demo-service" --state "$demo/service" \
  --release "1.0.0=$demo/packages/1.0.0.pkg" --release "1.1.0=$demo/packages/1.1.0.pkg" \
  --base-property-list resources/Info.plist \
  --property-list "$demo/install/share/varnel-software-manager/Info.plist" \
  --trust-folder "$certificates"
