#!/usr/bin/env bash
# Benchmark, not a test: prints figures and whether each target is met, and
# never fails because one is missed. The targets are against the floor alone;
# the empty window and regedit are printed as references.
#
# The time from a program's start to its main window being shown and the
# program waiting for input, and its peak memory (peak working set, which
# Wine takes from VmHWM of the program's Unix process), as medians over
# repeated runs, for:
#   - the x86-64 builds under Wine: Sorvane, the floor (Sorvane's window
#     written as a plain Win32 program: same manifest, controls, fonts,
#     layout and registry read, so it costs what the window costs anyway), an
#     empty Win32 window built with the same flags, and Wine's own regedit;
#   - the shipped PE32 and a floor built with the win32 preset's settings,
#     both under Wine's 32-bit loader: run by the kernel where it runs 32-bit
#     programs (asked at run time, wine32_way in scripts/wine-env.sh), the
#     PE32 itself measured; elsewhere in qemu-user, whose cost (translating
#     Wine's 32-bit side and the program) falls on both alike, so their ratio
#     still says what Sorvane's structure costs over the floor's, while their
#     absolute figures, peak memory included, are qemu's as much as theirs.
#     The report's first line says which one ran.
# All are started in turn within each round, in an order that changes from
# round to round (order_of_round), so that whatever else the machine does
# falls on all of them alike. The driver starts each itself and times it as
# the test kit times Sorvane against the floor on Windows (`time-start`,
# tests/e2e/driver/start_up_timing.cpp): from CreateProcess until the
# system reports the program waiting for input with its window shown
# (WaitForInputIdle), no looking in between. Then the file sizes of the
# shipped 32-bit and of the x86-64 Sorvane.exe.
#
#   scripts/bench.sh [RUNS]     RUNS per program, 15 unless given
#
# SORVANE_BENCH_BUILD64 and SORVANE_BENCH_BUILD32 name the build folders of
# the win64 and win32 presets (build/win64 and build/win32 unless given), so
# that a benchmark can use builds of its own next to someone else's.
#
# Sets up what it needs: missing builds, a Wine prefix with the 32-bit half
# (build/wineprefix-pe32), the kernel's way to the PE32 (tests/binfmt.sh), a
# virtual display and a warm wineserver (stopping again whatever it
# started).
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
build_if_missing win32 "$build32" tests/pe32/sorvane_floor_window.exe sorvane_floor_window

bin64=$(realpath "$build64")
bin32=$(realpath "$build32")

# The PE32 needs the prefix's 32-bit half; the x86-64 programs run there too.
export E2E_BUILD=pe32
# shellcheck source=tests/e2e/lib.sh
source "$root/tests/e2e/lib.sh"
# The driver from the build being measured.
E2E_DRIVER=$bin64/tests/e2e/sorvane_driver.exe
# The driver starts the PE32 as Windows starts any program; Wine hands it to
# its 32-bit loader, which binfmt_misc gives qemu where the kernel refuses.
binfmt_state=$(mktemp -d)
finish() {
  e2e_finish
  "$root/tests/binfmt.sh" stop "$binfmt_state" >/dev/null
  rm -rf "$binfmt_state"
}
trap finish EXIT
"$root/tests/binfmt.sh" start "$binfmt_state" >/dev/null || { echo "the PE32 cannot be started here (above)" >&2; exit 1; }
e2e_prepare || { echo "the set-up failed: $E2E_SETUP_FAILURE" >&2; exit 1; }

# Sorvane first in each build: every ratio is Sorvane's figure over another's
# of the same build. Name | build | program.
programs=(
  "Sorvane.exe|x86-64|$bin64/Sorvane.exe"
  "floor|x86-64|$bin64/tests/e2e/sorvane_floor_window.exe"
  "empty window|x86-64|$bin64/tests/e2e/sorvane_empty_window.exe"
  "regedit|x86-64|C:\\windows\\regedit.exe"
  "Sorvane.exe PE32|pe32|$bin32/Sorvane.exe"
  "floor PE32|pe32|$bin32/tests/pe32/sorvane_floor_window.exe"
)
count=${#programs[@]}
names=() builds=() files=()
for entry in "${programs[@]}"; do
  IFS='|' read -r name build file <<<"$entry"
  names+=("$name") builds+=("$build") files+=("$file")
done

# A round: each program K in turn started by one driver and timed, the
# next started once the last has ended. Prints the driver's
# "window_ms=... peak_kib=..." lines in the round's order, window_ms=early
# for a program that waited for input before it showed its window (the
# first of a session may wait for the desktop); a start that failed is
# reported with the driver's reason, and ends the benchmark.
round() {  # K...
  local chain=() k status=0
  for k; do
    [ ${#chain[@]} -eq 0 ] || chain+=(+)
    case "${files[k]}" in
      /*) chain+=(time-start "$(winepath_of "${files[k]}")") ;;
      *) chain+=(time-start "${files[k]}") ;;
    esac
  done
  "$WINE" "$E2E_DRIVER" "${chain[@]}" >"$E2E_TMP/round.out" 2>&1 </dev/null || status=$?
  if [ "$status" -ne 0 ]; then
    echo "the driver: $(tr -d '\r' <"$E2E_TMP/round.out" | tail -n 1)" >&2
    return 1
  fi
  tr -d '\r' <"$E2E_TMP/round.out" | grep -E '^window_ms='
}

# A program started right after one of the other build may run colder than
# one that follows a program of its own build (Wine's libraries of that
# bitness, and qemu's, out of the caches), and one right after a heavier
# program slower than after a lighter one. One rotation of all six put
# Sorvane first after the other build in every round and right after
# regedit, and its floor always right after Sorvane: whatever such effects
# cost fell on Sorvane alone. So each build's programs start together and
# the builds take turns at going first: each round's first build follows
# the same build (the last round's second), and only its second build
# starts cold, the x86-64 build in odd rounds and the PE32 in even ones.
# Within a build the order is a row of a Williams design (each program right
# after each other equally often, and first equally often), the row
# changing every other round.
order_of_round() {  # ROUND: the program indices in the order started
  local x64=() pe32=() k
  for ((k = 0; k < count; k++)); do
    if [ "${builds[k]}" = pe32 ]; then pe32+=("$k"); else x64+=("$k"); fi
  done
  if (($1 % 2 == 0)); then
    williams_row "$(($1 / 2))" "${x64[@]}"
    williams_row "$(($1 / 2))" "${pe32[@]}"
  else
    williams_row "$(($1 / 2))" "${pe32[@]}"
    williams_row "$(($1 / 2))" "${x64[@]}"
  fi
}

# Row ROW of the Williams design over an even number of items: the first
# row takes 0, 1, n-1, 2, n-2, ..., and row i adds i to each, modulo n.
williams_row() {  # ROW ITEM...
  local row=$1 n i at
  shift
  local items=("$@")
  n=${#items[@]}
  for ((i = 0; i < n; i++)); do
    if ((i == 0)); then
      at=0
    elif ((i % 2 == 1)); then
      at=$(((i + 1) / 2))
    else
      at=$((n - i / 2))
    fi
    echo "${items[(at + row) % n]}"
  done
}

echo "== warming up (one untimed start of each)" >&2
# Ends with the x86-64 build, which the first timed round starts with.
mapfile -t order < <(order_of_round 1)
round "${order[@]}" >/dev/null || { echo "the benchmark stopped: a start failed (above)"; exit 0; }

echo "== $runs runs of each" >&2
times=()
peaks=()
for ((r = 0; r < runs; r++)); do
  mapfile -t order < <(order_of_round "$r")
  mapfile -t lines < <(round "${order[@]}") || true
  [ "${#lines[@]}" -eq "$count" ] || { echo "the benchmark stopped: a start failed (above)"; exit 0; }
  if printf '%s\n' "${lines[@]}" | grep -q '^window_ms=early'; then
    echo "the benchmark stopped: a program waited for input before it showed its window"
    exit 0
  fi
  for ((i = 0; i < count; i++)); do
    k=${order[i]}
    times[k]+="$(sed -nE 's/.*window_ms=([0-9.-]+).*/\1/p' <<<"${lines[i]}") "
    peaks[k]+="$(sed -nE 's/.*peak_kib=([0-9]+|unavailable).*/\1/p' <<<"${lines[i]}") "
  done
done

calc() { awk "BEGIN { print $1 }"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
spread() { printf '%s\n' "$@" | sort -g | sed -n '1p;$p' | paste -sd '-' | sed 's/^/(/; s/$/)/'; }

time_median=()
peak_median=()
echo
way=$(wine32_way)
if [ "$way" = kernel ]; then
  way="run by the kernel itself, no qemu"
  pe32_label=PE32
else
  way="in $(qemu-i386 --version | head -n 1): $way"
  pe32_label="PE32, qemu"
fi
echo "Sorvane start-up benchmark under $("$WINE" --version) (the PE32 under Wine's 32-bit loader,"
echo "$way), $runs runs each, medians"
printf '  %-18s %27s   %28s\n' "" "time to window (ms)" "peak memory (KiB)"
printf '  %-18s %10s %16s   %10s %17s\n' "" median "(min-max)" median "(min-max)"
for ((k = 0; k < count; k++)); do
  read -ra t <<<"${times[k]}"
  read -ra p <<<"${peaks[k]}"
  time_median[k]=$(median "${t[@]}")
  if [[ " ${p[*]} " == *" unavailable "* ]]; then
    peak_median[k]=unavailable
    printf '  %-18s %10.1f %16s   %10s\n' "${names[k]}" "${time_median[k]}" "$(spread "${t[@]}")" unavailable
  else
    peak_median[k]=$(median "${p[@]}")
    printf '  %-18s %10.1f %16s   %10.0f %17s\n' "${names[k]}" "${time_median[k]}" "$(spread "${t[@]}")" \
      "${peak_median[k]}" "$(spread "${p[@]}")"
  fi
done

# Sorvane of the same build as program K: the x86-64 one, or the PE32.
sorvane_of() { if [ "${builds[$1]}" = pe32 ]; then echo 4; else echo 0; fi; }
ratio() { calc "$1 / $2"; }
# Sorvane's time over program K's within each round: the two ran seconds
# apart, so a load that comes and goes over the run falls on both.
round_ratios() {  # K
  local a b r
  read -ra a <<<"${times[$(sorvane_of "$1")]}"
  read -ra b <<<"${times[$1]}"
  for ((r = 0; r < ${#a[@]}; r++)); do calc "${a[r]} / ${b[r]}"; done
}
memory_ratio() {  # K: Sorvane's peak memory over program K's, empty when not measurable
  local s
  s=$(sorvane_of "$1")
  [ "${peak_median[s]}" = unavailable ] || [ "${peak_median[$1]}" = unavailable ] ||
    ratio "${peak_median[s]}" "${peak_median[$1]}"
}
time_ratio() { ratio "${time_median[$(sorvane_of "$1")]}" "${time_median[$1]}"; }

echo
echo "Sorvane.exe against each (of the same build)"
printf '  %-18s %-44s %s\n' "" "time to window" "peak memory"
printf '  %-18s %-15s %-28s %s\n' "" "median/median" "per round: median (min-max)" "median/median"
for k in 1 2 3 5; do
  mapfile -t paired < <(round_ratios "$k")
  memory=unavailable
  [ -z "$(memory_ratio "$k")" ] || memory=$(printf '%.3fx' "$(memory_ratio "$k")")
  printf '  %-18s %-15s %-28s %s\n' "${names[k]}" "$(printf '%.3fx' "$(time_ratio "$k")")" \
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
  printf '  %-56s %8.3f%s (limit %s%s)  %s\n' "$1" "$2" "$4" "$3" "$4" "$(verdict "$2" "$3")"
}
reference() {  # TEXT VALUE UNIT: a figure to compare, with no limit
  printf '  %-56s %8.3f%s\n' "$1" "$2" "$3"
}

# The targets in force are all against the floor, which is Sorvane's window
# with nothing of its structure: the structure may cost 5 % of start-up time
# over the medians, 2 % within a round (the pairs ran seconds apart) and half
# a percent of memory. The PE32's ratios, to its own floor under the same
# 32-bit way, stand beside the x86-64 ones.
echo
echo "Targets"
for k in 1 5; do
  build=x86-64
  [ "${builds[k]}" = x86-64 ] || build=$pe32_label
  mapfile -t floor_pairs < <(round_ratios "$k")
  target "time to window / floor's, $build (median over median)" "$(time_ratio "$k")" 1.05 " x"
  target "time to window / floor's, $build (paired per round)" "$(median "${floor_pairs[@]}")" 1.02 " x"
  if [ -n "$(memory_ratio "$k")" ]; then
    target "peak memory / floor's, $build" "$(memory_ratio "$k")" 1.005 " x"
  else
    echo "  peak memory / floor's, $build: not measurable (Wine reported no peak working set)"
  fi
done
target "PE32 size" "$(calc "$size_pe32 / 1024")" 200 " KiB"

# The empty window and regedit tell how much a window costs at all under this
# Wine; they bound nothing.
echo
echo "References (no target)"
for k in 2 3; do
  reference "time to window / ${names[k]}'s" "$(time_ratio "$k")" " x"
  [ -z "$(memory_ratio "$k")" ] || reference "peak memory / ${names[k]}'s" "$(memory_ratio "$k")" " x"
done
