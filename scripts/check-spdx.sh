#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source file carries the licence's SPDX line at its top: the first
# line, or the second after a shebang. Lists each file without one and fails.
# Untracked files count too (those git does not ignore), so a new file is
# caught before it is committed.
#   scripts/check-spdx.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# Files that are not source: prose and images, data (fuzz seeds, Debian's
# changelog and copyright, whose formats have no comment line to spare, the
# latter being the licence statement itself, as LICENSE is) and the tools'
# settings files.
exempt() {
  case $1 in
    LICENSE | *.md | *.png | fuzz/corpus/*) return 0 ;;
    cmake/debian/changelog | cmake/debian/copyright) return 0 ;;
    .gitignore | .clang-format | .clang-format-ignore | .clang-tidy | */.clang-tidy) return 0 ;;
  esac
  return 1
}

# The comment forms: C++, the hash of shell, CMake, make, Python, awk,
# gnuplot and systemd, roff's for the man page, and XML's.
spdx='^((//|#|\.\\") SPDX-License-Identifier: MIT|<!-- SPDX-License-Identifier: MIT -->)$'

missing=()
checked=0
while IFS= read -r file; do
  [[ -f "$file" ]] || continue  # deleted, not yet staged
  exempt "$file" && continue
  checked=$((checked + 1))
  first=$(head -n 2 "$file")
  if [[ "$first" == '#!'* ]]; then line=$(sed -n 2p <<<"$first"); else line=$(head -n 1 <<<"$first"); fi
  [[ "$line" =~ $spdx ]] || missing+=("$file")
done < <(git ls-files --cached --others --exclude-standard | LC_ALL=C sort -u)

if ((${#missing[@]})); then
  echo "check-spdx: these files lack '// SPDX-License-Identifier: MIT' (or '#', '.\\\"') at the top," \
    "after any shebang:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi
echo "check-spdx: every source file has its SPDX line ($checked files)"
