#!/usr/bin/env bash
# Static checks of the tree with the checked-in .clang-tidy and .clang-format.
#   scripts/lint.sh tidy BUILD_DIR   clang-tidy-19 over every source, using the
#                                    build's compile_commands.json
#   scripts/lint.sh format           clang-format-19 in check mode
#   scripts/lint.sh format-fix       rewrite the sources in place
set -euo pipefail
cd "$(dirname "$0")/.."

sources() { git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp'; }

case "${1:-}" in
  tidy)
    build_dir="${2:-build}"
    scripts/install-deps.sh clang-tidy-19:clang-tidy-19
    [[ -f "$build_dir/compile_commands.json" ]] || {
      echo "lint: no $build_dir/compile_commands.json; configure the build first" >&2; exit 2; }
    # Only translation units the build knows; headers come in through them.
    mapfile -t units < <(sources | grep '\.cpp$' | while read -r f; do
      grep -q "\"file\": \".*/$f\"" "$build_dir/compile_commands.json" && echo "$f"; done)
    printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy-19 -p "$build_dir" --quiet
    echo "lint: clang-tidy clean (${#units[@]} files)"
    ;;
  format)
    scripts/install-deps.sh clang-format-19:clang-format-19
    sources | xargs clang-format-19 --dry-run --Werror
    echo "lint: clang-format clean ($(sources | wc -l) files)"
    ;;
  format-fix)
    sources | xargs clang-format-19 -i
    ;;
  *)
    echo "usage: $0 tidy BUILD_DIR | format | format-fix" >&2; exit 2 ;;
esac
