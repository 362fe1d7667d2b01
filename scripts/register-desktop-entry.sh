#!/usr/bin/env bash
# Registers the manager for the current user as the handler of its callback scheme: installs
# the desktop entry with Exec pointing at the given program (it also shows in the desktop's
# application menu), refreshes the user's desktop database and makes the entry the default for
# the scheme in the user's mimeapps.list. The browser then starts the program with the callback
# URL when a sign-in returns. Nothing is done when all of it is in place already. README.md says
# how to remove it.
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
name=${entry##*/}
applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
defaults="${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list"
while IFS= read -r line; do
  if [[ $line == MimeType=* ]]; then IFS=';' read -ra schemes <<<"${line#MimeType=}"; fi
done <"$entry"

# In place when the entry is newer than its source and runs this program, and the user's
# defaults name it for every scheme (a few checks; the registration itself takes seconds).
registered() {
  [ "$applications/$name" -nt "$entry" ] &&
    grep -qxF -- "Exec=$exec_line" "$applications/$name" || return 1
  for scheme in "${schemes[@]}"; do
    grep -qxF -- "$scheme=$name" "$defaults" 2>/dev/null || return 1
  done
}
registered && exit 0

mkdir -p "$applications"
desktop-file-install --dir="$applications" --set-key=Exec --set-value="$exec_line" "$entry"
update-desktop-database "$applications"
xdg-mime default "$name" "${schemes[@]}"
echo "registered $applications/$name as the handler of ${schemes[*]}"
