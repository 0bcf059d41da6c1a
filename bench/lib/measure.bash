# Timing of whole programs for bench/*.sh, sourced after $work is set.
#
#   measure NAME OUTPUT_FOLDER COMMAND...
#       empties OUTPUT_FOLDER, flushes the page cache's dirty data, runs
#       COMMAND and appends "NAME seconds peak_kib cpu_seconds" to
#       $work/results; its output goes to $work/NAME.log, shown when it fails
#       (which ends the benchmark). OUTPUT_FOLDER is removed afterwards.
#   median_of NAME [COLUMN]
#       the median over NAME's rounds of a results column (2 seconds, the
#       default; 4 processor seconds); peak_of NAME: the largest peak in MiB.
#   summary JOB OURS PEER TARGET
#       prints "SUMMARY|JOB|<ours> s|<peer> s|<ratio>|TARGET" from the median
#       seconds of the results named OURS and PEER; dev/bench gathers these
#       lines into its closing table.
#   summary_line JOB OURS PEER RATIO TARGET
#       prints one such line as given (memory, rates).
#
# The ratios come from rounds interleaved in one run (each round runs every
# program once), so a slow spell of a shared machine hits all of them.
measure() {
  local name=$1 out=$2; shift 2
  rm -rf "$out"; mkdir -p "$out"
  sync
  /usr/bin/time -f "%e %M %U %S" -o "$work/time.txt" "$@" >"$work/$name.log" 2>&1 || {
    echo "$name failed:"; tail -n 20 "$work/$name.log"; exit 1; }
  echo "$name $(awk '{ printf "%s %s %.2f", $1, $2, $3 + $4 }' "$work/time.txt")" >>"$work/results"
  rm -rf "$out"
}

median_of() {
  awk -v n="$1" -v c="${2:-2}" '$1 == n { print $c }' "$work/results" | sort -g | awk '
    { v[NR] = $1 }
    END { if (NR == 0) { print "nan"; exit } printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

peak_of() {
  awk -v n="$1" '$1 == n && $3 > m { m = $3 } END { printf "%.1f", m / 1024 }' "$work/results"
}

summary() {
  local ours peer
  ours=$(median_of "$2") peer=$(median_of "$3")
  summary_line "$1" "$ours s" "$peer s" "$(awk -v a="$ours" -v b="$peer" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')" "$4"
}

summary_line() {
  echo "SUMMARY|$1|$2|$3|$4|$5"
}
