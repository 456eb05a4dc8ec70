#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the reference's copy of a Markdown page of docs/, with its pictures.

A page read in the source tree or an install shows no picture: each stands
in it as a comment, which a Markdown reader hides, and the text says all
without it:

    <!-- picture: NAME.svg CAPTION -->

In the copy each becomes an image with its caption below it, which Doxygen
takes from PICTURES (rendered there from docs/NAME.dot by the docs build),
and the first heading gets LABEL, the name \\ref uses. Fails when a picture
is not in PICTURES, or the page has no first heading.

    docs/reference-page.py PAGE LABEL PICTURES OUTPUT
"""

import pathlib
import re
import sys

PICTURE = re.compile(r"^<!-- picture: (\S+\.svg) (.+?) -->$")
HEADING = re.compile(r"^# (.+)$")


def main(page_path: str, label: str, pictures_path: str, output_path: str) -> int:
    page = pathlib.Path(page_path)
    pictures = pathlib.Path(pictures_path)
    lines, failures, labelled = [], [], False
    for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), 1):
        if not labelled and (heading := HEADING.match(line)):
            line, labelled = f"# {heading.group(1)} {{#{label}}}", True
        elif picture := PICTURE.match(line):
            name, caption = picture.groups()
            if not (pictures / name).is_file():
                failures.append(f"{page}:{number}: no picture {name} in {pictures}")
            line = f"![{caption}]({name})"
        lines.append(line)
    if not labelled:
        failures.append(f"{page}: no first heading to label")
    for failure in failures:
        print(f"reference-page: {failure}", file=sys.stderr)
    if failures:
        return 1
    output = pathlib.Path(output_path)
    output.parent.mkdir(parents=True, exist_ok=True)
    output.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
