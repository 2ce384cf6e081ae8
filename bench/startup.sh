#!/bin/sh
# Whole-process start-up: `nimbrelctl --version` and `nimbrelctl recipe list`
# side by side with `git --version`, in one hyperfine run. Builds the Release
# binary in build-bench unless NIMBRELCTL names one to measure.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "${NIMBRELCTL:-}" ]; then
  cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build-bench" -j "${JOBS:-3}" --target nimbrelctl -- --quiet
  NIMBRELCTL="$root/build-bench/nimbrelctl"
fi
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" NIMBRELCTL_CONFIG_DIR="$scratch/state"
unset XDG_CONFIG_HOME XDG_CACHE_HOME
hyperfine --shell=none --warmup 20 --min-runs 200 "$@" \
  "git --version" \
  "$NIMBRELCTL --version" \
  "$NIMBRELCTL recipe list"
