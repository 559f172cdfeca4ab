#!/usr/bin/env bash
# The Debian package of a Release build: its files with their modes and owners, its
# control fields, an installation into a scratch root (never the real system) whose
# programs run, and lintian without errors.
#
#   tests/package_test.sh BUILD_DIR
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$(realpath "${1:?usage: tests/package_test.sh BUILD_DIR}")"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share" \
  XDG_STATE_HOME="$tmp/home/.local/state" XDG_CACHE_HOME="$tmp/home/.cache"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# No build here: a build relinks the programs that other tests are running.
deb="$("$root/scripts/package" --no-build "$build_dir" "$tmp/out")"
[[ "$deb" == "$tmp/out/orbivane_"*"_amd64.deb" && -f "$deb" ]] || { echo "FAIL: no package at $deb" >&2; exit 1; }
echo "package: $deb"

# Every entry with its mode, owner and link target; nothing more, nothing less.
expected="$tmp/expected" actual="$tmp/actual"
LC_ALL=C sort >"$expected" <<'LIST'
drwxr-xr-x root/root ./
drwxr-xr-x root/root ./opt/
drwxr-xr-x root/root ./opt/orbivane/
-rwxr-xr-x root/root ./opt/orbivane/orbivane
-rwxr-xr-x root/root ./opt/orbivane/orbivane-server
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
lrwxrwxrwx root/root ./usr/bin/orbivane -> /opt/orbivane/orbivane
lrwxrwxrwx root/root ./usr/bin/orbivane-server -> /opt/orbivane/orbivane-server
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/applications/
-rw-r--r-- root/root ./usr/share/applications/orbivane.desktop
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/orbivane/
-rw-r--r-- root/root ./usr/share/doc/orbivane/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/orbivane/copyright
drwxr-xr-x root/root ./usr/share/icons/
drwxr-xr-x root/root ./usr/share/icons/hicolor/
drwxr-xr-x root/root ./usr/share/icons/hicolor/scalable/
drwxr-xr-x root/root ./usr/share/icons/hicolor/scalable/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/orbivane.svg
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/orbivane
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/orbivane.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/orbivane-server.1.gz
LIST
dpkg-deb -c "$deb" | awk '{ line = $1 " " $2; for (i = 6; i <= NF; i++) line = line " " $i; print line }' |
  LC_ALL=C sort >"$actual"
diff -u "$expected" "$actual" || fail "the package's entries differ (- expected, + actual)"

# The version is the one the program reports.
line="$("$build_dir/orbivane" -version)"
version="${line%% *}"
field() { dpkg-deb -f "$deb" "$1"; }
[[ "$deb" == */orbivane_"${version}"_amd64.deb ]] || fail "package name $deb does not carry version $version"
for check in "Package=orbivane" "Version=$version" "Architecture=amd64" "Section=net" "Priority=optional"; do
  [[ "$(field "${check%%=*}")" == "${check#*=}" ]] || fail "control field ${check%%=*} is '$(field "${check%%=*}")', not '${check#*=}'"
done
depends="$(field Depends)"
for lib in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libssl3 libsqlite3-0; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib: $depends"
done

# Installed into a scratch dpkg database that holds this machine's entries of the
# packages it depends on (with empty file lists), so that dpkg checks the Depends.
inst="$tmp/inst"
admin="$inst/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates"
touch "$admin/status" "$admin/available"
for dep in $(tr ',|' '\n' <<<"$depends" | awk 'NF { print $1 }' | LC_ALL=C sort -u); do
  if dpkg-query -s "$dep" >>"$admin/status" 2>/dev/null; then
    echo >>"$admin/status"
    touch "$admin/info/$(dpkg-query -W -f='${binary:Package}' "$dep").list"
  fi
done
dpkg_root=(dpkg --root="$inst" --force-not-root --force-script-chrootless --log=/dev/null)
"${dpkg_root[@]}" -i "$deb" || fail "dpkg -i into $inst failed"
[[ "$(dpkg-query --admindir="$admin" -W -f='${Status} ${Version}' orbivane)" == "install ok installed $version" ]] ||
  fail "orbivane is not installed with version $version in the scratch database"
grep -qx /opt/orbivane/orbivane "$admin/info/orbivane.list" ||
  fail "orbivane.list does not list /opt/orbivane/orbivane"

# The stripped program prints the very version line of the build.
installed_line="$("$inst/opt/orbivane/orbivane" -version)" || fail "the installed orbivane -version failed"
[[ "$installed_line" == "$line" ]] || fail "the installed program prints '$installed_line', the build '$line'"
[[ "$installed_line" =~ ^${version//./\\.}\ \(commit\ [0-9a-f]{7},\ built\ .*,\ linux/amd64,\ .*\)$ ]] ||
  fail "unexpected version line '$installed_line'"
help="$("$inst/opt/orbivane/orbivane-server" -h 2>&1)" || fail "the installed orbivane-server -h failed"
[[ "$help" == "Usage: orbivane-server"* ]] || fail "unexpected orbivane-server -h output: $help"
for prog in orbivane orbivane-server; do
  file -b "$inst/opt/orbivane/$prog" | grep -q ', stripped' || fail "$prog is not stripped"
  [[ "$(readlink "$inst/usr/bin/$prog")" == "/opt/orbivane/$prog" ]] || fail "/usr/bin/$prog does not point to /opt/orbivane/$prog"
done
desktop-file-validate "$inst/usr/share/applications/orbivane.desktop" || fail "desktop-file-validate rejects the desktop entry"
grep -qx 'Exec=/opt/orbivane/orbivane' "$inst/usr/share/applications/orbivane.desktop" || fail "the desktop entry does not start /opt/orbivane/orbivane"
cmp -s "$root/frontend/logo.svg" "$inst/usr/share/icons/hicolor/scalable/apps/orbivane.svg" || fail "the icon is not frontend/logo.svg"
zcat "$inst/usr/share/doc/orbivane/changelog.gz" | head -1 | grep -q "^orbivane ($version) " || fail "the changelog's entry is not version $version"

# Removing it leaves nothing behind.
"${dpkg_root[@]}" --purge orbivane || fail "dpkg --purge failed"
[[ ! -e "$inst/opt/orbivane" && ! -e "$inst/usr/bin/orbivane" ]] || fail "files are left after the purge"

# Warnings and notes are shown; errors fail.
report="$(lintian --display-info "$deb" 2>&1)" || true
echo "$report"
if grep -q '^E: ' <<<"$report"; then fail "lintian reports errors"; fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package test passed"
