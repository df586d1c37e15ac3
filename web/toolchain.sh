#!/bin/sh
# Installs the Debian packages behind the commands the playground needs when
# they are missing: emcc (emscripten) to build it, chromium to test it.
#
# Usage: web/toolchain.sh COMMAND...      (COMMAND: emcc or chromium)
# Exit status: 0 every command is there; 3 some are missing and this user can
# install nothing (not root, no password-less sudo); 1 the install failed.
set -u

packages=""
for command in "$@"; do
  command -v "$command" >/dev/null 2>&1 && continue
  case "$command" in
    emcc) packages="$packages emscripten" ;;
    chromium) packages="$packages chromium" ;;
    *) echo "toolchain.sh: no package is known for $command" >&2; exit 1 ;;
  esac
done
[ -z "$packages" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=""
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  as_root="sudo -n"
else
  echo "toolchain.sh: missing$packages, and installing needs root" >&2
  exit 3
fi

echo "toolchain.sh: installing$packages from Debian" >&2
export DEBIAN_FRONTEND=noninteractive
# A stale package list is the usual reason an install fails: refresh it once.
# shellcheck disable=SC2086
$as_root apt-get install -y --no-install-recommends $packages >/dev/null 2>&1 ||
  { $as_root apt-get update >/dev/null && $as_root apt-get install -y --no-install-recommends $packages >/dev/null; } ||
  { echo "toolchain.sh: apt-get could not install$packages" >&2; exit 1; }

for command in "$@"; do
  command -v "$command" >/dev/null 2>&1 || { echo "toolchain.sh: $command is still missing" >&2; exit 1; }
done
