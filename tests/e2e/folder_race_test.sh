#!/usr/bin/env bash
# A folder of the client swapped for a link to a folder outside it while a
# run is already past its checks. strace holds the launcher at one step, a
# delay injected on entry to that system call; the script sees the paused
# call in strace's log, replaces a subfolder of the client folder with a
# symbolic link to an outside folder full of sentinel files, and lets the
# call go on. The steps are every rename of the apply (the journal's, each
# backup and each staged file put into place, the installed record) and the
# creation of every staged slot in .ostmere-update/files; the folders swapped
# are the client's data folder and the folder the step acts in.
#
# After each case: nothing in the outside folder was added, removed or
# changed; the run either failed with a path rule's message or completed;
# with the swap undone, a start finds exactly the old or the new build, an
# update brings the new one, and the run after that finds it up to date.
# Every case runs; the failing ones are listed together at the end.
source "$(dirname "$0")/lib.sh"
command -v strace >/dev/null || fail "strace is not installed (./dev/setup installs it)"

# Injection needs ptrace: a container may refuse it, and then no case can run.
if ! probe=$(strace -f -qq -o /dev/null -e trace=openat -e inject=openat:delay_enter=1 \
               cat /dev/null 2>&1); then
  e2e_skip "strace cannot trace and inject here: $probe"
fi

# The pause at each step, in microseconds. The swap must be done before it
# ends; each case checks that from strace's timestamps, and runs again with a
# pause twice as long when the machine was too slow for it.
DELAY_US=${OSTMERE_RACE_DELAY_US:-300000}

# What a refused folder may answer: the client-path rule for a link among a
# path's folders, and the staging folder's own rule (a recovery that meets a
# link in place of .ostmere-update; its error replaces the run's). A line may
# go on with "; recuperación pendiente: ..." when the rollback was refused too.
PATH_RULE_MESSAGES=(
  "Una carpeta del cliente es un enlace o no es un directorio"
  "Carpeta temporal inválida"
)
# ("La carpeta del cliente no puede ser un enlace" is the client folder's own,
# which no case swaps.)

RENAME_CALLS=rename,renameat,renameat2
# Only these calls stop the launcher (--seccomp-bpf): the rest run at full
# speed. Every call that can make a staged slot: a hard link from the downloads
# folder, a copy, or a symbolic link entry.
CREATE_CALLS=open,openat,openat2,creat,link,linkat,symlink,symlinkat

data=Tessil.app/Contents/Resources/Data
v1=$E2E_TMP/build-1
v2=$E2E_TMP/build-2
OUTSIDE=$E2E_TMP/outside
make_build "$v1" 1
# 2.0 changes a file in Contents, one in the data folder and one in its
# subfolder levels, adds a file in a new folder (Maps) and drops one: the
# apply then has backups, staged files, a new folder and a removal.
cp -a "$v1" "$v2"
printf '<?xml version="1.0"?>\n<plist><dict/></plist>\n' >"$v2/Tessil.app/Contents/Info.plist"
printf 'quality=ultra\n' >"$v2/$data/settings.ini"
head -c 3000 /dev/urandom >"$v2/$data/levels/level2.dat"
mkdir "$v2/Tessil.app/Contents/Resources/Maps"
printf 'map one\n' >"$v2/Tessil.app/Contents/Resources/Maps/map1.txt"
rm "$v2/$data/read me.txt"
find "$v2" -type f -exec chmod 0644 {} +
chmod 0755 "$v2/Tessil.app/Contents/MacOS/Tessil"

nginx_start
publish "$v1" 1.0
cp "$SERVER/$MANIFEST_REL" "$E2E_TMP/manifest-1.json"
step "install 1.0 and keep a copy of the installed folder"
launcher update
expect_status 0
assert_client_is "$v1"
cp -a "$CLIENT" "$E2E_TMP/client-1"
publish "$v2" 2.0
cp "$SERVER/$MANIFEST_REL" "$E2E_TMP/manifest-2.json"

reset_client() {
  rm -rf "$CLIENT"
  cp -a "$E2E_TMP/client-1" "$CLIENT"
}

# The folder checks, answered by one python3 process for the whole script
# (each case asks several; a python3 start can cost most of a second where a
# version manager's shim stands in for it). Requests are tab-separated lines;
# each answer ends with a line holding only \x04.
cat >"$E2E_TMP/folders.py" <<'EOF'
import hashlib, os, sys

def items(root, skip_bookkeeping):
    """Relative path -> (kind, mode, content or link target) for every item."""
    found = {}
    for folder, dirs, files in os.walk(root):
        if skip_bookkeeping:
            dirs[:] = [d for d in dirs if not d.startswith(".ostmere")]
        for name in dirs + files:
            path = os.path.join(folder, name)
            if skip_bookkeeping and name.startswith(".ostmere"):
                continue
            rel = os.path.relpath(path, root)
            info = os.lstat(path)
            if os.path.islink(path):
                found[rel] = ("link", 0, os.readlink(path))
            elif os.path.isdir(path):
                found[rel] = ("folder", 0, "")
            else:
                with open(path, "rb") as f:
                    found[rel] = ("file", info.st_mode & 0o7777, f.read())
    return found

def listing(root):
    """Every item below root: kind, size and hash of the bytes."""
    for rel, (kind, mode, content) in sorted(items(root, False).items()):
        data = content if isinstance(content, bytes) else content.encode()
        print(kind, len(data), hashlib.sha256(data).hexdigest(), rel)

def mirror(source, target, *extra):
    """target: source's folders and names with other bytes, and the extra
    names; prints target's listing."""
    os.makedirs(target)
    names = list(extra)
    if os.path.isdir(source) and not os.path.islink(source):
        for rel, (kind, _, _) in sorted(items(source, False).items()):
            if kind == "folder":
                os.makedirs(os.path.join(target, rel), exist_ok=True)
            else:
                names.append(rel)
    for rel in names:
        with open(os.path.join(target, rel), "w", encoding="utf-8") as f:
            f.write(f"outside: {rel}\n")
    listing(target)

def state(old, new, client, old_record, new_record):
    """'1.0' or '2.0' when the client is exactly that build with its installed
    record; otherwise 'mixed' and, for each path where they differ, which build
    the client's copy matches."""
    # Files and links, as the other scripts compare builds: a folder that a
    # rollback leaves empty is no part of either build.
    a, b, c = ({rel: item for rel, item in items(root, True).items() if item[0] != "folder"}
               for root in (old, new, client))
    def read(path):
        return open(path, "rb").read() if os.path.isfile(path) else None
    records = (read(old_record), read(new_record), read(os.path.join(client, ".ostmere-installed.json")))
    for version, build, record in (("1.0", a, records[0]), ("2.0", b, records[1])):
        if c == build and records[2] == record:
            print(version)
            return
    def which(value, first, second):
        if value is None:
            return "absent"
        return "1.0" if value == first else "2.0" if value == second else "other"
    parts = [f"{p}={which(c.get(p), a.get(p), b.get(p))}" for p in sorted(set(a) | set(b) | set(c))
             if not (a.get(p) == b.get(p) == c.get(p))]
    parts.append(f"installed record={which(records[2], records[0], records[1])}")
    print("mixed: " + ", ".join(parts))

def changes(before, root):
    """What differs between a listing taken before and root now, in words."""
    old = {}
    for line in open(before, encoding="utf-8"):
        kind, size, digest, rel = line.rstrip("\n").split(" ", 3)
        old[rel] = (kind, size, digest)
    new = {}
    for rel, (kind, mode, content) in items(root, False).items():
        data = content if isinstance(content, bytes) else content.encode()
        new[rel] = (kind, str(len(data)), hashlib.sha256(data).hexdigest())
    words = [f"added {rel} ({new[rel][1]} bytes)" for rel in sorted(set(new) - set(old))]
    words += [f"removed {rel}" for rel in sorted(set(old) - set(new))]
    words += [f"rewrote {rel} ({old[rel][1]} -> {new[rel][1]} bytes)" for rel in sorted(set(old) & set(new))
              if old[rel] != new[rel]]
    print(", ".join(words))

commands = {"mirror": mirror, "state": state, "changes": changes}
for request in sys.stdin:
    name, *arguments = request.rstrip("\n").split("\t")
    try:
        commands[name](*arguments)
    except Exception as error:  # the script reports it as a failed check
        print(f"folders.py {name}: {error!r}")
    print("\x04", flush=True)
EOF
coproc FOLDERS { exec python3 "$E2E_TMP/folders.py"; }
E2E_BACKGROUND+=("$FOLDERS_PID")

# folders COMMAND ARGUMENTS...: folders.py's answer.
folders() {
  local IFS=$'\t' line
  printf '%s\n' "$*" >&"${FOLDERS[1]}"
  while IFS= read -r line <&"${FOLDERS[0]}"; do
    [ "$line" != $'\x04' ] || return 0
    printf '%s\n' "$line"
  done
  fail "folders.py ended"
}

# which_build: "1.0" or "2.0" when the client folder holds exactly that build
# and its installed record; otherwise "mixed: " and what differs where.
which_build() {
  folders state "$v1" "$v2" "$CLIENT" "$E2E_TMP/manifest-1.json" "$E2E_TMP/manifest-2.json"
}

# prepare_outside DIR: a fresh outside folder that looks like the client's
# DIR (the same names, other bytes) and also holds every slot name and the
# journal's, so that a write, rename or removal carried outside meets a
# sentinel, even one that a rollback would carry back. Prints its listing:
# kind, size and hash of every item.
prepare_outside() {
  rm -rf "$OUTSIDE"
  folders mirror "$CLIENT/$1" "$OUTSIDE" \
    0 1 2 3 4 5 6 7 8 9 journal.json journal.json.tmp sentinel.txt
}

# The dry run: the update traced without injection, to find each step: the
# renames of the apply (by their order among the main thread's calls of the
# same kind, which is what strace's when= counts) and the first call that
# creates each staged slot. Prints one case per line, fields separated by
# tabs: label, strace's filter options, a grep -E pattern for the
# paused call in the log, and the folder to swap (relative to the client).
step "dry run: the steps of an update from 1.0 to 2.0"
reset_client
set +e
OSTMERE_UPDATE_URL=$UPDATE_URL OSTMERE_GAME_DIR=$CLIENT ASAN_OPTIONS=detect_leaks=0 \
  timeout -k 5 "$E2E_TIMEOUT" strace -f --seccomp-bpf -y -qq -o "$E2E_TMP/dry.log" -e trace=$RENAME_CALLS,$CREATE_CALLS \
    "$LAUNCHER" update >"$LAST_OUT" 2>"$LAST_ERR" </dev/null
LAST_STATUS=$?
set -e
expect_status 0
expect_stdout "2.0"
assert_client_is "$v2"

python3 - "$E2E_TMP/dry.log" "$CLIENT" "$data" "$RENAME_CALLS" "$CREATE_CALLS" >"$E2E_TMP/cases.tsv" <<'EOF' ||
import codecs, os, re, sys

log, client, data, rename_calls, create_calls = sys.argv[1:]
rename_calls = rename_calls.split(",")
create_calls = create_calls.split(",")
staging = os.path.join(client, ".ostmere-update")
files = os.path.join(staging, "files")

# A call whose thread was interrupted is written in two parts: its entry,
# all arguments and "<unfinished ...>", then "<... resumed>"; the entry counts.
line_re = re.compile(r"^(\d+) +(\w+)\((.*?)(?:\) += .*| <unfinished \.\.\.>)$")
# An argument that names a path: a quoted string, after an optional
# descriptor (with -y, "N</folder>" or "AT_FDCWD</cwd>").
arg_re = re.compile(r'(?:(?:\w+|-?\d+)<([^>]*)>, )?"((?:[^"\\]|\\.)*)"')

def unquote(text):
    return codecs.escape_decode(text.encode("latin-1"))[0].decode("utf-8", "surrogateescape")

def paths(args):
    found = []
    for folder, name in arg_re.findall(args):
        name = unquote(name)
        found.append(name if name.startswith("/") or not folder else os.path.join(folder, name))
    return found

def pattern_of(text):
    """A grep -E pattern for the call's text, whatever numbers its
    descriptors get in another run."""
    return "".join("[0-9]+<" if re.fullmatch(r"\d+<", part)
                   else re.sub(r"[][\\.()*+?{}|^$]", lambda m: "\\" + m.group(0), part)
                   for part in re.split(r"(\d+<)", text))

def relative(path):
    rel = os.path.relpath(path, client)
    return "" if rel == "." else rel

counts = {}
renames = []       # (pid, call, ordinal, call text, paths)
slot_seen = set()
cases = []  # the staged slots' cases, by slot
for line in open(log, encoding="latin-1"):
    m = line_re.match(line.rstrip("\n"))
    if not m:
        continue
    pid, call, args = m.groups()
    key = (pid, call)
    counts[key] = counts.get(key, 0) + 1
    named = paths(args)
    if call in rename_calls and any(p.startswith(staging + "/") for p in named):
        renames.append((pid, call, counts[key], f"{call}({args}", named))
    if call in create_calls and named:
        target = named[-1]
        if os.path.dirname(target) == files and os.path.basename(target).isdigit():
            slot = os.path.basename(target)
            if slot not in slot_seen:
                slot_seen.add(slot)
                # Workers take the slots in any order, so no count of calls
                # finds this one: every creation on the slot's path or in
                # the files folder (by a descriptor of it) is held, and the
                # script swaps at the one that names the slot.
                pattern = rf'(\.ostmere-update/files/{slot}"|\.ostmere-update/files>, "{slot}")'
                for swap in dict.fromkeys([data, ".ostmere-update/files"]):
                    cases.append((f"staging of slot {slot} ({call}), {swap} swapped",
                                  f"-P {files} -P {files}/{slot} -e trace={','.join(create_calls)} "
                                  f"-e inject={','.join(create_calls)}:delay_enter=DELAY",
                                  pattern, swap))

# Workers stage the slots in any order; the cases go by slot number.
cases.sort(key=lambda case: int(re.search(r"slot (\d+)", case[0]).group(1)))
if len({pid for pid, *_ in renames}) != 1:
    sys.exit(f"the apply's renames are not all on one thread: {renames}")
for number, (pid, call, ordinal, text, named) in enumerate(renames, 1):
    source, target = named[0], named[-1]
    # The folder the rename puts its name in; for the installed record (in
    # the client folder itself) the folder it takes its name from.
    folder = relative(os.path.dirname(target)) or relative(os.path.dirname(source))
    for swap in dict.fromkeys([data, folder]):
        cases.append((f"rename {number} {os.path.basename(source)} -> {relative(target)}, {swap} swapped",
                      f"-e trace={','.join(rename_calls)} -e inject={call}:delay_enter=DELAY:when={ordinal}",
                      " " + pattern_of(text), swap))
for case in cases:
    print("\t".join(case))
EOF
  fail "the dry run's log does not show the apply's steps"
# Each step has one case with the data folder swapped. 2.0 stages four
# files and the installed record; its apply renames the journal, three old
# files to the backup and three new ones into place, the new file, the
# removed one, and the installed record out and in.
stagings=$(grep -c "^staging .*, $data swapped" "$E2E_TMP/cases.tsv" || true)
renames=$(grep -c "^rename .*, $data swapped" "$E2E_TMP/cases.tsv" || true)
[ "$stagings" -ge 5 ] || fail "the dry run staged $stagings slots, fewer than the 2.0 update needs: $(cut -f1 "$E2E_TMP/cases.tsv")"
[ "$renames" -ge 11 ] || fail "the dry run's apply made $renames renames, fewer than the 2.0 update needs: $(cut -f1 "$E2E_TMP/cases.tsv")"
echo "   $(wc -l <"$E2E_TMP/cases.tsv") cases: $stagings staged slots and $renames renames; at each, the data folder and the step's own folder swapped"

FAILURES=()
declare -A FAILED_CASES=()
case_fail() {
  echo "   FAIL: $*" >&2
  FAILURES+=("$CASE_LABEL: $*")
  FAILED_CASES[$CASE_LABEL]=1
}

# swap DIR: DIR (relative to the client) becomes a link to $OUTSIDE; the
# folder itself, when there is one, waits beside it as DIR.real.
swap() {
  local dir=$CLIENT/$1
  if [ -e "$dir" ] || [ -L "$dir" ]; then mv "$dir" "$dir.real"; fi
  ln -s "$OUTSIDE" "$dir"
}

# unswap DIR: the link goes and the folder comes back, whatever the run did
# with either.
unswap() {
  local dir=$CLIENT/$1
  if [ -L "$dir" ]; then rm "$dir"; fi
  if [ -e "$dir.real" ]; then
    if [ -e "$dir" ]; then
      case_fail "the run put a folder where the link to the outside was, beside the real $1"
      rm -rf "$dir.real"
    else
      mv "$dir.real" "$dir"
    fi
  fi
}

# run_case LABEL FILTER MATCH SWAP DELAY: sets LATE when the swap was not
# done within the pause, and the case then did not count.
run_case() {
  CASE_LABEL=$1
  local filter=${2//DELAY/$5} match=$3 folder=$4 delay=$5
  LATE=
  step "$CASE_LABEL"
  reset_client
  prepare_outside "$folder" >"$E2E_TMP/outside.before"

  local log=$E2E_TMP/race.log
  : >"$log"
  LAST_OUT=$E2E_TMP/race.out LAST_ERR=$E2E_TMP/race.err
  # shellcheck disable=SC2086  # the filter is a list of options
  OSTMERE_UPDATE_URL=$UPDATE_URL OSTMERE_GAME_DIR=$CLIENT ASAN_OPTIONS=detect_leaks=0 \
    timeout -k 5 "$E2E_TIMEOUT" strace -f --seccomp-bpf -y -ttt -qq -o "$log" $filter \
      "$LAUNCHER" update >"$LAST_OUT" 2>"$LAST_ERR" </dev/null &
  local pid=$! line='' swapped=''
  E2E_BACKGROUND+=("$pid")

  # The paused call's line appears on its entry; strace writes its end only
  # after the delay.
  while kill -0 "$pid" 2>/dev/null; do
    line=$(grep -m1 -E -- "$match" "$log" || true)
    [ -z "$line" ] || break
    sleep 0.01
  done
  if [ -n "$line" ]; then
    swap "$folder"
    swapped=$EPOCHREALTIME
  fi
  set +e
  wait "$pid"
  LAST_STATUS=$?
  set -e
  [ "$LAST_STATUS" -ne 124 ] && [ "$LAST_STATUS" -ne 137 ] ||
    fail "the traced launcher did not end within $E2E_TIMEOUT s"
  if [ -z "$line" ]; then
    case_fail "the run never reached the step (status $LAST_STATUS, $(tail -n 1 "$LAST_ERR"))"
    return
  fi
  # The swap counts only if it was done before the call could go on.
  local entered margin
  entered=$(awk '{ print $2 }' <<<"$line")
  margin=$(awk -v entered="$entered" -v swapped="$swapped" -v delay="$delay" \
    'BEGIN { printf "%.3f", entered + delay / 1e6 - swapped }')
  if [[ $margin == -* ]] || [ "$margin" = 0.000 ]; then
    echo "   the swap came ${margin#-} s after the pause ended: once more with a longer pause"
    LATE=1
    return
  fi

  # And the line seen was the delayed call: its end (on the line, or on its
  # thread's "resumed" line) carries strace's mark.
  local thread=${line%% *}
  grep -qE -- "$match.*\(DELAYED\)$" "$log" ||
    grep -qE -- "^$thread +[0-9.]+ <\.\.\. [a-z0-9_]+ resumed>.*\(DELAYED\)$" "$log" ||
    case_fail "the call seen in the log was not the one strace held: $line"

  local outcome last
  last=$(tail -n 1 "$LAST_ERR")
  if [ "$LAST_STATUS" -eq 0 ] && [ "$(cat "$LAST_OUT")" = 2.0 ]; then
    outcome=completed
  else
    outcome="refused: $last"
    local message known=
    for message in "${PATH_RULE_MESSAGES[@]}"; do
      [[ $last == "$message"* ]] && known=1
    done
    [ -n "$known" ] || case_fail "the run ended with status $LAST_STATUS and not with a path rule's message: $last"
  fi
  local changed
  changed=$(folders changes "$E2E_TMP/outside.before" "$OUTSIDE")
  [ -z "$changed" ] || case_fail "outside the client folder: $changed"

  unswap "$folder"
  # A start that only recovers: a server path without a manifest ends it
  # right after, so what it left can be looked at.
  launcher update "$UPDATE_URL/no-such-prefix"
  local state
  state=$(which_build)
  if [ -e "$CLIENT/.ostmere-update" ]; then
    case_fail "the next start left the staging folder"
  elif [[ $state == mixed* ]]; then
    case_fail "the next start found neither build: ${state#mixed: }"
    state=mixed
  fi
  echo "   $outcome; the next start found $state (swapped ${margin} s before the call went on)"

  if [ "$state" != 2.0 ]; then
    launcher update
    if [ "$LAST_STATUS" -ne 0 ] || [ "$(which_build)" != 2.0 ]; then
      case_fail "the update after the swap was undone did not install 2.0 (status $LAST_STATUS, $(tail -n 1 "$LAST_ERR"); $(which_build))"
      return
    fi
  fi
  # Up to date: the run only checks; it neither downloads nor installs.
  set +e
  OSTMERE_UPDATE_URL=$UPDATE_URL OSTMERE_GAME_DIR=$CLIENT timeout -k 5 "$E2E_TIMEOUT" \
    "$LAUNCHER" update --progress=json >"$E2E_TMP/check.out" 2>"$E2E_TMP/check.err" </dev/null
  LAST_STATUS=$?
  set -e
  local phases
  phases=$(grep -o '"phase":"[a-z]*"' "$E2E_TMP/check.err" | sort -u | tr '\n' ' ')
  if [ "$LAST_STATUS" -ne 0 ] || [ "$(tail -n 1 "$E2E_TMP/check.err")" != '{"ok":true,"version":"2.0"}' ] ||
     [ "$phases" != '"phase":"checking" ' ] || [ -e "$CLIENT/.ostmere-update" ]; then
    case_fail "the run after the update did not find 2.0 up to date (status $LAST_STATUS, phases $phases, $(tail -n 1 "$E2E_TMP/check.err"))"
  fi
}

while IFS=$'\t' read -r label filter match folder; do
  # OSTMERE_RACE_CASES (a regular expression): only the cases it matches.
  [[ $label =~ ${OSTMERE_RACE_CASES:-.} ]] || continue
  delay=$DELAY_US
  for _ in 1 2 3; do
    run_case "$label" "$filter" "$match" "$folder" "$delay" </dev/null
    [ -n "$LATE" ] || break
    delay=$((delay * 2))
  done
  [ -z "$LATE" ] || fail "three times the swap came after the pause ended: raise OSTMERE_RACE_DELAY_US"
done <"$E2E_TMP/cases.tsv"

E2E_STEP="(summary)"
if [ "${#FAILURES[@]}" -gt 0 ]; then
  printf '%s\n' "${FAILURES[@]}" >&2
  fail "${#FAILED_CASES[@]} of $(wc -l <"$E2E_TMP/cases.tsv") cases failed"
fi
