#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fails when a snippet of the README is not the code CI builds and runs.

Each ```cpp block of README.md follows a line
    <!-- snippet: examples/FILE.cpp NAME -->
and must be, line for line, the lines of that file between its two
`// [NAME]` lines, less their common indentation. A block without such a
line fails too, so no snippet goes unbuilt.

    scripts/check-snippets.py README.md
"""

import difflib
import pathlib
import re
import sys
import textwrap

MARKER = re.compile(r"^<!-- snippet: (\S+) (\S+) -->$")


def region(path: pathlib.Path, name: str) -> list[str]:
    lines = path.read_text(encoding="utf-8").splitlines()
    fences = [i for i, line in enumerate(lines) if line.strip() == f"// [{name}]"]
    if len(fences) != 2:
        raise ValueError(f"{path} has {len(fences)} '// [{name}]' lines, not 2")
    return textwrap.dedent("\n".join(lines[fences[0] + 1 : fences[1]])).splitlines()


def main(readme_path: str) -> int:
    readme = pathlib.Path(readme_path)
    root = readme.parent
    lines = readme.read_text(encoding="utf-8").splitlines()
    failures, checked, marker = [], 0, None
    i = 0
    while i < len(lines):
        line = lines[i]
        if match := MARKER.match(line):
            marker = (match.group(1), match.group(2), i + 1)
        elif line.strip() == "```cpp":
            end = next((j for j in range(i + 1, len(lines)) if lines[j].strip() == "```"), len(lines))
            block = lines[i + 1 : end]
            if marker is None or marker[2] != i:
                failures.append(f"{readme}:{i + 1}: a cpp block with no snippet line before it")
            else:
                source, name, _ = marker
                try:
                    expected = region(root / source, name)
                except (OSError, ValueError) as error:
                    failures.append(f"{readme}:{i + 1}: {error}")
                else:
                    if block != expected:
                        diff = difflib.unified_diff(expected, block, source, readme_path, lineterm="")
                        failures.append(f"{readme}:{i + 1}: differs from {source} [{name}]:\n" + "\n".join(diff))
                    checked += 1
            marker = None
            i = end
        i += 1
    for failure in failures:
        print(f"check-snippets: {failure}", file=sys.stderr)
    if failures:
        return 1
    if checked == 0:
        print(f"check-snippets: {readme} has no snippet", file=sys.stderr)
        return 1
    print(f"check-snippets: each of the {checked} snippets is its example's code")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: scripts/check-snippets.py README.md", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
