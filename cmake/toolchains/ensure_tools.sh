#!/bin/sh
# Installs what the cross builds need when it is missing: Debian's cross
# compilers for 64-bit Arm and 32-bit x86, and qemu-user to run their
# programs here.  Needs root (or sudo) only when something must be installed.
set -e
need=""
command -v aarch64-linux-gnu-g++-12 >/dev/null 2>&1 || need="$need g++-12-aarch64-linux-gnu"
command -v i686-linux-gnu-g++-12 >/dev/null 2>&1 || need="$need g++-12-i686-linux-gnu"
{ command -v qemu-aarch64 >/dev/null 2>&1 && command -v qemu-i386 >/dev/null 2>&1; } ||
    need="$need qemu-user"
[ -z "$need" ] && exit 0
echo "installing:$need"
if [ "$(id -u)" = 0 ]; then
    run=""
elif command -v sudo >/dev/null 2>&1; then
    run="sudo"
else
    echo "ensure_tools.sh: need root to install$need" >&2
    exit 1
fi
$run apt-get update -q
# shellcheck disable=SC2086
$run env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $need
