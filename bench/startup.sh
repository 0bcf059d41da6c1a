#!/usr/bin/env bash
# Start-up of the launcher, headless and with its window.
#
# Headless (the sub-commands, which never load GTK or WebKitGTK): the wall
# time of `ostmere-launcher --version` beside `curl --version` and /bin/true,
# and the peak resident memory (/usr/bin/time) of a small first `update`
# beside curl fetching the manifest, in interleaved rounds (these machines
# drift). Targets: --version under 20 ms, the update under 16 MiB. Each
# figure ends in one line "SUMMARY|<job>|<ours>|<peer>|<ratio>|<target>".
# OSTMERE_BENCH_HEADLESS_ROUNDS sets the rounds (default 31).
#
# The window under Xvfb: the time from the program's
# start to the page's first `get_state`, and the resident memory of the
# launcher with its web processes while idle.
# The first `get_state` starts the first update check at once, and that
# check's first network request is the manifest: nginx logs it with a
# millisecond time ($msec), which gives the moment without anything in the
# program itself (an upper bound: it adds the lock, the recovery check and one
# loopback request). Memory: 3 s after that request, the sum of VmRSS and of
# Pss (which shares the common pages out fairly) over the launcher and every
# process below it (the WebKit web and network processes).
# Target: first get_state within 1 s.
#
# OSTMERE_BENCH_ROUNDS sets the number of starts (default 5; the first one
# starts with an empty web-view data folder). The starts of the two
# configurations (WebKitGTK as installed, and without compositing)
# alternate, so a slow spell of the machine hits both. Uses the default preset's
# build/ostmere-launcher (built when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source dev/lib/nginx.bash
root=$PWD

cmake --preset default >/dev/null
cmake --build --preset default --target ostmere-launcher ostmere-publish >/dev/null
launcher=$root/build/ostmere-launcher
publisher=$root/build/ostmere-publish
rounds=${OSTMERE_BENCH_ROUNDS:-5}

work=$(mktemp -d "${TMPDIR:-/tmp}/ostmere-startup-bench.XXXXXX")
cleanup() {
  nginx_stop
  rm -rf "$work"
}
trap cleanup EXIT

# A small client, installed before the measured starts: each start's check
# finds it up to date.
contents=$work/build/Tessil.app/Contents
mkdir -p "$contents/MacOS" "$contents/Resources/Data"
printf '#!/bin/sh\nexit 0\n' >"$contents/MacOS/Tessil"
chmod 0755 "$contents/MacOS/Tessil"
head -c 65536 /dev/urandom >"$contents/Resources/Data/level.dat"
"$publisher" --version startup "$work/build" "$work/server" >/dev/null

nginx_serve "$work/server" "$work/nginx" --workers auto --access-log

export OSTMERE_UPDATE_URL=$nginx_url OSTMERE_GAME_DIR=$work/client
export HOME=$work/home   # the web view's data folder lives below it
mkdir -p "$HOME"
"$launcher" update >/dev/null 2>&1

# --- headless: the sub-commands, which never load the window's libraries ---
headless_rounds=${OSTMERE_BENCH_HEADLESS_ROUNDS:-31}
# milliseconds COMMAND...: the wall time of one run, its output discarded.
milliseconds() {
  local start=$EPOCHREALTIME end
  "$@" >/dev/null 2>&1
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", (b - a) * 1000 }'
}
# peak_mib COMMAND...: the peak resident memory of one run.
peak_mib() {
  /usr/bin/time -f %M -o "$work/peak.txt" "$@" >/dev/null 2>&1
  awk '{ printf "%.2f\n", $1 / 1024 }' "$work/peak.txt"
}
# median_of FILE: of one number a line.
median_of() {
  sort -n "$1" | awk '{ v[NR] = $1 } END { printf "%.2f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# summary JOB UNIT TARGET OURS_FILE PEER_FILE PEER_NAME: the medians, and the line for dev/bench.
summary() {
  local ours peer ratio
  ours=$(median_of "$4") peer=$(median_of "$5")
  ratio=$(awk -v a="$ours" -v b="$peer" 'BEGIN { printf "%.2f", a / b }')
  echo "  $1: median $ours $2, $6 $peer $2 (x$ratio; target $3)"
  echo "SUMMARY|$1|$ours $2|$peer $2|$ratio|$3"
}

echo "headless start-up, $headless_rounds interleaved rounds"
for name in version curl true update fetch; do : >"$work/$name.txt"; done
for _ in $(seq 1 "$headless_rounds"); do
  milliseconds "$launcher" --version >>"$work/version.txt"
  milliseconds curl --version >>"$work/curl.txt"
  milliseconds /bin/true >>"$work/true.txt"
  # A first install of the small client into an empty folder, beside one
  # download of the manifest by curl.
  rm -rf "$work/fresh"
  peak_mib env OSTMERE_GAME_DIR="$work/fresh" "$launcher" update >>"$work/update.txt"
  [ -f "$work/fresh/Tessil.app/Contents/Resources/Data/level.dat" ] || { echo "the measured update failed" >&2; exit 1; }
  peak_mib curl -sf -o "$work/manifest.json" "$nginx_url/v1/macos-x86_64/manifest.json" >>"$work/fetch.txt"
done
summary version-start ms "< 20 ms" "$work/version.txt" "$work/curl.txt" "curl --version"
summary version-start-vs-exec ms "< 20 ms" "$work/version.txt" "$work/true.txt" "/bin/true"
summary update-peak-memory MiB "< 16 MiB" "$work/update.txt" "$work/fetch.txt" "curl (manifest)"

cat >"$work/rounds.sh" <<'EOF'
# Runs inside xvfb-run: one line "configuration seconds rss_kib pss_kib
# processes" per start; each round starts the launcher once per configuration.
set -euo pipefail
launcher=$1 log=$2 rounds=$3 home=$4
descendants() {  # pid: the pid and every process below it
  local all=" $1 " grew=1 pid ppid
  while [ "$grew" = 1 ]; do
    grew=0
    for stat in /proc/[0-9]*/stat; do
      read -r pid _ _ ppid _ <"$stat" 2>/dev/null || continue
      case "$all" in *" $ppid "*) case "$all" in *" $pid "*) ;; *) all="$all$pid "; grew=1 ;; esac ;; esac
    done
  done
  echo $all
}
start_one() {  # configuration: one start, measured
  local config=$1
  local compositing=()
  [ "$config" = no-compositing ] && compositing=(WEBKIT_DISABLE_COMPOSITING_MODE=1)
  before=$(wc -l <"$log")
  start=$(date +%s.%N)
  env HOME="$home/$config" "${compositing[@]}" "$launcher" 2>/dev/null &
  pid=$!
  for _ in $(seq 1 600); do
    [ "$(wc -l <"$log")" -gt "$before" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "the launcher ended early" >&2; exit 1; }
    sleep 0.05
  done
  [ "$(wc -l <"$log")" -gt "$before" ] || { echo "no manifest request within 30 s" >&2; exit 1; }
  got=$(tail -n +"$((before + 1))" "$log" | head -n 1 | cut -d' ' -f1)
  sleep 3
  pids=$(descendants "$pid")
  rss=0 pss=0 count=0
  for p in $pids; do
    r=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null || true)
    s=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    rss=$((rss + ${r:-0})) pss=$((pss + ${s:-0})) count=$((count + 1))
  done
  echo "$config $(awk -v a="$start" -v b="$got" 'BEGIN { printf "%.3f", b - a }') $rss $pss $count"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do   # the web processes end with their launcher
    alive=0
    for p in $pids; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.05
  done
}
for round in $(seq 1 "$rounds"); do
  start_one installed
  start_one no-compositing
done
EOF
# report CONFIGURATION TITLE: the rounds of one configuration.
report() {
  grep "^$1 " "$work/rounds.txt" | cut -d' ' -f2- >"$work/config.txt"
  echo "$2"
  awk '{ printf "  start %d: %.3f s to get_state; idle %.1f MiB RSS, %.1f MiB PSS over %d processes%s\n",
          NR, $1, $2 / 1024, $3 / 1024, $4, (NR == 1 ? " (empty web-view data folder)" : "") }' "$work/config.txt"
  worst=$(sort -n -k 1,1 "$work/config.txt" | tail -n 1 | cut -d' ' -f1)
  echo "  first get_state: median $(median 1) s, worst $worst s (target <= 1 s)"
  awk -v rss="$(median 2)" -v pss="$(median 3)" \
    'BEGIN { printf "  idle memory (launcher + web processes): median RSS %.1f MiB, PSS %.1f MiB\n", rss / 1024, pss / 1024 }'
  echo "SUMMARY|startup ($1): first get_state, median of $rounds|$(median 1) s|1 s|$(median 1)|≤ 1.00"
  echo "SUMMARY|startup ($1): idle PSS, launcher + web processes|$(awk -v p="$(median 3)" 'BEGIN { printf "%.1f", p / 1024 }') MiB|||(reported)"
}
# median COLUMN: the median of one column of the configuration's rounds.
median() {
  sort -n -k "$1,$1" "$work/config.txt" | awk -v c="$1" '{ v[NR] = $c } END {
    printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "launcher start to first get_state (manifest request in nginx's log), under Xvfb, $rounds starts each,"
echo "the two configurations interleaved"
# Each configuration starts with an empty web-view data folder of its own.
mkdir -p "$work/homes/installed" "$work/homes/no-compositing"
xvfb-run -a -s '-screen 0 1280x900x24' bash "$work/rounds.sh" "$launcher" "$work/nginx/access.log" "$rounds" \
  "$work/homes" >"$work/rounds.txt"
report installed "WebKitGTK as installed:"
# Xvfb has no GPU: WebKitGTK composites with Mesa's software GL, whose shader
# compilation and buffers weigh on both numbers. For comparison, the same
# starts without accelerated compositing (a WebKitGTK setting, not ours).
report no-compositing "WebKitGTK with WEBKIT_DISABLE_COMPOSITING_MODE=1:"
