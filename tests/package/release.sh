#!/usr/bin/env bash
# The release archive as a user gets it: made by packaging/release-archive.sh
# from the source tree SOURCE in a build tree of its own, unpacked, checked
# (its files and their modes, a binary that file and ldd call static, the
# pinned SQLite inside), and run from where it was unpacked in a home of its
# own: qel home, a send that lands in the spool, qel status counting it,
# qel recv taking it.
#   release.sh SOURCE
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "release.sh: $*" >&2
  exit 1
}

archive=$(CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4} \
  bash "$source_dir/packaging/release-archive.sh" "$work/out" "$work/build")
name=$(basename "$archive" .tar.gz)
[[ $name =~ ^qel-[0-9]+\.[0-9]+\.[0-9]+-linux-$(uname -m)$ ]] || fail "archive named $name"
echo "built $name.tar.gz"

# One top directory; directories 0755, the program 0755, every other file
# 0644, all owned by root.
expected="$name/
$name/LICENSE
$name/README.md
$name/bin/
$name/bin/qel
$name/share/
$name/share/bash-completion/
$name/share/bash-completion/completions/
$name/share/bash-completion/completions/qel
$name/share/fish/
$name/share/fish/vendor_completions.d/
$name/share/fish/vendor_completions.d/qel.fish
$name/share/man/
$name/share/man/man1/
$name/share/man/man1/qel.1.gz
$name/share/zsh/
$name/share/zsh/vendor-completions/
$name/share/zsh/vendor-completions/_qel"
listing=$(tar -tzf "$archive")
[ "$listing" = "$expected" ] || fail "the archive holds: $listing"
while read -r mode owner _ _ _ entry; do
  case $mode:$entry in
    d*) want=drwxr-xr-x ;;
    *:"$name/bin/qel") want=-rwxr-xr-x ;;
    *) want=-rw-r--r-- ;;
  esac
  [ "$mode" = "$want" ] && [ "$owner" = 0/0 ] || fail "$entry is $mode $owner, not $want 0/0"
done < <(tar --numeric-owner -tvzf "$archive")

tar -xzf "$archive" -C "$work"
qel="$work/$name/bin/qel"
file "$qel" | grep -q 'statically linked' || fail "not static: $(file "$qel")"
if ldd "$qel" >/dev/null 2>&1; then fail "ldd lists libraries: $(ldd "$qel")"; fi
gzip -t "$work/$name/share/man/man1/qel.1.gz"
pinned=$(sed -n 's/^#define SQLITE_VERSION *"\(.*\)"$/\1/p' "$work/build/_deps/sqlite/sqlite3.h")
"$qel" --version | grep -qxF "SQLite $pinned" || fail "qel --version: $("$qel" --version)"
echo "static, SQLite $pinned inside"

# Nothing of the build tree is needed once it is unpacked.
rm -rf "$work/build"
export QEL_HOME="$work/home"
home=$("$qel" home)
[ "$home" = "$QEL_HOME"$'\n'"$QEL_HOME/owlery" ] || fail "qel home printed: $home"
"$qel" send --from release-test release-owl "hello from the archive"
[ -f "$QEL_HOME/owlery/release-owl/spool.db" ] || fail "the send left no spool"
status=$("$qel" status)
grep -E '^release-owl\b.*\b1\b' <<<"$status" >/dev/null || fail "qel status printed: $status"
got=$("$qel" recv release-owl)
[ "$got" = $'from: release-test\nhello from the archive' ] || fail "recv printed: $got"
echo "home, a spooled send, status and recv ran from the unpacked archive"
