#!/usr/bin/env python3
"""Checks that every library folder uses only the folders before it.

The order is the list TYXORA_FOLDERS of the top CMakeLists.txt (platform,
kernel, common, network, ...). A file of one folder may include headers of
its own folder and of the folders before it; a folder's CMakeLists.txt may
link only the libraries (tyx_<folder>) of those folders. tests/, bench/ and
tools/ are outside the order and may use anything.

Usage: check_layering.py [root]   (default: the repository this script is in)
Prints one line per violation and exits 1 when there is any, 2 when the
order cannot be read.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
FOLDERS_LIST = re.compile(r"set\s*\(\s*TYXORA_FOLDERS\s+([^)]*)\)")
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')
LINK = re.compile(r"\btyx_([A-Za-z0-9_]+)\b")


def read_order(root):
    """The folder order from the top CMakeLists.txt, or None."""
    try:
        with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return None
    found = FOLDERS_LIST.search(text)
    if found is None:
        return None
    order = found.group(1).split()
    return order or None


def strip_cmake_comment(line):
    return line.split("#", 1)[0]


def check_sources(root, folder, rank, violations):
    own = rank[folder]
    for directory, _, files in os.walk(os.path.join(root, folder)):
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(directory, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    found = INCLUDE.match(line)
                    if found is None:
                        continue
                    header = found.group(1)
                    top = header.split("/", 1)[0]
                    if "/" in header and top in rank and rank[top] > own:
                        violations.append("%s:%d: %s/ includes %s of the later folder %s/"
                                          % (os.path.relpath(path, root), number, folder, header, top))


def check_links(root, folder, rank, violations):
    path = os.path.join(root, folder, "CMakeLists.txt")
    if not os.path.isfile(path):
        return
    own = rank[folder]
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            for target in LINK.findall(strip_cmake_comment(line)):
                if target in rank and rank[target] > own:
                    violations.append("%s:%d: %s/ links tyx_%s of the later folder %s/"
                                      % (os.path.relpath(path, root), number, folder, target, target))


def check(root):
    """The list of violations under root; raises ValueError without an order."""
    order = read_order(root)
    if order is None:
        raise ValueError("no TYXORA_FOLDERS list in %s" % os.path.join(root, "CMakeLists.txt"))
    rank = {folder: index for index, folder in enumerate(order)}
    violations = []
    for folder in order:
        if os.path.isdir(os.path.join(root, folder)):
            check_sources(root, folder, rank, violations)
            check_links(root, folder, rank, violations)
    return violations


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        violations = check(root)
    except ValueError as error:
        print("layering: %s" % error, file=sys.stderr)
        return 2
    for line in violations:
        print(line)
    if violations:
        print("layering: %d upward dependencies; a folder may use only the folders before it" % len(violations))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
