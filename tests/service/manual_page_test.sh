#!/usr/bin/env bash
# zelkmountd(8) renders without a warning and documents every option that
# the service's own help lists, the page's settings keys, and every route
# the service's sources serve, each as a heading of its own.
# Usage: manual_page_test.sh PAGE ZELKMOUNTD SERVICE_DIR. Exit 77 (skipped) without man.
set -u
page=$1 zelkmountd=$2 service_dir=$3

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

# A route is registered as server.Get("/v1/..."), or with a pattern
# (R"(/v1/volumes/([^/]+)/...)"), whose fixed head the page names.
served=$(grep -rhoE 'server\.(Get|Post|Put|Patch|Delete)\((R"\()?"?/v1/[^"(]*' "$service_dir"/*.cpp |
         sed -E 's/^server\.([A-Za-z]+)\((R"\()?"?/\1 /' | awk '{ print toupper($1), $2 }' | sort -u)
[ -n "$served" ] || { echo "no route found in $service_dir"; failures=$((failures + 1)); }
# The page heads a route as .B METHOD /v1/PATH (a pattern's rest in italics after it).
headed=$(sed -nE 's/^\.BR? "?((GET|POST|PUT|PATCH|DELETE) [^ "]+).*/\1/p' "$page" | sed 's/\\-/-/g')
while IFS= read -r route; do
  [ -z "$route" ] && continue
  printf '%s\n' "$headed" | grep -qxF -- "$route" || { echo "the page does not document the route $route"; failures=$((failures + 1)); }
done <<<"$served"
[ $failures -eq 0 ] && echo "zelkmountd(8) renders cleanly and documents every option, setting and route"
exit $((failures > 0))
