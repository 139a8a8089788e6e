# Sourced by the CPU benchmarks.

# A process's threads and the CPU time each has used, in nanoseconds ("tid ns" lines): exact,
# where the clock ticks of /proc/PID/stat are a hundredth of a second apart.
threads_ns() {
    local task
    for task in /proc/"$1"/task/*; do
        [ -r "$task/schedstat" ] && echo "${task##*/} $(cut -d' ' -f1 "$task/schedstat" 2>/dev/null)"
    done
}
# The CPU time used between two snapshots, in nanoseconds: threads that ended meanwhile are
# left out rather than taken back, threads that started count whole.
used_ns() {
    awk 'NR == FNR { before[$1] = $2; next } { used += $2 - ($1 in before ? before[$1] : 0) }
         END { printf "%.0f\n", used }' "$1" "$2"
}
