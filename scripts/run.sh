#!/usr/bin/env bash
# Builds the application on a fresh Debian 12 machine and starts it from the build tree,
# which has the shape of the install tree (bin/ beside share/varnel-software-manager/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target varnel-software-manager
# The browser returns from the sign-in through the desktop entry of the callback scheme.
bash scripts/register-desktop-entry.sh build/dev/bin/varnel-software-manager >/dev/null
exec build/dev/bin/varnel-software-manager "$@"
