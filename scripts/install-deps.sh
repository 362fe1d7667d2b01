#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and run.
# This list is the one place that names them; it returns at once when all are present.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config clang-format git
  # libraries
  qt6-base-dev qt6-declarative-dev libqt6opengl6-dev qcoro-qt6-dev
  libssl-dev libsecret-1-dev libplist-dev nlohmann-json3-dev libarchive-dev
  libcurl4-openssl-dev
  # qmllint, and the QtQml module's type information it checks the views against
  qt6-declarative-dev-tools qml6-module-qtqml
  # QML modules the windows load at run time
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-templates qml6-module-qtquick-window qml6-module-qtqml-workerscript
  # the window's SVG icons, and a font for rendering it headless (screenshot check)
  libqt6svg6 fonts-dejavu-core
  # Qt's own texts (file dialog, standard buttons) in German
  qt6-translations-l10n
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev openssl
  dbus dbus-x11 gnome-keyring nginx-light curl locales
  # desktop integration
  desktop-file-utils xdg-utils
  # the window under a virtual display with a window manager, and its screenshot (docs/)
  xvfb x11-apps openbox
  # the demo (scripts/run.sh): the program's own view of the trusted certificate folder
  bubblewrap
  # the end-to-end test: the window found through the accessibility tree and pressed with the
  # mouse, the keyring read back, the window closed as a window manager closes it
  at-spi2-core python3-pyatspi gir1.2-atspi-2.0 python3-gi xdotool python3-xlib libsecret-tools
)

# One query for all of them (one per package took seconds).
declare -A installed=()
while read -r name status; do
  if [ "$status" = installed ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
