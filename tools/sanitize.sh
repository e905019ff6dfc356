#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into a private
# library, then runs the compiled-layer tests and the fuzzer (tools/fuzz.R) against it.
# Fails on any test failure, crash or sanitizer report.
#
#   bash tools/sanitize.sh [--calls N]   (fuzzer calls, default 10000)
#
# R itself is not instrumented, so the ASan runtime is preloaded into every R process;
# leak detection is off (R keeps memory until exit by design). The sanitizer flags go into
# a private Makevars (R_MAKEVARS_USER), so normal builds are unaffected; the build works
# on a copy of the sources, so no instrumented object files are left in src/.
set -euo pipefail
cd "$(dirname "$0")/.."
calls=10000
if [ "${1:-}" = "--calls" ]; then calls="$2"; fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/pkg" "$work/lib"
tar --exclude=.git --exclude='src/*.o' --exclude='src/*.so' -cf - . | tar -xf - -C "$work/pkg"

flags="-g -O2 -fsanitize=address,undefined -fno-omit-frame-pointer"
cat > "$work/Makevars" <<EOF
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
CXX20FLAGS = $flags
LDFLAGS += -fsanitize=address,undefined
EOF
export R_MAKEVARS_USER="$work/Makevars"

asan="$(${CXX:-g++} -print-file-name=libasan.so)"
if [ ! -e "$asan" ]; then
  echo "sanitize.sh: the AddressSanitizer runtime (libasan.so) was not found" >&2
  exit 1
fi

start=$(date +%s)
echo "== building with $flags"
# Loading the instrumented library needs the preloaded runtime: no test load here.
R CMD INSTALL --no-test-load --no-multiarch -l "$work/lib" "$work/pkg" > "$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
echo "   built in $(( $(date +%s) - start )) s"

export R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}"
export LD_PRELOAD="$asan"
# allocator_may_return_null: an allocation too large for memory must fail as in R (the
# tests ask for one), not abort the process.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export NOT_CRAN=true
export TAVRIN_TEST_LEVEL=full

# Reports go to stderr; a report that did not stop the process still fails the run.
check_log() {
  if grep -qE "ERROR: AddressSanitizer|runtime error:" "$1"; then
    grep -E -A30 "ERROR: AddressSanitizer|runtime error:" "$1" | head -80
    echo "sanitize.sh: sanitizer report in $2" >&2
    exit 1
  fi
}

step=$(date +%s)
echo "== compiled-layer tests"
status=0
Rscript -e 'library(testthat); library(Tavrin)
  res <- as.data.frame(test_dir("tests/testthat", package = "Tavrin", load_package = "installed",
    filter = "registration|kernels|cross-validation|selection-helpers", reporter = "summary",
    stop_on_failure = FALSE))
  bad <- sum(res$failed > 0 | res$error)
  cat(sprintf("%d test blocks, %d failed\n", nrow(res), bad))
  quit(status = if (bad > 0) 1L else 0L)' 2> "$work/tests.err" || status=$?
tail -n 5 "$work/tests.err" >&2 || true
check_log "$work/tests.err" "the tests"
if [ "$status" -ne 0 ]; then
  cat "$work/tests.err" >&2
  echo "sanitize.sh: tests failed (exit status $status)" >&2
  exit 1
fi
echo "   tests took $(( $(date +%s) - step )) s"

step=$(date +%s)
echo "== fuzzer, $calls calls"
status=0
Rscript tools/fuzz.R --calls "$calls" 2> "$work/fuzz.err" || status=$?
check_log "$work/fuzz.err" "the fuzzer"
if [ "$status" -ne 0 ]; then
  cat "$work/fuzz.err" >&2
  echo "sanitize.sh: the fuzzer failed (exit status $status)" >&2
  exit 1
fi
echo "   fuzzer took $(( $(date +%s) - step )) s"
echo "sanitize.sh: no sanitizer report, $(( $(date +%s) - start )) s in all"
