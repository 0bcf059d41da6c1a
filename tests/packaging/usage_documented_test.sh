#!/usr/bin/env bash
# Every command and option that a program's --help names is described in its
# man page and known to its bash completion, and the completion offers the
# right words where a user presses Tab. Runs the built programs of
# OSTMERE_BUILD_DIR; the sources are read from OSTMERE_SOURCE_DIR.
set -euo pipefail

: "${OSTMERE_BUILD_DIR:?set OSTMERE_BUILD_DIR to the cmake build folder holding the programs}"
source_dir=${OSTMERE_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
packaging=$source_dir/packaging
completion_library=/usr/share/bash-completion/bash_completion
[ -f "$completion_library" ] || { echo "usage_documented_test: bash-completion is missing (./dev/setup installs it)" >&2; exit 1; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The words of a usage text a user types: options anywhere, and the lower-case
# words of the synopsis lines (those naming the program) other than its name.
usage_words() {  # program name, usage text
  local program=$1 text=$2
  grep -o -P -- '(?<![A-Za-z0-9_-])--?[a-z][a-z0-9-]*' <<<"$text" | sort -u
  grep -i -E "^(usage: +)?(  +)?$program( |$)" <<<"$text" |
    tr -s '[]|' ' ' | tr ' ' '\n' | grep -E '^[a-z][a-z-]*$' | grep -v -x -- "$program" | sort -u
}

for program in ostmere-launcher ostmere-publish; do
  [ -x "$OSTMERE_BUILD_DIR/$program" ] || { echo "usage_documented_test: $OSTMERE_BUILD_DIR/$program is missing: build it first" >&2; exit 1; }
  text=$("$OSTMERE_BUILD_DIR/$program" --help)
  words=$(usage_words "$program" "$text")
  [ -n "$words" ] || fail "$program --help names no command or option"
  for word in $words; do
    grep -q -w -- "$word" "$packaging/$program.1.scd" || fail "$program: $word is not in its man page"
    grep -q -w -- "$word" "$packaging/completion/$program" || fail "$program: $word is not in its bash completion"
  done
done

# Every setting README.md gives players (the variables of its Settings table
# and the proxy variables it names there; the commands and options of its
# sub-commands table) is in the launcher's --help and in its man page.
readme=$source_dir/README.md
readme_section() {  # heading; prints the section's lines up to the next heading
  awk -v heading="$1" '$0 == heading { inside = 1; next } /^##/ { inside = 0 } inside' "$readme"
}
# (A section that moved or changed its form yields nothing: the check below says so.)
settings=$(
  readme_section '### Settings' | grep -o -E '^\| `OSTMERE_[A-Z_]+`|`[a-z]+_proxy`' | tr -d '`| ' || true
  readme_section '### Headless sub-commands' | grep '^|' | grep -o -P -- '(?<![A-Za-z0-9_-])--?[a-z][a-z0-9-]*' || true
  readme_section '### Headless sub-commands' | grep '^| `' | cut -d '|' -f 2 | grep -o -E '`[a-z]+`' | tr -d '`' || true
)
settings=$(sort -u <<<"$settings")
for expected in OSTMERE_UPDATE_URL OSTMERE_GAME_DIR --limit-rate update; do
  grep -q -x -- "$expected" <<<"$settings" || fail "README.md's settings were not found where this test reads them (no $expected)"
done
launcher_help=$("$OSTMERE_BUILD_DIR/ostmere-launcher" --help)
for setting in $settings; do
  grep -q -w -- "$setting" <<<"$launcher_help" || fail "ostmere-launcher: README.md's $setting is not in --help"
  grep -q -w -- "$setting" "$packaging/ostmere-launcher.1.scd" || fail "ostmere-launcher: README.md's $setting is not in its man page"
done

# What Tab offers: a command line ending where the cursor is, and words the
# offer must hold.
# shellcheck disable=SC1090
source "$completion_library"
# shellcheck disable=SC1090,SC1091
source "$packaging/completion/ostmere-launcher"
# shellcheck disable=SC1090,SC1091
source "$packaging/completion/ostmere-publish"
offers() {  # the line up to the cursor; prints the offer, one word a line
  local line=$1
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=('')
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line COMP_POINT=${#line}
  COMPREPLY=()
  local function
  function=$(complete -p "${COMP_WORDS[0]}" | sed -E 's/.*-F ([^ ]+).*/\1/')
  "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
  printf '%s\n' "${COMPREPLY[@]}"
}
cd "$(mktemp -d)"   # folder names must not join the offers
while IFS='|' read -r line expected; do
  offer=$(offers "$line")
  for word in $expected; do
    grep -q -x -- "$word" <<<"$offer" || fail "Tab after '$line' does not offer $word (offers: $(tr '\n' ' ' <<<"$offer"))"
  done
done <<'EOF_CASES'
ostmere-launcher |update repair play status
ostmere-launcher --|--help --version --limit-rate --verbose --progress=json
ostmere-launcher repair --|--limit-rate --verbose --progress=json
ostmere-launcher --verbose p|play
ostmere-launcher update --progress=|text json
ostmere-publish |keygen serve-config gc
ostmere-publish --|--package --platform --version --chunks --chunk-size --zstd-level --sign-key --sign-key-password-file --sign-key-password-fd --serial --force-serial --expires-in
ostmere-publish --platform |macos-x86_64
ostmere-publish keygen --|--force
ostmere-publish serve-config |nginx
ostmere-publish serve-config nginx --|--root --platform
ostmere-publish gc --|--keep --platform --dry-run
EOF_CASES

# Where a command takes nothing more, nothing is offered.
[ -z "$(offers 'ostmere-launcher status ')" ] || fail "Tab after 'ostmere-launcher status ' offers something"

[ "$failures" -eq 0 ] || exit 1
echo "PASS usage_documented_test"
