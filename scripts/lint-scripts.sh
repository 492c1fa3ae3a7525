#!/usr/bin/env bash
# Every script of the repository through its analyser, as the C++ goes
# through clang-tidy: shell scripts through shellcheck at warning level,
# Python through pyflakes (Debian's shellcheck and python3-pyflakes, which
# scripts/setup.sh --test installs). An exception is written where it
# applies, with its reason: `# shellcheck disable=SCxxxx  # why`.
#   lint-scripts.sh shell|python
# A script is a tracked file (every file outside build/ when the tree is
# not a git checkout) named *.sh or *.py, or whose first line starts a
# shell or Python. Exit status 0 only when every script is clean; a run that
# finds no script fails, as does a missing analyser.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
kind=${1:-}
case "$kind" in
  shell | python) ;;
  *) echo "usage: lint-scripts.sh shell|python" >&2; exit 2 ;;
esac

files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z
  else
    find . -path ./build -prune -o -path ./.git -prune -o -type f -printf '%P\0'
  fi
}

kind_of() {  # FILE: shell, python or nothing
  local first=
  case "$1" in
    *.sh) echo shell; return ;;
    *.py) echo python; return ;;
  esac
  IFS= read -r first <"$1" 2>/dev/null || true
  case "$first" in
    '#!'*python*) echo python ;;
    '#!'*/sh | '#!'*/bash | '#!'*'env bash' | '#!'*'env sh') echo shell ;;
  esac
}

scripts=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] && [ "$(kind_of "$file")" = "$kind" ] && scripts+=("$file")
done < <(files)
[ ${#scripts[@]} -gt 0 ] || { echo "FAIL no $kind scripts found under $root" >&2; exit 1; }

status=0
if [ "$kind" = shell ]; then
  command -v shellcheck >/dev/null || { echo "FAIL shellcheck is missing: scripts/setup.sh --test installs it" >&2; exit 1; }
  # -x follows `source`, with the paths a script names relative to itself
  # or to the repository, so that a sourced file's variables are known.
  shellcheck -x -P SCRIPTDIR -S warning "${scripts[@]}" || status=$?
else
  /usr/bin/python3 -c 'import pyflakes' 2>/dev/null ||
    { echo "FAIL pyflakes is missing: scripts/setup.sh --test installs python3-pyflakes" >&2; exit 1; }
  /usr/bin/python3 -m pyflakes "${scripts[@]}" || status=$?
fi
if [ "$status" -eq 0 ]; then
  echo "ok   ${#scripts[@]} $kind scripts clean: ${scripts[*]}"
else
  echo "FAIL the $kind scripts above are not clean (checked ${#scripts[@]})"
fi
exit "$status"
