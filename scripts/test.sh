#!/usr/bin/env bash
# The whole test suite from a fresh Debian 12 machine: packages, format check, sanitizer build, tests.
# The tests run inside a private D-Bus session with an unlocked gnome-keyring of their own,
# so the keychain tests never touch the user's real keyring.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/check-format.sh
cmake --preset test
cmake --build --preset test

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 0700 "$scratch/runtime" "$scratch/data"
export XDG_RUNTIME_DIR="$scratch/runtime" XDG_DATA_HOME="$scratch/data"
export VARNEL_TEST_KEYRING_PASSWORD="varnel-test-keyring"
exec dbus-run-session -- bash -c '
  printf "%s" "$VARNEL_TEST_KEYRING_PASSWORD" |
    gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  ctest --preset test -j "$(nproc)" "$@"' bash "$@"
