#!/bin/sh
# Short fuzzing run of the RAM-start check for CTest. Seeds: trees from dtc in each format
# version (the test's fixtures) and two more, with usable ranges, nested and 64-bit banks.
# Usage: run_fuzzer.sh FUZZER SECONDS FIXTURES_DIR
set -eu
fuzzer=$1 seconds=$2 fixtures=$3
. "$(dirname "$0")/../system/fuzzing.sh"
cp "$fixtures"/*.dtb "$work/seeds/"
dtc -q -I dts -O dtb -o "$work/seeds/two-cells.dtb" - <<'DTS'
/dts-v1/;
/ {
	#address-cells = <2>;
	#size-cells = <2>;
	chosen { zarvo,usable-memory-range = <0x0 0x48000000 0x0 0x8000000>; bootargs = "console=ttyAMA0"; };
	memory@40000000 { device_type = "memory"; reg = <0x0 0x40000000 0x0 0x20000000 0x1 0x0 0x0 0x1000>; };
	pl011@9000000 { compatible = "arm,pl011", "arm,primecell"; reg = <0x0 0x9000000 0x0 0x1000>; };
};
DTS
dtc -q -I dts -O dtb -o "$work/seeds/nested.dtb" - <<'DTS'
/dts-v1/;
/ {
	soc { bus { ram@70000000 { device_type = "memory"; zarvo,usable-memory = <0x70100000 0x100000>; reg = <0x70000000 0x1000000>; }; }; };
	memory { device_type = "memory-controller"; reg = <0x80000000 0x1000>; };
};
DTS
fuzz_run "$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
