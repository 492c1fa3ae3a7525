#!/usr/bin/env bash
# Benchmark, not a test: prints figures and whether each target is met, and
# never fails because one is missed. The targets are against the floor alone;
# the empty window and regedit are printed as references.
#
# For the x86-64 build under Wine: the time from process start to the main
# window being visible, and the peak memory (peak working set, which Wine
# takes from VmHWM of the program's process), as medians over repeated runs,
# side by side with the floor (Sorvane's window written as a plain Win32
# program: same manifest, controls, fonts, layout and registry read, so it
# costs what the window costs anyway), an empty Win32 window built with the
# same flags, and Wine's own regedit. All are started in turn within each
# round, so that whatever else the machine does falls on all of them alike.
# Then the file sizes of the shipped 32-bit and of the x86-64 Sorvane.exe.
#
#   scripts/bench.sh [RUNS]     RUNS per program, 15 unless given
#
# SORVANE_BENCH_BUILD64 and SORVANE_BENCH_BUILD32 name the build folders of
# the win64 and win32 presets (build/win64 and build/win32 unless given), so
# that a benchmark can use builds of its own next to someone else's.
#
# Sets up what it needs: missing builds, the Wine prefix, a virtual display
# and a warm wineserver (stopping again whatever it started).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
runs=${1:-15}
# Relative to the source tree when inside it, as the figures print them.
build64=$(realpath -m --relative-base="$root" "${SORVANE_BENCH_BUILD64:-build/win64}")
build32=$(realpath -m --relative-base="$root" "${SORVANE_BENCH_BUILD32:-build/win32}")

build_if_missing() {  # PRESET FOLDER FILE [TARGET...]
  local preset=$1 folder=$2 file=$2/$3
  shift 3
  [ -f "$file" ] && return 0
  echo "== building $file" >&2
  [ -f "$folder/build.ninja" ] || cmake --preset "$preset" -B "$folder" >&2
  if [ $# -gt 0 ]; then
    cmake --build "$folder" --target "$@" >&2
  else
    cmake --build "$folder" >&2
  fi
}
build_if_missing win64 "$build64" Sorvane.exe Sorvane
build_if_missing win64 "$build64" tests/e2e/sorvane_driver.exe sorvane_driver
build_if_missing win64 "$build64" tests/e2e/sorvane_floor_window.exe sorvane_floor_window
build_if_missing win64 "$build64" tests/e2e/sorvane_empty_window.exe sorvane_empty_window
build_if_missing win32 "$build32" Sorvane.exe

bin64=$(realpath "$build64")

# shellcheck source=tests/e2e/lib.sh
source "$root/tests/e2e/lib.sh"
# The program and the driver from the build being measured.
E2E_PROGRAM=$bin64/Sorvane.exe
E2E_DRIVER=$bin64/tests/e2e/sorvane_driver.exe
trap e2e_finish EXIT
e2e_prepare

# Sorvane first: every ratio below is Sorvane's figure over another's.
names=(Sorvane.exe floor "empty window" regedit)
command_lines=(
  "$(winepath_of "$bin64/Sorvane.exe")"
  "$(winepath_of "$bin64/tests/e2e/sorvane_floor_window.exe")"
  "$(winepath_of "$bin64/tests/e2e/sorvane_empty_window.exe")"
  'C:\windows\regedit.exe'
)
count=${#names[@]}

# One driver process launches everything: its own start-up stays out of the
# figures, which run from CreateProcess to the first visible window.
launch_chain() {  # ROUNDS: every program once per round, starting one further on each round
  local chain=() round i k
  for ((round = 0; round < $1; round++)); do
    for ((i = 0; i < count; i++)); do
      k=$(((round + i) % count))
      [ ${#chain[@]} -eq 0 ] || chain+=(+)
      chain+=(launch "${command_lines[k]}")
    done
  done
  printf '%s\0' "${chain[@]}"
}

order_of_round() {  # ROUND: the program indices in the order launched
  local i
  for ((i = 0; i < count; i++)); do echo $(((i + $1) % count)); done
}

echo "== warming up (one untimed start of each)" >&2
mapfile -d '' warm < <(launch_chain 1)
driver_run "${warm[@]}" >/dev/null

echo "== $runs runs of each" >&2
mapfile -d '' chain < <(launch_chain "$runs")
if ! driver_run "${chain[@]}" >"$E2E_TMP/bench.out"; then
  echo "the launches failed: $(tail -n 1 "$E2E_TMP/bench.out")"
  exit 0  # a benchmark reports; it does not fail
fi

# Sort each launch's figures to its program: space-separated lists per index.
times=()
peaks=()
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
for ((k = 0; k < count; k++)); do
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

ratio() { calc "$1 / $2"; }
# Sorvane's time over program K's within each round: the two ran seconds
# apart, so a load that comes and goes over the run falls on both.
round_ratios() {  # K
  local a b r
  read -ra a <<<"${times[0]}"
  read -ra b <<<"${times[$1]}"
  for ((r = 0; r < ${#a[@]}; r++)); do calc "${a[r]} / ${b[r]}"; done
}

echo
echo "Sorvane.exe against each"
printf '  %-14s %-44s %s\n' "" "time to window" "peak memory"
printf '  %-14s %-15s %-28s %s\n' "" "median/median" "per round: median (min-max)" "median/median"
for ((k = 1; k < count; k++)); do
  mapfile -t paired < <(round_ratios "$k")
  memory=unavailable
  if [ "${peak_median[0]}" != unavailable ] && [ "${peak_median[k]}" != unavailable ]; then
    memory=$(printf '%.3fx' "$(ratio "${peak_median[0]}" "${peak_median[k]}")")
  fi
  printf '  %-14s %-15s %-28s %s\n' "${names[k]}" "$(printf '%.3fx' "$(ratio "${time_median[0]}" "${time_median[k]}")")" \
    "$(printf '%.3fx ' "$(median "${paired[@]}")")$(spread "${paired[@]}" | awk -F'[()-]' '{ printf "(%.2f-%.2f)", $2, $3 }')" \
    "$memory"
done

size_pe32=$(stat -c %s "$build32/Sorvane.exe")
size_pe64=$(stat -c %s "$build64/Sorvane.exe")
echo
echo "File sizes"
printf '  %-46s %8d bytes = %6.1f KiB\n' "$build32/Sorvane.exe (PE32, shipped)" "$size_pe32" "$(calc "$size_pe32 / 1024")"
printf '  %-46s %8d bytes = %6.1f KiB\n' "$build64/Sorvane.exe (PE32+)" "$size_pe64" "$(calc "$size_pe64 / 1024")"

verdict() { if [ "$(calc "($1 <= $2) ? 1 : 0")" = 1 ]; then echo met; else echo missed; fi; }
target() {  # TEXT VALUE LIMIT UNIT
  printf '  %-48s %8.3f%s (limit %s%s)  %s\n' "$1" "$2" "$4" "$3" "$4" "$(verdict "$2" "$3")"
}
reference() {  # TEXT VALUE UNIT: a figure to compare, with no limit
  printf '  %-48s %8.3f%s\n' "$1" "$2" "$3"
}

memory_ratio() {  # K: Sorvane's peak memory over program K's, empty when not measurable
  [ "${peak_median[0]}" = unavailable ] || [ "${peak_median[$1]}" = unavailable ] || ratio "${peak_median[0]}" "${peak_median[$1]}"
}

# The targets in force are all against the floor, which is Sorvane's window
# with nothing of its structure: the structure may cost 5 % of start-up time
# over the medians, 2 % within a round (the pairs ran seconds apart) and half
# a percent of memory.
mapfile -t floor_pairs < <(round_ratios 1)
echo
echo "Targets"
target "time to window / floor's (median over median)" "$(ratio "${time_median[0]}" "${time_median[1]}")" 1.05 " x"
target "time to window / floor's (paired per round)" "$(median "${floor_pairs[@]}")" 1.02 " x"
if [ -n "$(memory_ratio 1)" ]; then
  target "peak memory / floor's" "$(memory_ratio 1)" 1.005 " x"
else
  echo "  peak memory / floor's: not measurable (Wine reported no peak working set)"
fi
target "PE32 size" "$(calc "$size_pe32 / 1024")" 200 " KiB"

# The empty window and regedit tell how much a window costs at all under this
# Wine; they bound nothing.
echo
echo "References (no target)"
for k in 2 3; do
  reference "time to window / ${names[k]}'s" "$(ratio "${time_median[0]}" "${time_median[k]}")" " x"
  [ -z "$(memory_ratio "$k")" ] || reference "peak memory / ${names[k]}'s" "$(memory_ratio "$k")" " x"
done
