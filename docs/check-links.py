#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fails when a link in a tree of pages leads nowhere.

Reads every .html and .md file under each ROOT (or ROOT itself, a file),
and checks each link that
stays inside the tree: the file it names must be there, and so must the
anchor after '#', an id or name in an HTML page, a heading in a Markdown
one (named as GitHub names it). Links with a scheme (https:, mailto:,
javascript:) are not followed. Lists every broken link and exits 1.

    docs/check-links.py ROOT...
"""

import html.parser
import pathlib
import re
import sys
import urllib.parse

MARKDOWN_LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^\s*(```|~~~)")
INLINE_CODE = re.compile(r"`[^`]*`")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")
MENU_ENTRY = re.compile(r'url:"([^"]*)"')


class HtmlPage(html.parser.HTMLParser):
    """The links and the anchors of one HTML page."""

    LINKING = {"a": "href", "link": "href", "img": "src", "script": "src", "area": "href", "object": "data"}

    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.links: list[tuple[int, str]] = []
        self.anchors: set[str] = set()

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        values = dict(attrs)
        for name in ("id", "name"):
            if values.get(name):
                self.anchors.add(values[name] or "")
        target = values.get(self.LINKING.get(tag, ""))
        if target:
            self.links.append((self.getpos()[0], target))


def github_slug(heading: str) -> str:
    text = INLINE_CODE.sub(lambda m: m.group(0).strip("`"), heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"[^\w\- ]", "", text.lower())
    return text.replace(" ", "-")


def markdown_page(text: str) -> tuple[list[tuple[int, str]], set[str]]:
    links, anchors, in_fence = [], set(), False
    seen: dict[str, int] = {}
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            in_fence = not in_fence
            continue
        if in_fence or line.startswith("    "):
            continue
        heading = HEADING.match(line)
        if heading:
            slug = github_slug(heading.group(1))
            count = seen.get(slug, 0)
            seen[slug] = count + 1
            anchors.add(slug if count == 0 else f"{slug}-{count}")
        for match in MARKDOWN_LINK.finditer(INLINE_CODE.sub("", line)):
            links.append((number, match.group(1)))
    return links, anchors


def read(path: pathlib.Path) -> tuple[list[tuple[int, str]], set[str]]:
    text = path.read_text(encoding="utf-8", errors="replace")
    if path.name == "menudata.js":
        return [(text.count("\n", 0, m.start()) + 1, m.group(1)) for m in MENU_ENTRY.finditer(text)], set()
    if path.suffix == ".md":
        return markdown_page(text)
    page = HtmlPage()
    page.feed(text)
    return page.links, page.anchors


def main(roots: list[str]) -> int:
    pages: dict[pathlib.Path, tuple[list[tuple[int, str]], set[str]]] = {}
    for root in roots:
        top = pathlib.Path(root)
        for path in [top] if top.is_file() else sorted(top.rglob("*")):
            if (path.suffix in (".html", ".md") or path.name == "menudata.js") and path.is_file():
                pages[path.resolve()] = read(path)
    if not pages:
        print(f"check-links: no pages under {' '.join(roots)}", file=sys.stderr)
        return 1

    broken, checked = [], 0
    for path, (links, _) in pages.items():
        for line, link in links:
            parts = urllib.parse.urlsplit(link)
            if parts.scheme or parts.netloc:
                continue
            checked += 1
            target = (path.parent / urllib.parse.unquote(parts.path)).resolve() if parts.path else path
            where = f"{path}:{line}: {link}"
            if not target.exists():
                broken.append(f"{where}: no such file")
            elif parts.fragment and target.is_file():
                anchors = pages[target][1] if target in pages else None
                if anchors is not None and urllib.parse.unquote(parts.fragment) not in anchors:
                    broken.append(f"{where}: no anchor '{parts.fragment}'")
    for line in broken:
        print(f"check-links: {line}", file=sys.stderr)
    if broken:
        return 1
    print(f"check-links: {checked} links in {len(pages)} pages, each one leads somewhere")
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1:]))
