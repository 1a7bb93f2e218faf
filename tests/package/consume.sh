#!/usr/bin/env bash
# Builds tests/package/consumer the ways another project uses qel, each in a
# throw-away directory, and runs it:
#   consume.sh install       `cmake --install` of QEL_BUILD_DIR into a
#                            temporary prefix, then the consumer through
#                            find_package(qel) and through pkg-config
#   consume.sh subdirectory  qel's source tree added with add_subdirectory,
#                            with GoogleTest and CLI11 out of reach
# Environment: QEL_SOURCE_DIR, QEL_BUILD_DIR, QEL_LIBDIR, QEL_TOOL (1 when
# the qel command is built), and CC, CXX,
# CFLAGS, CXXFLAGS, LDFLAGS as qel was built (sanitizer flags must match).
set -euo pipefail
mode=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
consumer="$QEL_SOURCE_DIR/tests/package/consumer"

fail() {
  echo "consume.sh $mode: $*" >&2
  exit 1
}

# The program delivers into a home of its own and must find its one row.
run_app() {
  local home out
  home=$(mktemp -d "$work/home.XXXXXX")
  out=$("$1" "$home") || fail "$1 exited with status $?"
  [ "$out" = "consumer|hello from a consumer" ] || fail "$1 printed '$out'"
}

case $mode in
  install)
    prefix="$work/prefix"
    cmake --install "$QEL_BUILD_DIR" --prefix "$prefix" >/dev/null
    if [ "$QEL_TOOL" != 0 ]; then
      QEL_HOME="$work/home-cli" "$prefix/bin/qel" home >/dev/null || fail "bin/qel does not run"
    fi
    # The public headers and nothing else; no installed text file names the
    # trees it came from.
    diff <(cd "$QEL_SOURCE_DIR/include" && find . -name '*.h' | sort) \
      <(cd "$prefix/include" && find . -type f | sort) || fail "installed headers differ"
    if grep -rlIF -e "$QEL_SOURCE_DIR" -e "$QEL_BUILD_DIR" "$prefix"; then
      fail "installed files above refer to the source or build tree"
    fi

    cmake -S "$consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$work/cmake" >/dev/null
    run_app "$work/cmake/app"

    export PKG_CONFIG_PATH="$prefix/$QEL_LIBDIR/pkgconfig"
    # Flags are lists of words.
    # shellcheck disable=SC2046,SC2086
    "$CXX" -std=c++23 ${CXXFLAGS:-} "$consumer/app.cpp" -o "$work/app-pkg-config" \
      $(pkg-config --cflags --libs qel) ${LDFLAGS:-}
    run_app "$work/app-pkg-config"
    ;;
  subdirectory)
    cmake -S "$consumer" -B "$work/sub" -DQEL_SOURCE_DIR="$QEL_SOURCE_DIR" \
      -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON \
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
    cmake --build "$work/sub" --parallel 4 >/dev/null
    run_app "$work/sub/app"
    # Only the library is built: no tests were registered (nor CTest
    # included), and the private headers under src stay private.
    if find "$work/sub" -name CTestTestfile.cmake -o -name DartConfiguration.tcl | grep .; then
      fail "qel registered tests in another project"
    fi
    if grep -F "app.cpp" "$work/sub/compile_commands.json" | grep -F -e "-I$QEL_SOURCE_DIR/src" \
        -e "-isystem $QEL_SOURCE_DIR/src"; then
      fail "the consumer sees qel's private headers"
    fi
    ;;
  *)
    fail "unknown mode"
    ;;
esac
echo "consume.sh $mode: the consumer delivered and read its row back"
