#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# check-api-briefs.py XML_DIR: fails when a class, struct, union or free
# function of the reference has an empty brief, the one line that the
# member lists, the class list and the search show. Reads Doxygen's XML.
import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def brief(element):
    node = element.find("briefdescription")
    return "" if node is None else "".join(node.itertext()).strip()


def main(xml_dir):
    missing, seen, checked = [], set(), 0
    for path in sorted(Path(xml_dir).glob("*.xml")):
        if path.name == "index.xml":
            continue
        for compound in ET.parse(path).getroot().iter("compounddef"):
            kind = compound.get("kind")
            if kind in ("class", "struct", "union"):
                checked += 1
                if not brief(compound):
                    missing.append(f"{kind} {compound.findtext('compoundname')}")
            if kind not in ("namespace", "group", "file"):
                continue
            # Free functions, listed under their namespace and their group alike.
            for member in compound.iter("memberdef"):
                if member.get("kind") != "function" or member.get("id") in seen:
                    continue
                seen.add(member.get("id"))
                checked += 1
                if not brief(member):
                    name = member.findtext("qualifiedname") or member.findtext("name")
                    missing.append(f"function {name}{member.findtext('argsstring')}")
    if checked == 0:
        sys.exit(f"check-api-briefs: no classes or functions in {xml_dir}")
    if missing:
        sys.exit("check-api-briefs: no brief for:\n  " + "\n  ".join(missing))
    print(f"ok: all {checked} classes and free functions have a brief")


if __name__ == "__main__":
    main(sys.argv[1])
