#!/usr/bin/env bash
# zelkmountd(8) renders without a warning and documents every option that
# the service's own help lists, and the page's settings keys.
# Usage: manual_page_test.sh PAGE ZELKMOUNTD. Exit 77 (skipped) without man.
set -u
page=$1 zelkmountd=$2

if ! command -v man >/dev/null; then
  echo "skipped: man is not installed (scripts/install-deps.sh build installs man-db)"
  exit 77
fi

failures=0
warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  printf 'the page renders with warnings:\n%s\n' "$warnings"
  failures=$((failures + 1))
fi
# In roff source a "-" of an option is written "\-".
in_page() { grep -qF -- "$(printf '%s' "$1" | sed 's/-/\\-/g')" "$page"; }
help=$("$zelkmountd" --help) || { echo "zelkmountd --help failed"; exit 1; }
for option in $(printf '%s\n' "$help" | grep -oE '(^|[ ,])--[a-z][a-z-]*' | sed 's/^[ ,]//' | sort -u); do
  [ "$option" = --help ] && continue
  in_page "$option" || { echo "the page does not document $option"; failures=$((failures + 1)); }
done
for key in enabled address port tls_certificate tls_key; do
  grep -qE "^\.B[IR]? $key( |$)" "$page" || { echo "the page does not document the setting $key"; failures=$((failures + 1)); }
done
[ $failures -eq 0 ] && echo "zelkmountd(8) renders cleanly and documents every option and setting"
exit $((failures > 0))
