#!/usr/bin/env bash
# The demo's start-up, shared by the run command and the end-to-end test: installs a copy of a
# build's install tree, makes the demo product's packages and the trust settings that accept
# them, gives the program a certificate folder that holds the demo's authority, and then runs
# the demo service in this process (its pid is this script's), which writes the copy's property
# list when it is ready (docs/demo.md).
#
#   demo-service.sh BUILD_DIR DEMO_FOLDER
#
# DEMO_FOLDER is made afresh: install/ (the copy; bin/varnel-software-manager, and the
# property list share/varnel-software-manager/Info.plist once the service is ready),
# packages/, certificates/ (to be mounted over /etc/ssl/certs for the program).
# SIGUSR1 publishes the next release, SIGINT or SIGTERM stops the service.
set -euo pipefail
build=$(realpath -e -- "${1:?usage: demo-service.sh BUILD_DIR DEMO_FOLDER}")
demo=${2:?usage: demo-service.sh BUILD_DIR DEMO_FOLDER}
cd "$(dirname "$0")/.."

rm -rf -- "$demo"
mkdir -p -- "$demo"
demo=$(realpath -e -- "$demo")
# Installed under another name and moved into place without the shipped, unconfigured
# property list: a property list at the copy's path is always the one the service wrote.
cmake --install "$build" --prefix "$demo/install.partial" >/dev/null
rm -- "$demo/install.partial/share/varnel-software-manager/Info.plist"

# The demo product's packages of 1.0.0 and 1.1.0, signed and notarized by a demo authority
# and notary that the copy's stand-in tools trust.
bash tools/demo-service/make-demo-packages.sh "$build" "$demo/packages" "$demo/install.partial"

# Qt reads trusted authorities only from the system's certificate folders, /etc/ssl/certs
# first, never from SSL_CERT_FILE or SSL_CERT_DIR: the program sees a copy of that folder with
# the demo's authority added, mounted over it in a namespace of its own.
mkdir -p "$demo/certificates"
cp -a /etc/ssl/certs/. "$demo/certificates/"

mv -- "$demo/install.partial" "$demo/install"
exec "$build/libexec/varnel-software-manager/varnel-demo-service" \
  --release "1.0.0=$demo/packages/1.0.0.pkg" --release "1.1.0=$demo/packages/1.1.0.pkg" \
  --base-property-list resources/Info.plist \
  --property-list "$demo/install/share/varnel-software-manager/Info.plist" \
  --trust-folder "$demo/certificates"
