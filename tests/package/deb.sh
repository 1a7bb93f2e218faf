#!/usr/bin/env bash
# The .deb as a user gets it: built with cpack from the build tree BUILD,
# installed into this machine with dpkg -i, used from the installed files
# (qel --version, a send and a recv, the manual page and the completions),
# then removed with dpkg -r. Needs root; skips (77) without it, without
# dpkg, or when a qel package is installed already, which it leaves alone.
#   deb.sh BUILD
set -euo pipefail
build=$1
[ "$(id -u)" -eq 0 ] || { echo "skip: installing a package needs root"; exit 77; }
command -v dpkg >/dev/null || { echo "skip: no dpkg on this machine"; exit 77; }
if dpkg-query -W -f='${Status}' qel 2>/dev/null | grep -q 'install ok installed'; then
  echo "skip: a qel package is installed already"
  exit 77
fi

work=$(mktemp -d)
installed=0
cleanup() {
  [ "$installed" -eq 0 ] || dpkg_wait -r qel >/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# dpkg does not wait for its lock; another apt-get or dpkg may hold it.
dpkg_wait() {
  local i
  for i in $(seq 120); do
    if dpkg "$@" 2>"$work/dpkg.err"; then return 0; fi
    grep -q 'lock' "$work/dpkg.err" || { cat "$work/dpkg.err" >&2; return 1; }
    sleep 5
  done
  cat "$work/dpkg.err" >&2
  return 1
}

(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
deb=$(echo "$work"/package/qel_*.deb)
echo "built $(basename "$deb")"
dpkg_wait -i "$deb"
installed=1
echo "installed: $(dpkg-query -W -f='${Package} ${Version}' qel)"

[ "$(command -v qel)" = /usr/bin/qel ] || { echo "qel is not /usr/bin/qel" >&2; exit 1; }
/usr/bin/qel --version
export QEL_HOME="$work/home"
/usr/bin/qel send -v --from install-test package-owl "hello from the package"
got=$(/usr/bin/qel recv package-owl)
want=$'from: install-test\nhello from the package'
[ "$got" = "$want" ] || { echo "recv printed: $got" >&2; exit 1; }
echo "recv: $got" | head -1
for f in /usr/share/man/man1/qel.1 /usr/share/bash-completion/completions/qel \
         /usr/share/zsh/vendor-completions/_qel /usr/share/fish/vendor_completions.d/qel.fish \
         /usr/include/qel/status.h /usr/lib/libqel.a /usr/lib/pkgconfig/qel.pc \
         /usr/lib/cmake/qel/qelConfig.cmake /usr/share/doc/qel/LICENSE; do
  [ -f "$f" ] || { echo "missing after install: $f" >&2; exit 1; }
done
man -w qel >/dev/null 2>&1 || man -l /usr/share/man/man1/qel.1 >/dev/null
echo "manual and completions in place"

dpkg_wait -r qel
installed=0
[ ! -e /usr/bin/qel ] || { echo "/usr/bin/qel is still there after dpkg -r" >&2; exit 1; }
echo "removed: /usr/bin/qel is gone"
