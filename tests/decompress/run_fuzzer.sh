#!/bin/sh
# Short fuzzing run for CTest: seeds from the xz tool (both filter chains, both checks, a
# few presets and dictionary sizes) and, when present, the xz project's test files.
# Usage: run_fuzzer.sh FUZZER SECONDS [XZ_TEST_FILES]
set -eu
fuzzer=$1 seconds=$2 files=${3:-}
. "$(dirname "$0")/../system/fuzzing.sh"
i=0
for opts in "-0" "-6 --lzma2=preset=6,dict=64KiB" "--arm --lzma2=preset=1,dict=4KiB" \
            "--lzma2=lc=1,lp=3,pb=0,dict=8KiB" "-C none --block-size=3000 -1"; do
  for src in "$0" "$fuzzer"; do
    i=$((i + 1))
    head -c 20000 "$src" | xz -c -C crc32 $opts > "$work/seeds/s$i.xz" 2>/dev/null ||
      head -c 20000 "$src" | xz -c $opts > "$work/seeds/s$i.xz"
  done
done
if [ -n "$files" ] && [ -d "$files" ]; then
  cp "$files"/*.xz "$work/seeds/" 2>/dev/null || true
fi
fuzz_run "$fuzzer" -max_total_time="$seconds" -runs=2000000 -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1
