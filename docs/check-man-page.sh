#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check-man-page.sh MAN_PAGE LISTENER_SOURCE_DIR
# The man page renders without a single groff warning, and shows every fixed
# text the program writes to its console, so the page cannot drift from the
# program unnoticed. Exits 77 (skipped) where groff is missing.
set -euo pipefail
page=$1 sources=$2

if ! command -v groff >/dev/null 2>&1; then
  echo "groff is not installed: nothing to check the man page with"
  exit 77
fi

warnings=$(groff -man -ww -z "$page" 2>&1)
if [[ -n "$warnings" ]]; then
  printf 'groff -man -ww -z %s is not silent:\n%s\n' "$page" "$warnings"
  exit 1
fi

rendered=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null)

# The string literals inside every output_line({...}) and error_line({...})
# call of the program, calls that span lines included.
mapfile -t texts < <(cat "$sources"/*.cpp | tr '\n' ' ' |
  grep -oE '(output|error)_line\(\{[^}]*\}\)' | grep -oE '"([^"\\]|\\.)*"' |
  sed -e 's/^"//' -e 's/"$//' | sort -u)
if ((${#texts[@]} < 5)); then
  echo "found only ${#texts[@]} console texts in $sources: the extraction is broken"
  exit 1
fi

missing=0
for text in "${texts[@]}"; do
  if ! grep -qF -- "$text" <<<"$rendered"; then
    echo "the man page does not show the console text \"$text\""
    missing=1
  fi
done

# The cautions an operator must find under SECURITY, on lines long enough
# that nothing is wrapped or hyphenated.
security=$(groff -man -Tascii -P-cbou -rLL=2000n "$page" 2>/dev/null |
  sed -n '/^SECURITY$/,/^EXAMPLES$/p')
for caution in "control bytes and terminal escape sequences" "cat -v" \
  "A line feed inside a message starts a new line" "sends nothing holds the server" \
  "resets its connection before the receive ends the process"; do
  if ! grep -qF -- "$caution" <<<"$security"; then
    echo "the man page's SECURITY section does not say \"$caution\""
    missing=1
  fi
done
exit "$missing"
