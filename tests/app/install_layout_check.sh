#!/bin/sh
# Installs the build into a fresh prefix and checks the layout: the program and its sibling
# programs together under libexec, the command a link to the program, the authorisation helper
# beside them with its polkit action, the menu entry and the icon, and nothing outside the prefix;
# then the same layout in the build folder.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log" >&2; rm -f "$prefix.log"; fail "cmake --install"; }
rm -f "$prefix.log"

# The programs side by side in ROOT/libexec/thekestrune and ROOT/bin/thekestrune a relative link
# to the program (so that the tree can be moved as a whole): layout ROOT WHAT PROGRAMS...
layout() {
  root=$1 what=$2
  shift 2
  for program in "$@"; do
    [ -f "$root/libexec/thekestrune/$program" ] && [ -x "$root/libexec/thekestrune/$program" ] ||
      fail "$program is not $what in libexec/thekestrune"
  done
  [ -L "$root/bin/thekestrune" ] || fail "bin/thekestrune is not a link ($what)"
  [ "$(readlink -f "$root/bin/thekestrune")" = "$(readlink -f "$root/libexec/thekestrune/thekestrune")" ] ||
    fail "bin/thekestrune does not lead to the program ($what)"
  case "$(readlink "$root/bin/thekestrune")" in /*) fail "bin/thekestrune is an absolute link ($what)" ;; esac
}
layout "$prefix" installed thekestrune thekestrune-decode thekestrune-diskutil thekestrune-authopen

policy="$prefix/share/polkit-1/actions/com.ambervale.thekestrune.authopen.policy"
[ -f "$policy" ] || fail "the polkit action is not installed"
grep -q '@KESTRUNE' "$policy" && fail "the polkit action still holds a placeholder"
grep -Eq 'org\.freedesktop\.policykit\.exec\.path">/[^<]*/libexec/thekestrune/thekestrune-authopen<' "$policy" ||
  fail "the polkit action does not name the helper's path"

desktop="$prefix/share/applications/thekestrune.desktop"
[ -f "$desktop" ] || fail "the desktop entry is not installed"
grep -qx 'Exec=thekestrune' "$desktop" || fail "the desktop entry does not start thekestrune"
grep -qx 'Icon=thekestrune' "$desktop" || fail "the desktop entry names another icon"
grep -qx 'Type=Application' "$desktop" || fail "the desktop entry is not an application"
[ -f "$prefix/share/icons/hicolor/scalable/apps/thekestrune.svg" ] || fail "the icon is not installed"

# Every installed file lies under the prefix given.
manifest="$build/install_manifest.txt"
if [ -f "$manifest" ]; then
  while IFS= read -r file; do
    case "$file" in "$prefix"/*) ;; *) fail "installed outside the prefix: $file" ;; esac
  done <"$manifest"
fi
# The build folder has the same layout, so that the program run from it (scripts/run starts
# bin/thekestrune) finds its helpers beside itself exactly as the installed one does.
layout "$build" built thekestrune thekestrune-decode thekestrune-diskutil thekestrune-authopen thekestrune-decode-test
echo "install layout ok"
