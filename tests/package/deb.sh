#!/usr/bin/env bash
# The Debian packages as a user gets them: made by packaging/build-deb.sh
# from the source tree SOURCE under umask 000, checked (every mode in both
# archives, lintian), installed with dpkg -i, used from the installed files
# (qel --version, a send and a recv, the manual page and the completions, a
# program built against libqel-dev through find_package and pkg-config),
# then purged with dpkg -P. Needs root; skips (77) without it, without dpkg,
# or when qel or libqel-dev is installed already, which it leaves alone.
#   deb.sh SOURCE
set -euo pipefail
source_dir=$1
[ "$(id -u)" -eq 0 ] || { echo "skip: installing a package needs root"; exit 77; }
command -v dpkg >/dev/null || { echo "skip: no dpkg on this machine"; exit 77; }
# Runs from two build trees at once would install and purge under each
# other: the second waits for the first.
exec 9>/run/lock/qel-package-deb.lock
flock -w 600 9 || { echo "deb.sh: another run held its lock for 10 minutes" >&2; exit 1; }
for p in qel libqel-dev; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    echo "skip: a $p package is installed already"
    exit 77
  fi
done
command -v lintian >/dev/null ||
  { echo "no lintian: run scripts/setup-debian.sh --stage package" >&2; exit 1; }

work=$(mktemp -d)
installed=0
cleanup() {
  [ "$installed" -eq 0 ] || dpkg_wait -P qel libqel-dev >/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "deb.sh: $*" >&2
  exit 1
}

# dpkg does not wait for its lock; another apt-get or dpkg may hold it.
dpkg_wait() {
  local _
  for _ in $(seq 120); do
    if dpkg "$@" 2>"$work/dpkg.err"; then return 0; fi
    grep -q 'lock' "$work/dpkg.err" || { cat "$work/dpkg.err" >&2; return 1; }
    sleep 5
  done
  cat "$work/dpkg.err" >&2
  return 1
}

# Modes come from the package rules, not from whoever builds: a builder
# whose umask takes nothing away still makes 0755 directories.
(umask 000 && CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4} \
  bash "$source_dir/packaging/build-deb.sh" "$work/package" "$work/build" >/dev/null)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
debs=()
for p in qel libqel-dev; do
  deb=$(echo "$work/package/${p}_"*.deb)
  [ -f "$deb" ] || fail "no $p package was made"
  debs+=("$deb")
  echo "built $(basename "$deb")"
  # Directories 0755, programs (in usr/bin alone) 0755, every other file
  # 0644, all owned by root; the control archive's files too.
  while read -r mode owner _ _ _ name _; do
    case $mode:$name in
      d*) want=drwxr-xr-x ;;
      *:./usr/bin/*) want=-rwxr-xr-x ;;
      *) want=-rw-r--r-- ;;
    esac
    if [ "$mode" != "$want" ] || [ "$owner" != root/root ]; then
      fail "$(basename "$deb"): $name is $mode $owner, not $want root/root"
    fi
  done < <(dpkg-deb -c "$deb"; dpkg-deb --ctrl-tarfile "$deb" | tar -tvf -)
done

# lintian as Debian runs it on its own packages: no error and no warning.
# Hardening and stripping are told at the info level, so every info tag
# fails too, except these, each with its reason:
# - "dont" is among the answers the sync offer understands, as users type it.
allowed_info=(
  "I: qel: spelling-error-in-binary dont don't [usr/bin/qel]"
)
status=0
lintian --info --pedantic --fail-on error,warning "${debs[@]}" >"$work/lintian.out" 2>&1 || status=$?
sed 's/^/lintian: /' "$work/lintian.out"
[ "$status" -eq 0 ] || fail "lintian reports errors or warnings (status $status)"
while read -r line; do
  printf '%s\n' "${allowed_info[@]}" | grep -qxF -- "$line" || fail "lintian: $line"
done < <(grep '^I: ' "$work/lintian.out" || true)
echo "lintian: no error, no warning, no info tag beyond the allowed"

dpkg_wait -i "${debs[@]}"
installed=1
dpkg-query -W -f='installed: ${Package} ${Version}\n' qel libqel-dev

[ "$(command -v qel)" = /usr/bin/qel ] || fail "qel is not /usr/bin/qel"
/usr/bin/qel --version
# Debian's policy: the system's shared SQLite, not a copy built in.
ldd /usr/bin/qel | grep -q 'libsqlite3\.so' || fail "/usr/bin/qel does not link the shared libsqlite3"
system_sqlite=$(dpkg-query -W -f='${Version}' libsqlite3-0 | cut -d- -f1)
/usr/bin/qel --version | grep -qxF "SQLite $system_sqlite" ||
  fail "/usr/bin/qel runs another SQLite than Debian's $system_sqlite"
export QEL_HOME="$work/home"
/usr/bin/qel send -v --from install-test package-owl "hello from the package"
got=$(/usr/bin/qel recv package-owl)
want=$'from: install-test\nhello from the package'
[ "$got" = "$want" ] || fail "recv printed: $got"
echo "recv: $got" | head -1
for f in /usr/share/man/man1/qel.1.gz /usr/share/bash-completion/completions/qel \
         /usr/share/zsh/vendor-completions/_qel /usr/share/fish/vendor_completions.d/qel.fish \
         /usr/share/doc/qel/copyright /usr/share/doc/qel/changelog.gz \
         /usr/include/qel/status.h "/usr/lib/$multiarch/libqel.a" "/usr/lib/$multiarch/pkgconfig/qel.pc" \
         "/usr/lib/$multiarch/cmake/qel/qelConfig.cmake" \
         /usr/share/doc/libqel-dev/copyright /usr/share/doc/libqel-dev/changelog.gz; do
  [ -f "$f" ] || fail "missing after install: $f"
done
man -w qel >/dev/null
echo "manual and completions in place"

# A program of another project, built against the installed development
# package alone, as its users build one.
consumer="$source_dir/tests/package/consumer"
run_app() {
  local home out
  home=$(mktemp -d "$work/home.XXXXXX")
  out=$("$1" "$home") || fail "$1 exited with status $?"
  [ "$out" = "consumer|hello from a consumer" ] || fail "$1 printed '$out'"
}
cmake -S "$consumer" -B "$work/consumer" >/dev/null
cmake --build "$work/consumer" >/dev/null
run_app "$work/consumer/app"
# pkg-config prints lists of words.
# shellcheck disable=SC2046
c++ -std=c++23 "$consumer/app.cpp" -o "$work/app-pkg-config" $(pkg-config --cflags --libs qel)
run_app "$work/app-pkg-config"
echo "a consumer built through find_package and through pkg-config delivered and read its row"

dpkg_wait -P qel libqel-dev
installed=0
for f in /usr/bin/qel /usr/share/doc/qel "/usr/lib/$multiarch/libqel.a" /usr/include/qel \
         /usr/share/doc/libqel-dev; do
  [ ! -e "$f" ] || fail "$f is still there after dpkg -P"
done
echo "purged: the packages' files are gone"
