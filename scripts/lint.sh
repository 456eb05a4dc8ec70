#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Static checks of the tree with the checked-in .clang-tidy and .clang-format.
#   scripts/lint.sh tidy BUILD_DIR... clang-tidy-19 over every source, using the
#                                    builds' compile_commands.json
#   scripts/lint.sh format           clang-format-19 in check mode, and every
#                                    source's SPDX line (scripts/check-spdx.sh)
#   scripts/lint.sh format-fix       rewrite the sources in place
set -euo pipefail
cd "$(dirname "$0")/.."

sources() { git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp'; }

case "${1:-}" in
  tidy)
    shift
    (($#)) || set -- build
    scripts/install-deps.sh clang-tidy-19:clang-tidy-19
    # Each source is checked with the flags of the first build that compiles
    # it (the fuzz targets live only in the clang fuzz build); headers come
    # in through the sources.
    declare -A seen=()
    total=0
    for build_dir in "$@"; do
      [[ -f "$build_dir/compile_commands.json" ]] || {
        echo "lint: no $build_dir/compile_commands.json; configure that build first" >&2; exit 2; }
      units=()
      while read -r f; do
        [[ -z "${seen[$f]:-}" ]] && grep -q "\"file\": \".*/$f\"" "$build_dir/compile_commands.json" &&
          units+=("$f") && seen[$f]=1
      done < <(sources | grep '\.cpp$')
      ((${#units[@]})) || continue
      printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 2 clang-tidy-19 -p "$build_dir" --quiet
      total=$((total + ${#units[@]}))
    done
    # Sources no build here compiles (the examples build against an installed
    # package, the benchmarks need a build of their own) get the headers and
    # the language level.
    rest=()
    while read -r f; do
      [[ -z "${seen[$f]:-}" ]] && rest+=("$f")
    done < <(sources | grep '\.cpp$')
    if ((${#rest[@]})); then
      printf '%s\n' "${rest[@]}" |
        xargs -P "$(nproc)" -I{} clang-tidy-19 --quiet {} -- -std=c++23 -Ibrantle/include -Ilistener
      total=$((total + ${#rest[@]}))
    fi
    echo "lint: clang-tidy clean ($total files)"
    ;;
  format)
    scripts/install-deps.sh clang-format-19:clang-format-19
    sources | xargs clang-format-19 --dry-run --Werror
    echo "lint: clang-format clean ($(sources | wc -l) files)"
    scripts/check-spdx.sh
    ;;
  format-fix)
    sources | xargs clang-format-19 -i
    ;;
  *)
    echo "usage: $0 tidy BUILD_DIR | format | format-fix" >&2; exit 2 ;;
esac
