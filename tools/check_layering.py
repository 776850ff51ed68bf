#!/usr/bin/env python3
"""Checks that every library folder uses only the folders before it.

The order is the list TYXORA_FOLDERS of the top CMakeLists.txt: folders and
subfolders, lowest first (platform, kernel, ..., sip/sipdata, ..., app/call,
..., app). A file belongs to the deepest folder of the list that holds it; a
subfolder that is not in the list (h323/tables) is part of its folder, and a
source file under none of the listed folders (sip/X.cpp beside sip/'s
subfolders) is reported.

A file may include headers of its own folder and of the folders before it.
An include is read after normalising its path; a quoted one is looked up next
to the including file first, as the compiler does, then from the top of the
tree. An include path holding ".." or "./", an absolute one and an include
named by a macro are refused: the check could not tell where they lead.

A folder's CMakeLists.txt may link only the libraries of the folders before
it: tyx_<folder> with "/" written "_" (tyx_sip_sipdata, tyx_app_call).
Variables are expanded from the set() and list() commands of the top
CMakeLists.txt and of the folder's own, taking every value a variable was
given before it is used; CMake's own variables (CMAKE_DL_LIBS), when the
project does not set them, name system libraries only. A link list that uses
a variable the check cannot resolve is refused. tests/, bench/ and tools/ are outside the order and may
use anything; third_party/ holds outside test material, never linked, and is not read.

Usage: check_layering.py [root]   (default: the repository this script is in)
Prints one line per violation and exits 1 when there is any, 2 when the
order cannot be read.
"""

import os
import posixpath
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
FOLDERS_LIST = re.compile(r"set\s*\(\s*TYXORA_FOLDERS\s+([^)]*)\)")
DIRECTIVE = re.compile(r"^\s*#\s*include(?:_next)?\b(.*)$")
TARGET = re.compile(r"\btyx_([A-Za-z0-9_]+)\b")
VARIABLE = re.compile(r"\$(?:ENV)?\{([^${}]*)\}")

# Commands whose arguments (after the first) are link lists, and the keywords
# inside them that name no library.
LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "LINK_PUBLIC", "LINK_PRIVATE", "LINK_INTERFACE_LIBRARIES",
                 "debug", "optimized", "general"}
LIBRARY_KEYWORDS = {"SOURCES", "LINKS", "PACKAGES"}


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
    order = [posixpath.normpath(folder) for folder in found.group(1).split()]
    return order or None


class Order:
    """The folders in their order, and which folder a path or target is in."""

    def __init__(self, folders):
        self.folders = folders
        self.rank = {folder: index for index, folder in enumerate(folders)}
        self.targets = {"tyx_" + folder.replace("/", "_"): folder for folder in folders}
        self.tops = sorted({folder.split("/", 1)[0] for folder in folders})

    def folder_of(self, path):
        """The deepest listed folder holding path (relative, '/'-separated), or None."""
        best = None
        for folder in self.folders:
            if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
                best = folder
        return best

    def in_tree(self, path):
        """Whether path lies under the top of a listed folder."""
        return path.split("/", 1)[0] in self.tops and "/" in path

    def later(self, folder, own):
        return self.rank[folder] > self.rank[own]


# ---- includes ----------------------------------------------------------------------------------

def parse_include(rest):
    """(header, quoted) of the text after '#include', or None when it is no literal path."""
    rest = rest.strip()
    if rest.startswith('"'):
        end = rest.find('"', 1)
        return (rest[1:end], True) if end > 1 else None
    if rest.startswith("<"):
        end = rest.find(">", 1)
        return (rest[1:end], False) if end > 1 else None
    return None


def resolve_include(root, directory, header, quoted):
    """The included path relative to root, normalised: next to the file first for a quoted include."""
    if quoted:
        beside = posixpath.normpath(posixpath.join(directory, header))
        if os.path.isfile(os.path.join(root, beside)):
            return beside
    return posixpath.normpath(header)


def check_includes(root, path, own, order, violations):
    relative = os.path.relpath(path, root).replace(os.sep, "/")
    directory = posixpath.dirname(relative)
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            directive = DIRECTIVE.match(line)
            if directive is None:
                continue
            where = "%s:%d: %s/" % (relative, number, own)
            parsed = parse_include(directive.group(1))
            if parsed is None:
                violations.append("%s includes through a macro or an unreadable name (%s), which the check "
                                  "cannot follow" % (where, directive.group(1).strip()))
                continue
            header, quoted = parsed
            parts = header.split("/")
            if header.startswith("/") or "." in parts or ".." in parts:
                violations.append("%s includes %s: a path with '..', './' or a leading '/' is refused; write it "
                                  "from the top of the tree" % (where, header))
                continue
            target = resolve_include(root, directory, header, quoted)
            folder = order.folder_of(target)
            if folder is None:
                if order.in_tree(target):
                    violations.append("%s includes %s, which lies in no folder of the order" % (where, target))
                continue
            if order.later(folder, own):
                violations.append("%s includes %s of the later folder %s/" % (where, target, folder))


def check_sources(root, order, violations):
    for top in order.tops:
        for directory, subdirectories, files in os.walk(os.path.join(root, top)):
            subdirectories.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                relative = os.path.relpath(path, root).replace(os.sep, "/")
                own = order.folder_of(relative)
                if own is None:
                    violations.append("%s: lies in no folder of the order" % relative)
                    continue
                check_includes(root, path, own, order, violations)


# ---- CMake link lists ----------------------------------------------------------------------------

class Command:
    def __init__(self, name, line):
        self.name = name
        self.line = line
        self.args = []  # (text, line)


def skip_bracket(text, at):
    """The end of a bracket argument or comment opening at text[at] ('[' '='* '['), or None."""
    opening = re.match(r"\[(=*)\[", text[at:])
    if opening is None:
        return None
    closing = "]" + opening.group(1) + "]"
    end = text.find(closing, at + len(opening.group(0)))
    return len(text) if end < 0 else end + len(closing)


def skip_blank(text, at, line):
    """Past the blanks and comments from text[at] on: the position and the line number there."""
    n = len(text)
    while at < n:
        if text[at] == "#":
            end = skip_bracket(text, at + 1)
            if end is None:
                end = text.find("\n", at)
                end = n if end < 0 else end
        elif text[at].isspace():
            end = at + 1
        else:
            break
        line += text.count("\n", at, end)
        at = end
    return at, line


def parse_cmake(text):
    """The commands of a CMake file with their arguments; comments dropped."""
    commands = []
    at, line = skip_blank(text, 0, 1)
    while at < len(text):
        found = re.match(r"[A-Za-z_][A-Za-z0-9_]*", text[at:])
        if found is None:
            at, line = skip_blank(text, at + 1, line)
            continue
        command = Command(found.group(0).lower(), line)
        at += len(found.group(0))
        while at < len(text) and text[at] in " \t":
            at += 1
        if at < len(text) and text[at] == "(":
            at, line = parse_arguments(text, at + 1, line, command)
            commands.append(command)
        at, line = skip_blank(text, at, line)
    return commands


def parse_arguments(text, at, line, command):
    """Reads arguments up to the closing parenthesis; returns the position after it and the line."""
    depth, n = 0, len(text)
    at, line = skip_blank(text, at, line)
    while at < n:
        c = text[at]
        if c == "(":
            depth += 1
            at += 1
        elif c == ")":
            at += 1
            if depth == 0:
                return at, line
            depth -= 1
        elif c == '"':
            start, at = at + 1, at + 1
            while at < n and text[at] != '"':
                at += 2 if text[at] == "\\" else 1
            command.args.append((text[start:at], line))
            line += text.count("\n", start, at)
            at += 1
        elif c == "[" and skip_bracket(text, at) is not None:
            end = skip_bracket(text, at)
            command.args.append((text[at:end], line))
            line += text.count("\n", at, end)
            at = end
        else:
            start = at
            while at < n and not text[at].isspace() and text[at] not in '()"#':
                at += 2 if text[at] == "\\" else 1
            command.args.append((text[start:at], line))
        at, line = skip_blank(text, at, line)
    return at, line


class Scope:
    """Every value each variable was given so far; a use stands for all of them."""

    def __init__(self):
        self.values = {}

    def expand(self, text):
        """(expanded texts, names that could not be resolved) of one argument."""
        results, unresolved = [text], set()
        for _ in range(32):
            expanded = []
            changed = False
            for item in results:
                found = VARIABLE.search(item)
                if found is None:
                    expanded.append(item)
                    continue
                changed = True
                name = found.group(1)
                if name not in self.values and name.startswith("CMAKE_") and not found.group(0).startswith("$ENV"):
                    # One of CMake's own (CMAKE_DL_LIBS): it names system libraries, never ours.
                    expanded.append(item[:found.start()] + item[found.end():])
                    continue
                if found.group(0).startswith("$ENV") or name not in self.values:
                    unresolved.add(name)
                    expanded.append(item[:found.start()] + item[found.end():])
                    continue
                for value in self.values[name] or [""]:
                    expanded.append(item[:found.start()] + value + item[found.end():])
            results = expanded
            if not changed:
                break
        return results, unresolved

    def assign(self, name, args):
        items = []
        for text, _ in args:
            expanded, unresolved = self.expand(text)
            items.extend(expanded)
            items.extend("${%s}" % missing for missing in unresolved)
        known = self.values.setdefault(name, [])
        known.extend(item for item in items if item not in known)

    def run(self, command):
        """Applies a set() or list() command."""
        args = command.args
        if command.name == "set" and args:
            values = [a for a in args[1:] if a[0] not in ("PARENT_SCOPE", "CACHE")]
            if any(a[0] == "CACHE" for a in args[1:]):
                values = values[:1]
            self.assign(args[0][0], values)
        elif command.name == "list" and len(args) >= 2 and args[0][0] in ("APPEND", "PREPEND", "INSERT"):
            skip = 3 if args[0][0] == "INSERT" else 2
            self.assign(args[1][0], args[skip:])


def link_items(command):
    """The arguments of a command that are link lists."""
    if command.name == "tyxora_library":
        items, inside = [], False
        for arg in command.args[1:]:
            if arg[0] in LIBRARY_KEYWORDS:
                inside = arg[0] == "LINKS"
            elif inside:
                items.append(arg)
        return items
    if command.name in ("target_link_libraries", "link_libraries"):
        start = 1 if command.name == "target_link_libraries" else 0
        return [arg for arg in command.args[start:] if arg[0] not in LINK_KEYWORDS]
    return []


def read_scope(root):
    scope = Scope()
    try:
        with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
            for command in commands_outside_definitions(parse_cmake(f.read())):
                scope.run(command)
    except OSError:
        pass
    return scope


def commands_outside_definitions(commands):
    """The commands that run where they stand: not those in function() or macro() bodies."""
    depth = 0
    for command in commands:
        if command.name in ("function", "macro"):
            depth += 1
        elif command.name in ("endfunction", "endmacro"):
            depth = max(0, depth - 1)
        elif depth == 0:
            yield command


def check_links(root, folder, order, top_scope, violations):
    path = os.path.join(root, folder, "CMakeLists.txt")
    if not os.path.isfile(path):
        return
    relative = os.path.relpath(path, root).replace(os.sep, "/")
    with open(path, encoding="utf-8", errors="replace") as f:
        commands = parse_cmake(f.read())
    scope = Scope()
    scope.values = {name: list(values) for name, values in top_scope.values.items()}
    runs = set(id(c) for c in commands_outside_definitions(commands))
    for command in commands:
        if command.name in ("set", "list"):
            if id(command) in runs:
                scope.run(command)
            continue
        links = set(id(arg) for arg in link_items(command))
        for arg in command.args:
            expanded, unresolved = scope.expand(arg[0])
            where = "%s:%d: %s/" % (relative, arg[1], folder)
            if id(arg) in links:
                for name in sorted(unresolved):
                    violations.append("%s links through ${%s}, which the check cannot resolve; name the "
                                      "libraries" % (where, name))
            for text in expanded:
                for target in TARGET.findall(text):
                    named = order.targets.get("tyx_" + target)
                    if named is not None and order.later(named, folder):
                        violations.append("%s links tyx_%s of the later folder %s/" % (where, target, named))


def check(root):
    """The list of violations under root; raises ValueError without an order."""
    folders = read_order(root)
    if folders is None:
        raise ValueError("no TYXORA_FOLDERS list in %s" % os.path.join(root, "CMakeLists.txt"))
    order = Order(folders)
    violations = []
    check_sources(root, order, violations)
    top_scope = read_scope(root)
    for folder in folders:
        check_links(root, folder, order, top_scope, violations)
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
        print("layering: %d violations; a folder may use only the folders before it" % len(violations))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
