#!/usr/bin/env bash
# Benchmark, not a test: prints figures and whether each target is met, and
# never fails because one is missed.
#
# For the x86-64 build under Wine: the time from process start to the main
# window being visible, and the peak memory (peak working set, which Wine
# takes from VmHWM of the program's process), as medians over repeated runs,
# side by side with an empty Win32 window built with the same flags and with
# Wine's own regedit. The three are started in turn within each round, so
# that whatever else the machine does falls on all of them alike. Then the
# file sizes of the shipped 32-bit and of the x86-64 Sorvane.exe.
#
#   scripts/bench.sh [RUNS]     RUNS per program, 15 unless given
#
# Sets up what it needs: missing builds, the Wine prefix, a virtual display
# and a warm wineserver (stopping again whatever it started).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
runs=${1:-15}

build_if_missing() {  # PRESET FILE [TARGET...]
  local preset=$1 file=$2
  shift 2
  [ -f "$file" ] && return 0
  echo "== building $file" >&2
  [ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >&2
  if [ $# -gt 0 ]; then
    cmake --build --preset "$preset" --target "$@" >&2
  else
    cmake --build --preset "$preset" >&2
  fi
}
build_if_missing win64 build/win64/Sorvane.exe Sorvane
build_if_missing win64 build/win64/tests/e2e/sorvane_driver.exe sorvane_driver
build_if_missing win64 build/win64/tests/e2e/sorvane_empty_window.exe sorvane_empty_window
build_if_missing win32 build/win32/Sorvane.exe

# shellcheck source=tests/e2e/lib.sh
source "$root/tests/e2e/lib.sh"
trap e2e_finish EXIT
e2e_prepare

names=(Sorvane.exe "empty window" regedit)
command_lines=(
  "$(winepath_of "$root/build/win64/Sorvane.exe")"
  "$(winepath_of "$root/build/win64/tests/e2e/sorvane_empty_window.exe")"
  'C:\windows\regedit.exe'
)

# One driver process launches everything: its own start-up stays out of the
# figures, which run from CreateProcess to the first visible window.
launch_chain() {  # ROUNDS: every program once per round, starting one further on each round
  local chain=() round i k
  for ((round = 0; round < $1; round++)); do
    for ((i = 0; i < 3; i++)); do
      k=$(((round + i) % 3))
      [ ${#chain[@]} -eq 0 ] || chain+=(+)
      chain+=(launch "${command_lines[k]}")
    done
  done
  printf '%s\0' "${chain[@]}"
}

order_of_round() {  # ROUND: the program indices in the order launched
  local i
  for ((i = 0; i < 3; i++)); do echo $(((i + $1) % 3)); done
}

echo "== warming up (one untimed start of each)" >&2
mapfile -d '' warm < <(launch_chain 1)
drive_output "${warm[@]}" >/dev/null

echo "== $runs runs of each" >&2
mapfile -d '' chain < <(launch_chain "$runs")
if ! drive_output "${chain[@]}" >"$E2E_TMP/bench.out"; then
  echo "the launches failed: $(tail -n 1 "$E2E_TMP/bench.out")"
  exit 0  # a benchmark reports; it does not fail
fi

# Sort each launch's figures to its program: space-separated lists per index.
times=("" "" "")
peaks=("" "" "")
mapfile -t lines < <(grep -E '^window_ms=' "$E2E_TMP/bench.out")
n=0
for ((round = 0; round < runs; round++)); do
  for k in $(order_of_round "$round"); do
    times[k]+="$(sed -nE 's/.*window_ms=([0-9.]+).*/\1/p' <<<"${lines[n]}") "
    peaks[k]+="$(sed -nE 's/.*peak_kib=([0-9]+|unavailable).*/\1/p' <<<"${lines[n]}") "
    n=$((n + 1))
  done
done

calc() { awk "BEGIN { print $1 }"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
spread() { printf '%s\n' "$@" | sort -g | sed -n '1p;$p' | paste -sd '-' | sed 's/^/(/; s/$/)/'; }

time_median=()
peak_median=()
echo
echo "Sorvane start-up benchmark: x86-64 builds under $("$WINE" --version), $runs runs each, medians"
printf '  %-14s %27s   %28s\n' "" "time to window (ms)" "peak memory (KiB)"
printf '  %-14s %10s %16s   %10s %17s\n' "" median "(min-max)" median "(min-max)"
for k in 0 1 2; do
  read -ra t <<<"${times[k]}"
  read -ra p <<<"${peaks[k]}"
  time_median[k]=$(median "${t[@]}")
  if [[ " ${p[*]} " == *" unavailable "* ]]; then
    peak_median[k]=unavailable
    printf '  %-14s %10.1f %16s   %10s\n' "${names[k]}" "${time_median[k]}" "$(spread "${t[@]}")" unavailable
  else
    peak_median[k]=$(median "${p[@]}")
    printf '  %-14s %10.1f %16s   %10.0f %17s\n' "${names[k]}" "${time_median[k]}" "$(spread "${t[@]}")" \
      "${peak_median[k]}" "$(spread "${p[@]}")"
  fi
done

size_pe32=$(stat -c %s build/win32/Sorvane.exe)
size_pe64=$(stat -c %s build/win64/Sorvane.exe)
echo
echo "File sizes"
printf '  build/win32/Sorvane.exe (PE32, shipped)  %8d bytes = %6.1f KiB\n' "$size_pe32" "$(calc "$size_pe32 / 1024")"
printf '  build/win64/Sorvane.exe (PE32+)          %8d bytes = %6.1f KiB\n' "$size_pe64" "$(calc "$size_pe64 / 1024")"

verdict() { if [ "$(calc "($1 <= $2) ? 1 : 0")" = 1 ]; then echo met; else echo missed; fi; }
ratio() { calc "$1 / $2"; }
target() {  # TEXT VALUE LIMIT UNIT
  printf '  %-44s %8.2f%s (limit %s%s)  %s\n' "$1" "$2" "$4" "$3" "$4" "$(verdict "$2" "$3")"
}

echo
echo "Targets"
target "time to window / empty window's" "$(ratio "${time_median[0]}" "${time_median[1]}")" 1.15 " x"
target "time to window / regedit's" "$(ratio "${time_median[0]}" "${time_median[2]}")" 0.5 " x"
if [ "${peak_median[0]}" = unavailable ] || [ "${peak_median[1]}" = unavailable ]; then
  echo "  peak memory / empty window's: not measurable (Wine reported no peak working set)"
else
  target "peak memory / empty window's" "$(ratio "${peak_median[0]}" "${peak_median[1]}")" 1.2 " x"
fi
target "PE32 size" "$(calc "$size_pe32 / 1024")" 200 " KiB"
