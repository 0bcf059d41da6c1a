# Timing of whole programs for bench/*.sh, sourced after $work is set.
#
#   measure NAME OUTPUT_FOLDER COMMAND...
#       empties OUTPUT_FOLDER, flushes the page cache's dirty data, runs
#       COMMAND and appends "NAME seconds peak_kib" to $work/results; its
#       output goes to $work/NAME.log, shown when it fails (which ends the
#       benchmark). OUTPUT_FOLDER is removed afterwards.
measure() {
  local name=$1 out=$2; shift 2
  rm -rf "$out"; mkdir -p "$out"
  sync
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >"$work/$name.log" 2>&1 || {
    echo "$name failed:"; tail -n 20 "$work/$name.log"; exit 1; }
  echo "$name $(cat "$work/time.txt")" >>"$work/results"
  rm -rf "$out"
}
