#!/usr/bin/env bash
# A second Windows for the tests: Debian 13 (trixie) with its Wine 10, in a
# root of its own under build/, made by debootstrap from the registry this
# machine's apt already uses, and entered with bubblewrap. Made once; a
# second run finds it ready and reuses it. It is made anew only when what
# it should hold (the suite, the mirror or the package list below) changed.
#
#   tests/wine10/root.sh make            make it unless it is ready
#   tests/wine10/root.sh enter -- CMD... run CMD inside it, as root, with the
#                                        source tree read-only at its own
#                                        path and SORVANE_WINE10_WRITABLE
#                                        (a folder of the build tree) writable
#
# SORVANE_WINE10_ROOT names another folder for it (build/debian13 unless
# given).
set -euo pipefail
source_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
root=${SORVANE_WINE10_ROOT:-$source_root/build/debian13}
suite=trixie
# The Debian archive that this machine's apt already uses for its own suite
# (after apt-get update, which setup.sh runs), so that the root comes from
# the same registry and no address is written here.
mirror() {
  local own
  own=$(. /etc/os-release && echo "$VERSION_CODENAME")
  apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' 2>/dev/null |
    awk -v suite="$own" '$2 == suite { print $1; exit }'
}
# What the kit needs to run there, by name; apt takes each one's version
# from the suite. python3 reads the kit's JUnit report back
# (tests/kit/kit-test.sh runs inside).
packages=(wine wine64 wine32:i386 xvfb xauth openbox unzip fonts-wine python3)
stamp=$root/.sorvane-root

layout() { echo "debootstrap --variant=minbase $suite $(mirror); i386; ${packages[*]}"; }
ready() { [ "$(cat "$stamp" 2>/dev/null)" = "$(layout)" ]; }

# The tests inside get a network of their own, with nothing in it: X's
# abstract sockets (@/tmp/.X11-unix/XN) belong to the network namespace, not
# to /tmp, so in the host's a display started inside could meet another of
# the same number outside, and Wine's windows land on the wrong server.
# Only apt, making the root, needs the host's network.
network=(--unshare-net)
enter() {  # CMD...
  # --perms before --tmpfs: apt's own user writes its temporary files
  # there. A pid namespace of its own ends whatever was left running inside
  # (wineserver, Xvfb) when the command ends or is killed.
  # The kernel's binfmt_misc entries, which a new /proc does not show, are
  # the host's: shown inside too, so that wine32_way sees a qemu entry
  # rather than taking it for the kernel.
  local writable=() binfmt=()
  [ -z "${SORVANE_WINE10_WRITABLE:-}" ] || writable=(--bind "$SORVANE_WINE10_WRITABLE" "$SORVANE_WINE10_WRITABLE")
  [ ! -e /proc/sys/fs/binfmt_misc/status ] || binfmt=(--ro-bind /proc/sys/fs/binfmt_misc /proc/sys/fs/binfmt_misc)
  bwrap --bind "$root" / --dev /dev --proc /proc "${binfmt[@]}" --perms 1777 --tmpfs /tmp \
    --ro-bind /etc/resolv.conf /etc/resolv.conf --ro-bind "$source_root" "$source_root" "${writable[@]}" \
    "${network[@]}" --unshare-pid --die-with-parent --setenv PATH /usr/sbin:/usr/bin:/sbin:/bin "$@"
}

make_root() {
  local started
  started=$(date +%s)
  echo "== making the Debian 13 root $root ($(layout))"
  rm -rf "$root"
  mkdir -p "$(dirname "$root")"
  local archive
  archive=$(mirror)
  [ -n "$archive" ] || { echo "root.sh: apt knows no Debian archive for this machine's suite: run apt-get update" >&2; return 1; }
  debootstrap --variant=minbase "$suite" "$root" "$archive" >"$root.log" 2>&1 ||
    { tail -n 20 "$root.log" >&2; echo "debootstrap failed: $root.log" >&2; return 1; }
  # Only the source tree's path is made inside, for the bind.
  mkdir -p "$root$source_root"
  network=()
  enter sh -c "dpkg --add-architecture i386 && apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ${packages[*]}" >>"$root.log" 2>&1 ||
    { tail -n 20 "$root.log" >&2; echo "installing the packages failed: $root.log" >&2; return 1; }
  enter sh -c "apt-get clean" >>"$root.log" 2>&1
  layout >"$stamp"
  echo "made in $(($(date +%s) - started)) s: $(enter sh -c 'wine64 --version 2>/dev/null || wine --version')," \
    "$(du -sh "$root" | cut -f1)"
}

case "${1:-}" in
  make)
    mkdir -p "$(dirname "$root")"
    (
      flock 9
      if ready; then
        echo "the Debian 13 root is ready: $root ($(layout)); reused"
      else
        make_root
      fi
    ) 9>"$root.lock"
    ;;
  enter)
    [ "${2:-}" = -- ] || { echo "usage: $0 enter -- CMD..." >&2; exit 2; }
    shift 2
    ready || { echo "the Debian 13 root $root is not made: $0 make" >&2; exit 1; }
    [ -z "${SORVANE_WINE10_WRITABLE:-}" ] || mkdir -p "$root$SORVANE_WINE10_WRITABLE"
    enter "$@"
    ;;
  *)
    echo "usage: $0 make | enter -- CMD..." >&2
    exit 2
    ;;
esac
