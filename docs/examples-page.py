#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the reference's Examples page from the examples' own comments.

Each examples/*.cpp opens, after its SPDX line, with a comment whose first
sentence says what the program shows; that sentence is its line on the
page and the text on its own page. The examples whose code the README's
snippets are (`<!-- snippet: examples/FILE.cpp ... -->`) come first, in the
README's order, then the rest by name. Fails, writing nothing, when an
example has no such sentence or examples/CMakeLists.txt does not build it,
so that no example is missing from the page or from CI.

    docs/examples-page.py TEMPLATE EXAMPLES_DIR README OUTPUT
"""

import pathlib
import re
import sys

PARAGRAPH_LINE = re.compile(r"^// (\S.*)$")
SENTENCE = re.compile(r"^(.*?\.)(?:\s|$)")
README_SNIPPET = re.compile(r"^<!-- snippet: examples/(\S+\.cpp)\s")
# What Doxygen reads as a command or markup in a comment, outside code spans.
SPECIAL = re.compile(r"([\\@<>&#%$])")


def summary(source: pathlib.Path) -> str | None:
    """The first sentence of the opening comment's first paragraph."""
    lines = source.read_text(encoding="utf-8").splitlines()[1:]
    paragraph = []
    for line in lines:
        match = PARAGRAPH_LINE.match(line)
        if not match:
            break
        paragraph.append(match.group(1))
    sentence = SENTENCE.match(" ".join(paragraph))
    return sentence.group(1) if sentence else None


def escaped(text: str) -> str:
    parts = text.split("`")
    for i in range(0, len(parts), 2):  # the even parts are outside code spans
        parts[i] = SPECIAL.sub(r"\\\1", parts[i])
    return "`".join(parts)


def wrapped(text: str, first: str, then: str, width: int = 76) -> list[str]:
    lines, line = [], first
    for word in text.split():
        if len(line) + 1 + len(word) > width and line.strip() not in ("///", "/// -"):
            lines.append(line)
            line = then
        line += ("" if line.endswith(" ") else " ") + word
    lines.append(line)
    return lines


def built_examples(cmake_lists: pathlib.Path) -> set[str]:
    text = cmake_lists.read_text(encoding="utf-8")
    listed = re.findall(r"foreach\(example IN ITEMS(.*?)\)", text, re.S)
    built = {name for names in listed for name in names.split()}
    # And those built one by one.
    built.update(re.findall(r"add_executable\((\w+) \1\.cpp\)", text))
    return built


def main(template_path: str, examples_path: str, readme_path: str, output_path: str) -> int:
    examples = pathlib.Path(examples_path)
    sources = sorted(examples.glob("*.cpp"))
    summaries, failures = {}, []
    built = built_examples(examples / "CMakeLists.txt")
    for source in sources:
        text = summary(source)
        if text is None:
            failures.append(f"{source}: its opening comment has no first sentence for the page")
        else:
            summaries[source.name] = escaped(text)
        if source.stem not in built:
            failures.append(f"{source}: examples/CMakeLists.txt does not build it")
    if not sources:
        failures.append(f"no examples in {examples}")
    readme_order = []
    for line in pathlib.Path(readme_path).read_text(encoding="utf-8").splitlines():
        match = README_SNIPPET.match(line)
        if match and match.group(1) not in readme_order:
            if match.group(1) not in summaries and not (examples / match.group(1)).exists():
                failures.append(f"{readme_path}: a snippet of {match.group(1)}, which is not in {examples}")
            readme_order.append(match.group(1))
    for failure in failures:
        print(f"examples-page: {failure}", file=sys.stderr)
    if failures:
        return 1

    def entry(name: str) -> list[str]:
        return wrapped(summaries[name], f"/// - \\ref {name} :", "///   ")

    others = [name for name in summaries if name not in readme_order]
    pages = []
    for name in summaries:
        pages += [f"/// \\example {name}", *wrapped(summaries[name], "/// \\details", "///"), ""]
    page = pathlib.Path(template_path).read_text(encoding="utf-8")
    for placeholder, lines in (
        ("@README_EXAMPLES@", [line for name in readme_order for line in entry(name)]),
        ("@OTHER_EXAMPLES@", [line for name in others for line in entry(name)]),
        ("@EXAMPLE_PAGES@", pages[:-1]),
    ):
        page = page.replace(placeholder, "\n".join(lines))
    output = pathlib.Path(output_path)
    output.parent.mkdir(parents=True, exist_ok=True)
    output.write_text(page, encoding="utf-8")
    print(f"examples-page: {len(summaries)} examples, {len(readme_order)} of them the README's")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
