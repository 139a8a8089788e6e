#!/usr/bin/env bash
# Runs every benchmark of a build folder, and every script in bench/ that prints checks (it names
# "summary:"; it is given the build folder), each printing all its figures, then one table of
# every check (figure, reference measured in the same run, ratio, goal) gathered from their
# "summary:" lines. Fails when a check failed or a benchmark did not end cleanly.
set -uo pipefail
# Inside a private session bus, as the tests run: no benchmark sees the user's players or desktop.
if [ -z "${MURVALE_BENCH_BUS:-}" ] && command -v dbus-run-session >/dev/null; then
    MURVALE_BENCH_BUS=1 exec dbus-run-session -- bash "$0" "$@"
fi
build=${1:-build}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
here=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
benches=()
for bench in "$build"/bench/bench_*; do
    [[ -f $bench && -x $bench ]] && benches+=("$bench")
done
for script in "$here"/bench/*.sh; do
    grep -q 'summary:' "$script" && benches+=("$script")
done
for bench in "${benches[@]}"; do
    name=$(basename "$bench" .sh)
    echo "=== $name"
    started=$SECONDS
    if [[ $bench == *.sh ]]; then
        bash "$bench" "$build" 2>&1 | tee "$work/out"
    else
        "$bench" 2>&1 | tee "$work/out"
    fi
    rc=${PIPESTATUS[0]}
    echo "=== $name: exit $rc after $((SECONDS - started)) s"
    grep '^summary:' "$work/out" | cut -f2- >>"$work/summary"
    if ! grep -q '^summary:' "$work/out"; then
        printf '%s\t(no checks)\t-\t-\t-\t-\t-\t%s\n' "${name#bench_}" \
            "$([ "$rc" -eq 0 ] && echo ok || echo FAIL)" >>"$work/summary"
    elif [ "$rc" -ne 0 ] && ! grep -q $'\tFAIL$' "$work/out"; then
        printf '%s\t(ended with exit %s)\t-\t-\t-\t-\t-\tFAIL\n' "${name#bench_}" "$rc" \
            >>"$work/summary"
    fi
    [ "$rc" -eq 0 ] || status=1
done

echo
echo "=== summary"
{
    printf 'bench\tfigure\tvalue\treference\treference value\tratio\tgoal\tresult\n'
    cat "$work/summary" 2>/dev/null
} | column -t -s $'\t'
if grep -q $'\tFAIL$' "$work/summary" 2>/dev/null; then status=1; fi
[ -s "$work/summary" ] || { echo "no benchmarks in $build/bench: is google-benchmark installed?"; status=1; }
[ "$status" -eq 0 ] && echo "all checks held" || echo "SOME CHECKS FAILED"
exit "$status"
