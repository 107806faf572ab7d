#!/bin/sh
# Builds everything and runs every test: the host unit tests and boot tests
# (GCC build), then the same host tests and the fuzz targets' short runs under
# AddressSanitizer and UBSan (clang build). Prints one summary line.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
out=${BUILD_ROOT:-$top/build}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 4)}

# The strict-NX firmware goes where the GCC tree's boot rows look for it
# (tests/CMakeLists.txt).
"$top/tools/install-deps.sh" "$out/gcc/ovmf-strict-nx" ||
  { echo "run-tests: installing packages or fetching the strict-NX firmware failed"; exit 1; }

status=0
summary=""
run_tree() {  # name, extra cmake arguments...
  name=$1; shift
  dir="$out/$name"
  if ! cmake -G Ninja -S "$top" -B "$dir" "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; echo "run-tests: configure of $name failed"; status=1; return
  fi
  if ! ninja -C "$dir" -j "$jobs"; then
    echo "run-tests: build of $name failed"; status=1; return
  fi
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900 >"$dir.ctest.log" 2>&1
  rc=$?
  tail -n 40 "$dir.ctest.log"
  line=$(grep -E 'tests passed|tests failed' "$dir.ctest.log" | tail -n 1)
  summary="$summary
  $name: ${line:-no tests ran}"
  [ $rc -eq 0 ] || status=1
}

mkdir -p "$out"
run_tree gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_tree sanitize -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DBOOT_SANITIZE=ON -DBOOT_BUILD_FUZZERS=ON \
  -DBOOT_BUILD_IMAGE=OFF

echo "test summary:$summary"
[ $status -eq 0 ] && echo "ALL TESTS PASSED" || echo "SOME TESTS FAILED"
exit $status
