#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fails when a snippet of a page is not the code CI builds and runs.

Each ```cpp block of a page follows a line naming its source, a path
relative to the page, in one of two forms:

    <!-- snippet: examples/FILE.cpp NAME -->
        the lines of that file between its two `// [NAME]` lines, less
        their common indentation;
    <!-- snippet: examples/FILE.cpp -->
        a run of that file's lines in a row, less their common indentation,
        for a part of an example that has no region of its own.

A block must be its source line for line. A block without such a line
fails too, so no snippet goes unbuilt.

    scripts/check-snippets.py README.md docs/mainpage.md
"""

import difflib
import pathlib
import re
import sys
import textwrap

MARKER = re.compile(r"^<!-- snippet: (\S+)(?: (\S+))? -->$")


def dedented(lines: list[str]) -> list[str]:
    return textwrap.dedent("\n".join(lines)).splitlines()


def region(lines: list[str], path: pathlib.Path, name: str) -> list[str]:
    fences = [i for i, line in enumerate(lines) if line.strip() == f"// [{name}]"]
    if len(fences) != 2:
        raise ValueError(f"{path} has {len(fences)} '// [{name}]' lines, not 2")
    return dedented(lines[fences[0] + 1 : fences[1]])


def is_run_of(block: list[str], lines: list[str]) -> bool:
    """Whether `block` is some lines of `lines` in a row, less their common indentation."""
    if not block:
        return False
    first = block[0].strip()
    return any(
        dedented(lines[start : start + len(block)]) == block
        for start, line in enumerate(lines)
        if line.strip() == first
    )


def check_block(page: pathlib.Path, block: list[str], source: str, name: str | None) -> str | None:
    """Why `block` is not what its marker names, or None when it is."""
    path = page.parent / source
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
        if name is None:
            return None if is_run_of(block, lines) else f"is no run of lines of {source}"
        expected = region(lines, path, name)
    except (OSError, ValueError) as error:
        return str(error)
    if block == expected:
        return None
    diff = difflib.unified_diff(expected, block, source, str(page), lineterm="")
    return f"differs from {source} [{name}]:\n" + "\n".join(diff)


def check_page(page: pathlib.Path) -> tuple[list[str], int]:
    lines = page.read_text(encoding="utf-8").splitlines()
    failures, checked, marker = [], 0, None
    i = 0
    while i < len(lines):
        line = lines[i]
        if match := MARKER.match(line):
            marker = (match.group(1), match.group(2), i + 1)
        elif line.strip() == "```cpp":
            end = next((j for j in range(i + 1, len(lines)) if lines[j].strip() == "```"), len(lines))
            if marker is None or marker[2] != i:
                failures.append(f"{page}:{i + 1}: a cpp block with no snippet line before it")
            else:
                if failure := check_block(page, lines[i + 1 : end], marker[0], marker[1]):
                    failures.append(f"{page}:{i + 1}: {failure}")
                checked += 1
            marker = None
            i = end
        i += 1
    if checked == 0 and not failures:
        failures.append(f"{page} has no snippet")
    return failures, checked


def main(pages: list[str]) -> int:
    failures, checked = [], 0
    for page in pages:
        page_failures, page_checked = check_page(pathlib.Path(page))
        failures += page_failures
        checked += page_checked
    for failure in failures:
        print(f"check-snippets: {failure}", file=sys.stderr)
    if failures:
        return 1
    print(f"check-snippets: each of the {checked} snippets is its example's code")
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print("usage: scripts/check-snippets.py PAGE...", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1:]))
