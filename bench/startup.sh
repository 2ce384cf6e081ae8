#!/bin/sh
# Whole-process start-up: `nimbrelctl --version` and `nimbrelctl recipe list`
# beside their anchor, `git --version`. hyperfine times the three in turn,
# in ROUNDS rounds (10 unless set) of RUNS runs each (30), so that a shared
# machine's drift in speed falls on all three alike. Each round gives each
# command's median wall time and mean CPU time, and their ratios to git's in
# that round; printed are the medians over the rounds. Builds the Release program in build-bench
# unless NIMBRELCTL names one to measure.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "${NIMBRELCTL:-}" ]; then
  cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build-bench" -j "${JOBS:-3}" --target nimbrelctl -- --quiet
  NIMBRELCTL="$root/build-bench/nimbrelctl"
fi
rounds="${ROUNDS:-10}"
runs="${RUNS:-30}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" NIMBRELCTL_CONFIG_DIR="$scratch/state"
unset XDG_CONFIG_HOME XDG_CACHE_HOME
i=1
while [ "$i" -le "$rounds" ]; do
  hyperfine --shell=none --style none --warmup 5 --runs "$runs" --export-json "$scratch/round-$i.json" \
    "git --version" \
    "$NIMBRELCTL --version" \
    "$NIMBRELCTL recipe list" >/dev/null 2>"$scratch/hyperfine.err" || { cat "$scratch/hyperfine.err" >&2; exit 1; }
  i=$((i + 1))
done
/usr/bin/python3 - "$scratch" <<'EOF'
import glob, json, statistics, sys

rounds = [json.load(open(f))["results"] for f in glob.glob(sys.argv[1] + "/round-*.json")]
ms = lambda times: 1000 * statistics.median(times)
cpu = lambda result: 1000 * (result["user"] + result["system"])
anchor = statistics.median(ms(r[0]["times"]) for r in rounds)
anchor_cpu = statistics.median(cpu(r[0]) for r in rounds)
print(f"anchor git --version: {anchor:.2f} ms wall, {anchor_cpu:.2f} ms cpu (median over {len(rounds)} rounds)")
for i, name in ((1, "--version"), (2, "recipe list")):
    own = statistics.median(ms(r[i]["times"]) for r in rounds)
    ratio = statistics.median(ms(r[i]["times"]) / ms(r[0]["times"]) for r in rounds)
    own_cpu = statistics.median(cpu(r[i]) for r in rounds)
    cpu_ratio = statistics.median(cpu(r[i]) / cpu(r[0]) for r in rounds)
    print(f"nimbrelctl {name}: {own:.2f} ms wall, {ratio:.2f}x git --version; "
          f"{own_cpu:.2f} ms cpu, {cpu_ratio:.2f}x")
EOF
