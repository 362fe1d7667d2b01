#!/usr/bin/env bash
# Registers the manager for the current user as the handler of its callback scheme: installs
# the desktop entry with Exec pointing at the given program, refreshes the user's desktop
# database and makes the entry the default for the scheme. The browser then starts the program
# with the callback URL when a sign-in returns.
set -euo pipefail
program=$(realpath -e -- "${1:?usage: register-desktop-entry.sh PROGRAM}")
cd "$(dirname "$0")/.."

# Exec takes a plain path as it stands and needs quotes for anything else; refuse the few
# characters that would need escapes inside quotes rather than escape them.
if [[ "$program" =~ ^[A-Za-z0-9/._+-]+$ ]]; then
  exec_line="$program %u"
elif [[ "$program" == *[\"\`\$\\%]* || "$program" == *[[:cntrl:]]* ]]; then
  echo "register-desktop-entry.sh: unsupported character in program path: $program" >&2
  exit 1
else
  exec_line="\"$program\" %u"
fi

entry=resources/de.varnelaudio.softwaremanager.desktop
applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$applications"
desktop-file-install --dir="$applications" --set-key=Exec --set-value="$exec_line" "$entry"
update-desktop-database "$applications"
read -ra schemes <<<"$(sed -n 's/^MimeType=//p' "$entry" | tr ';' ' ')"
xdg-mime default "$(basename "$entry")" "${schemes[@]}"
