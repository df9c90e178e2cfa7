#!/usr/bin/env bash
# The manual page renders without a warning, and it documents every command
# and every option that the command's own help lists.
# Usage: manual_page_test.sh PAGE ZELKMOUNT. Exit 77 (skipped) without man.
set -u
page=$1 zelkmount=$2

if ! command -v man >/dev/null; then
  echo "skipped: man is not installed (scripts/install-deps.sh build installs man-db)"
  exit 77
fi

failures=0
warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "the page renders with warnings:"
  printf '%s\n' "$warnings"
  failures=$((failures + 1))
fi

# In roff source a "-" of an option is written "\-".
roff() { printf '%s' "$1" | sed 's/-/\\-/g'; }
in_page() { grep -qF -- "$(roff "$1")" "$page"; }
# A command has a subsection of its own, headed by its name.
has_heading() { grep -q "^\.SS \"$(roff "$1" | sed 's/\\/\\\\/g')[ \"]" "$page"; }

# The commands below one command path, as its help lists them.
commands_of() {
  "$zelkmount" "$@" --help | sed -n '/^Subcommands:/,/^$/p' | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p'
}
check_command() {
  local help option sub
  help=$("$zelkmount" "$@" --help) || { echo "zelkmount $* --help failed"; failures=$((failures + 1)); return; }
  if { [ $# -eq 1 ] && ! has_heading "$1"; } || { [ $# -gt 1 ] && ! in_page "$*"; }; then
    echo "the page does not document the command \"$*\""
    failures=$((failures + 1))
  fi
  for option in $(printf '%s\n' "$help" | grep -oE '(^|[ ,])--?[a-z][a-z-]*' | sed 's/^[ ,]//' | sort -u); do
    case "$option" in -h|--help) continue ;; esac
    if ! in_page "$option"; then
      echo "the page does not document $option of \"zelkmount $*\""
      failures=$((failures + 1))
    fi
  done
  for sub in $(commands_of "$@"); do
    check_command "$@" "$sub"
  done
}
check_command

for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" ENVIRONMENT FILES; do
  grep -qE "^\.SH \"?$section\"?$" "$page" || { echo "no section $section"; failures=$((failures + 1)); }
done
for code in 0 1 2 3 4 5; do
  grep -qx "\.B $code" "$page" || { echo "exit status $code is not documented"; failures=$((failures + 1)); }
done
grep -q '^\.B ZELKMOUNT_ROOT$' "$page" || { echo "ZELKMOUNT_ROOT is not documented"; failures=$((failures + 1)); }

[ $failures -eq 0 ] && echo "the manual page renders cleanly and documents every command and option"
exit $((failures > 0))
