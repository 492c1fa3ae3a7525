#!/usr/bin/env bash
# Installs what Sorvane needs on a fresh Debian machine (as root), and nothing
# that is already there.
#   scripts/setup.sh          building and running
#   scripts/setup.sh --release   also what a release needs: zip, signing
#   scripts/setup.sh --test      also everything the tests need
# With --missing after either, it installs nothing and prints what is missing,
# one line, as apt-get install takes it (the verify command's question).
set -euo pipefail

packages=(
  cmake ninja-build                                              # build
  g++-mingw-w64-x86-64-posix                                     # the x86-64 Windows build
  g++-mingw-w64-i686-win32                                       # the shipped one: no threads, no pthread runtime
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686              # windres, objdump
  wine64 fonts-wine                                              # running them here
  xvfb xauth x11-utils xdotool imagemagick                       # a display, screenshots
)
release_packages=(
  zip                                                            # the archive
  osslsigncode/bookworm-backports                                # Authenticode signing: 2.9 signs through a PKCS#11
                                                                 # engine given by path, bookworm's 2.5 fails there
  libengine-pkcs11-openssl                                       # signing from a token or HSM (PKCS#11)
  openssh-client                                                 # SHA256SUMS.sig: ssh-agent, ssh-add, ssh-keygen -Y
  python3 python3-cryptography                                  # reading a download strictly
  python3-jsonschema                                             # the SBOM against the CycloneDX schema
  git                                                            # verify: the project's history
  bubblewrap                                                     # verify: the tools that read a download, confined
)
test_packages=(
  "${release_packages[@]}"
  googletest                                                     # unit tests
  icoutils                                                       # reading the icon back
  pev                                                            # a second reader of the executables' headers
  openbox                                                        # the test kit's desktop: a window manager
  clang-tidy clang-format                                        # static analysis, layout
  shellcheck python3-pyflakes                                    # the scripts' static analysis
  wine32:i386                                                    # the shipped PE32 under Wine's 32-bit loader,
  qemu-user/bookworm-backports                                   # in qemu 10: bookworm's 7.2 takes a minute to start it
  openssl unzip                                                  # a throwaway certificate, reading zips back
  ccache                                                         # the release tests' rebuilds of one checkout
  softhsm2 opensc python3-pykcs11                                # a token for the signing tests, its key made inside
  strace                                                         # which command lines and environments a release used
  ca-certificates                                                # release/identity/tsa-roots.pem is checked against it
  debootstrap                                                    # the Debian 13 root whose Wine 10 runs the kit too
                                                                 # (tests/wine10/root.sh; bubblewrap enters it)
)
# The workflow's linter comes from the npm registry (tests/workflow): with
# the machine's Node.js and npm, or Debian's where there are none.
command -v npm >/dev/null || test_packages+=(nodejs npm)
only_list=no
for option in "$@"; do
  case "$option" in
    --release) packages+=("${release_packages[@]}") ;;
    --test) packages+=("${test_packages[@]}") ;;
    --missing) only_list=yes ;;
    *) echo "usage: $0 [--release|--test] [--missing]" >&2; exit 2 ;;
  esac
done

# PACKAGE[/bookworm-backports]: a package named with its suite must be that
# suite's build, not bookworm's older one of the same name.
installed() {
  local status
  status=$(dpkg-query -W -f='${Status} ${Version}' "${1%%/*}" 2>/dev/null) || return 1
  [[ $status == "install ok installed "* ]] || return 1
  [[ $1 != */bookworm-backports ]] || [[ $status == *~bpo12* ]]
}

missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
if [ "$only_list" = yes ]; then
  echo "${missing[*]}"
elif [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Backports are pinned below bookworm by default: only what is asked for by
  # its suite comes from there.
  backports=/etc/apt/sources.list.d/bookworm-backports.sources
  if [[ " ${missing[*]} " == */bookworm-backports* ]] && [ ! -f "$backports" ]; then
    printf '%s\n' 'Types: deb' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm-backports' \
      'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' >"$backports"
  fi
  # wine32:i386 needs the i386 architecture; it pulls i386 libraries whose
  # amd64 twins must be the same version, so apt may upgrade those too.
  if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The npm packages the tests need, as tests/workflow/package-lock.json pins
# them, into build/tools/workflow-lint (build/ is the builds' and nothing
# else reads it); again whenever the lock changes.
if [ "$only_list" = no ] && [[ " $* " == *" --test "* ]]; then
  lint=$(dirname "$0")/../build/tools/workflow-lint
  if ! cmp -s "$(dirname "$0")/../tests/workflow/package-lock.json" "$lint/package-lock.json" ||
    [ ! -x "$lint/node_modules/.bin/action-validator" ]; then
    echo "== installing the workflow linter (npm ci in build/tools/workflow-lint)"
    rm -rf "$lint"
    mkdir -p "$lint"
    cp "$(dirname "$0")/../tests/workflow/package.json" "$(dirname "$0")/../tests/workflow/package-lock.json" "$lint/"
    npm ci --prefix "$lint" --no-audit --no-fund --loglevel=error >/dev/null
  fi
fi
