#!/usr/bin/env bash
# Writes tools/start-order.txt: the functions of qel that its everyday
# commands run (home, send, status, spool, recv, version), in the order they
# first run. Linked with lld, qel places them side by side (see
# tools/CMakeLists.txt), so that a short command maps a few blocks of its
# code rather than pages from all over the program. A name the program no
# longer has is passed over; run this again after a change that renames much
# of what a start runs.
#
# Usage: scripts/start-order.sh QEL [OUT]
# QEL is a built qel (any build type); OUT defaults to tools/start-order.txt.
# Needs valgrind (scripts/setup-debian.sh --stage valgrind).
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: scripts/start-order.sh QEL [OUT]" >&2; exit 2; }
qel=$(realpath "$1")
out=${2:-"$(dirname "$0")/../tools/start-order.txt"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QEL_HOME="$work/home"

runs=0
run() {
  runs=$((runs + 1))
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/run.$runs" \
    "$qel" "$@" >/dev/null 2>&1 </dev/null
}
run home
run send --from me first "a message"  # to an owl with no perch yet
run send --from me first "a message"
run status
run spool first
run recv first
run version

python3 - "$qel" "$out" $(seq -f "$work/run.%g" 1 "$runs") <<'EOF'
import re
import sys

program, out, runs = sys.argv[1], sys.argv[2], sys.argv[3:]
names, seen = [], set()
for path in runs:
    objects, functions, current = {}, {}, None
    for line in open(path, encoding="utf-8", errors="replace"):
        m = re.match(r"^(c?)(ob|fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if not m:
            continue
        called, kind, key, name = m.groups()
        table = objects if kind == "ob" else functions
        if name:
            table[key] = name
        if called:
            continue
        if kind == "ob":
            current = objects.get(key)
        elif current == program:
            # "f'2" is f called recursively.
            name = functions.get(key, "").split("'")[0]
            if name and not name.startswith("0x") and name not in seen:
                seen.add(name)
                names.append(name)
with open(out, "w", encoding="utf-8") as f:
    f.write("".join(n + "\n" for n in names))
print(f"{out}: {len(names)} functions")
EOF
