#!/usr/bin/env bash
# The kernel's way to start a 32-bit x86 program where it cannot execute one
# itself: binfmt_misc hands every i386 ELF file to qemu-user, with the
# format Debian's qemu-user package ships (/usr/share/qemu/binfmt.d). Wine's
# 64-bit side then starts a PE32 as Windows does, through its 32-bit loader,
# and that loader runs under qemu without anyone naming it. Where the kernel
# runs 32-bit programs itself (asked at run time, scripts/wine-env.sh
# wine32_way), nothing is registered: qemu would only slow every 32-bit
# Wine process down. Either way `start` says which one runs them.
#
# This is machine-wide: it changes what every 32-bit program on the machine
# runs under, for every user, until undone. So it is done only when needed,
# under a name of its own (beside another checkout's entry, which may go
# away while these tests run), and `stop` undoes exactly what `start` did
# (recorded in STATE-DIR), which leaves the machine as it was found.
#
#   tests/binfmt.sh start STATE-DIR
#   tests/binfmt.sh stop STATE-DIR
set -euo pipefail
# shellcheck source=../scripts/wine-env.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/wine-env.sh"
format=/usr/share/qemu/binfmt.d/qemu-i386.conf
fs=/proc/sys/fs/binfmt_misc
# An entry of our own, named after the state folder: another checkout's
# entry (of any name) may go while our tests run, and ours is the one we
# remove.
entry_name() { echo "sorvane-i386-$(realpath -m "$1" | md5sum | cut -c1-8)"; }
case "${1:-}:${2:-}" in
  start:?*)
    state=$2
    name=$(entry_name "$state")
    mkdir -p "$state"
    way=$(wine32_way)
    if [ "$way" = kernel ]; then
      echo "32-bit x86 programs run on the kernel itself ($WINE32 --version ran): no qemu, binfmt_misc left alone"
      exit 0
    fi
    echo "32-bit x86 programs run under qemu-user: $way"
    if [ ! -e "$fs/register" ]; then
      mount -t binfmt_misc binfmt_misc "$fs" ||
        { echo "binfmt.sh: cannot mount binfmt_misc on $fs (this needs root, and a kernel with binfmt_misc)" >&2; exit 1; }
      echo "$fs" >"$state/binfmt-mounted"
    fi
    # A mount of our own as well: the kernel (6.7 and later) drops every
    # entry when the file system's last mount goes, and another checkout's
    # tests that mounted /proc/sys/fs/binfmt_misc unmount it when they end.
    if ! mountpoint -q "$state/mount"; then
      mkdir -p "$state/mount"
      mount -t binfmt_misc binfmt_misc "$state/mount"
    fi
    if [ ! -e "$fs/$name" ]; then
      [ -f "$format" ] || { echo "binfmt.sh: no $format: scripts/setup.sh --test installs qemu-user" >&2; exit 1; }
      # Debian's line with our name in its first field.
      sed "s/^:[^:]*:/:$name:/" "$format" >"$fs/register"
      echo "$name" >"$state/binfmt-registered"
      echo "binfmt_misc: registered $name for 32-bit x86 programs (machine-wide, until 'binfmt.sh stop')"
    fi
    ;;
  stop:?*)
    state=$2
    if [ -f "$state/binfmt-registered" ]; then
      name=$(cat "$state/binfmt-registered")
      [ ! -e "$fs/$name" ] || echo -1 >"$fs/$name"
      rm -f "$state/binfmt-registered"
      echo "binfmt_misc: $name removed again"
    fi
    ! mountpoint -q "$state/mount" || umount "$state/mount"
    # Unmounted again only when no one else's entry is left, which would go
    # with it.
    if [ -f "$state/binfmt-mounted" ]; then
      if [ -z "$(find "$fs" -mindepth 1 -maxdepth 1 ! -name register ! -name status -print -quit 2>/dev/null)" ]; then
        umount "$fs" 2>/dev/null || true
      fi
      rm -f "$state/binfmt-mounted"
    fi
    ;;
  *)
    echo "usage: $0 start|stop STATE-DIR" >&2
    exit 2
    ;;
esac
