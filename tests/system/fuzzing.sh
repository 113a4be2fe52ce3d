# Sourced by the run_fuzzer.sh scripts of CTest's short fuzzing runs (POSIX sh).
#
# Sourcing makes the run's own work directory, $work, with $work/seeds and $work/corpus: made
# under TMPDIR, so that two runs of one build directory never share one, and removed when the
# script ends, by a failure or a signal too. CTest ends a test that overruns its TIMEOUT with
# SIGKILL, which no trap sees: for that, a watcher outside the test's process tree (CTest kills
# the tree whole) removes the directory once the script is gone.
#
# fuzz_run FUZZER OPTION... runs the fuzzer on the corpus and the seeds. What it finds
# (crash-*, leak-*, timeout-*, oom-*) goes into the work directory too; when the run fails, each
# such input is printed in base64 before it goes, so that the test's log keeps it (base64 -d
# makes the file again).
work=$(mktemp -d "${TMPDIR:-/tmp}/zarvo-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
(setsid sh -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; rm -rf "$2"' watcher $$ "$work" \
   </dev/null >/dev/null 2>&1 &)
mkdir "$work/seeds" "$work/corpus"

fuzz_run() {
  fuzzer=$1
  shift
  status=0
  "$fuzzer" "$@" -artifact_prefix="$work/" "$work/corpus" "$work/seeds" || status=$?
  if [ "$status" -ne 0 ]; then
    for found in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
      [ -f "$found" ] || continue
      echo "${found##*/} in base64:"
      base64 "$found"
    done
  fi
  return "$status"
}
