#!/usr/bin/env python3
"""Checks that no build file or script names a path outside the repository.

A clone with nothing beside it must build and pass every test, so the build
files (CMakeLists.txt, *.cmake, CMakePresets.json), the scripts (*.sh, *.py,
.ci/run) and the package lists may name only paths inside the repository or
of the system. A path is outside when its ".." steps climb above the
repository's root from where the path starts (the repository root for
${CMAKE_SOURCE_DIR} and ${sourceDir}, the file's own folder for
${CMAKE_CURRENT_SOURCE_DIR}, $(dirname "$0"), __file__ and plain relative
paths of a CMake file), or when it is an absolute path into the folder that
holds the repository. third_party/ (outside test material with build files
of its own), build folders and fuzz corpora are not read.

Usage: check_repo_paths.py [root]   (default: the repository this script is in)
Prints one line per path outside and exits 1 when there is any.
"""

import os
import re
import sys

SKIPPED_DIRS = {".git", "build", "third_party", "corpus", ".cache", "__pycache__"}
CMAKE_ROOT_VARS = ("${CMAKE_SOURCE_DIR}", "${PROJECT_SOURCE_DIR}", "${tyxora_SOURCE_DIR}", "${sourceDir}")
CMAKE_HERE_VARS = ("${CMAKE_CURRENT_SOURCE_DIR}", "${CMAKE_CURRENT_LIST_DIR}")
SHELL_HERE = re.compile(r'\$\(\s*dirname\s+"?\$(?:0|\{BASH_SOURCE\[0\]\}|\{0\})"?\s*\)')
SHELL_CD_PWD = re.compile(r'^\s*(?:local\s+)?([A-Za-z_][A-Za-z0-9_]*)=\$\(\s*cd\s+"?([^"&)]*)"?\s*&&\s*pwd\s*\)')
SHELL_ASSIGN = re.compile(r'^\s*(?:local\s+)?([A-Za-z_][A-Za-z0-9_]*)="?([^"\s;]+)"?\s*$')
PY_ASSIGN = re.compile(r"^\s*([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(.+?)\s*$")
TOKEN = re.compile(r"[^\s\"'(),;<>=]+")
FILE_MARK = "\x00HERE\x00"
ROOT_MARK = "\x00ROOT\x00"


def is_build_file(name, relative_dir):
    if name in ("CMakeLists.txt", "CMakePresets.json", "run") and (name != "run" or relative_dir == ".ci"):
        return True
    if name.endswith((".cmake", ".sh", ".py")):
        return True
    return relative_dir.startswith(os.path.join("tools", "packages")) and name.endswith(".txt")


def build_files(root):
    for directory, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and not d.startswith("build"))
        relative_dir = os.path.relpath(directory, root)
        for name in sorted(files):
            if is_build_file(name, relative_dir):
                yield os.path.join(directory, name)


def strip_comment(line):
    """The line without a #-comment; a '#' inside quotes or a CMake ${} stays."""
    quote = None
    for index, char in enumerate(line):
        if quote:
            if char == quote:
                quote = None
        elif char in "\"'":
            quote = char
        elif char == "#" and (index == 0 or line[index - 1] in " \t"):
            return line[:index]
    return line


def resolve(anchor, rest):
    """The normalised absolute path of rest taken from the folder anchor."""
    return os.path.normpath(os.path.join(anchor, rest.lstrip("/")))


def outside(path, root):
    return path != root and not path.startswith(root + os.sep)


class Checker:
    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.parent = os.path.dirname(self.root)
        self.findings = []

    def report(self, path, number, text):
        self.findings.append("%s:%d: names %s, outside the repository"
                             % (os.path.relpath(path, self.root), number, text))

    def check_token(self, path, number, token, here, relative_base):
        """Checks one path-like token; relative_base anchors a plain relative path (None: not checked)."""
        shown = token.replace(FILE_MARK, "<this folder>").replace(ROOT_MARK, "<root>")
        if token.startswith(FILE_MARK):
            target = resolve(here, token[len(FILE_MARK):])
        elif token.startswith(ROOT_MARK):
            target = resolve(self.root, token[len(ROOT_MARK):])
        elif token.startswith("/"):
            absolute = os.path.normpath(token)
            if absolute.startswith(self.parent + os.sep) and outside(absolute, self.root):
                self.report(path, number, shown)
            return
        elif relative_base is not None and not token.startswith(("$", "-")) and ".." in token.split("/"):
            target = resolve(relative_base, token)
        else:
            return
        if outside(target, self.root):
            self.report(path, number, shown)

    def check_cmake(self, path, text):
        here = os.path.dirname(path)
        for number, line in enumerate(text.splitlines(), 1):
            line = strip_comment(line)
            for var in CMAKE_ROOT_VARS:
                line = line.replace(var, ROOT_MARK)
            for var in CMAKE_HERE_VARS:
                line = line.replace(var, FILE_MARK)
            for token in TOKEN.findall(line):
                self.check_token(path, number, token, here, here)

    def check_json(self, path, text):
        here = os.path.dirname(path)
        for number, line in enumerate(text.splitlines(), 1):
            for var in CMAKE_ROOT_VARS:
                line = line.replace(var, ROOT_MARK)
            for token in TOKEN.findall(line):
                self.check_token(path, number, token, here, None)

    def check_shell(self, path, text):
        here = os.path.dirname(path)
        variables = {}
        for number, line in enumerate(text.splitlines(), 1):
            line = SHELL_HERE.sub(FILE_MARK, strip_comment(line))
            for name, value in variables.items():
                line = re.sub(r"\$\{?%s\}?(?![A-Za-z0-9_])" % name, lambda _m, v=value: v, line)
            assigned = SHELL_CD_PWD.match(line) or SHELL_ASSIGN.match(line)
            if assigned and assigned.group(2).startswith((FILE_MARK, ROOT_MARK)):
                variables[assigned.group(1)] = assigned.group(2)
            # Scripts here work from the repository root (they cd there first),
            # so a plain relative path is read from the root.
            for token in TOKEN.findall(line.replace('"', " ")):
                self.check_token(path, number, token, here, self.root)

    def python_value(self, expression, names, here):
        """The folder a small path expression names, or None when it cannot be told."""
        expression = expression.strip()
        if expression in names:
            return names[expression]
        if re.fullmatch(r"os\.path\.dirname\(\s*os\.path\.(?:abs|real)path\(\s*__file__\s*\)\s*\)", expression):
            return here
        inner = re.fullmatch(r"os\.path\.(normpath|abspath|realpath|dirname)\((.*)\)", expression)
        if inner:
            value = self.python_value(inner.group(2), names, here)
            if value is None:
                return None
            return os.path.dirname(value) if inner.group(1) == "dirname" else os.path.normpath(value)
        joined = re.fullmatch(r"os\.path\.join\((.*)\)", expression)
        if joined:
            parts = [p.strip() for p in joined.group(1).split(",")]
            base = self.python_value(parts[0], names, here)
            literals = [p[1:-1] for p in parts[1:] if len(p) >= 2 and p[0] == p[-1] and p[0] in "\"'"]
            if base is None or len(literals) != len(parts) - 1:
                return None
            return os.path.normpath(os.path.join(base, *literals))
        return None

    def check_python(self, path, text):
        here = os.path.dirname(path)
        names = {}
        for number, line in enumerate(text.splitlines(), 1):
            line = strip_comment(line)
            assigned = PY_ASSIGN.match(line)
            if assigned:
                value = self.python_value(assigned.group(2), names, here)
                if value is not None:
                    names[assigned.group(1)] = value
            for call in re.finditer(r"os\.path\.join\([^()]*(?:\([^()]*\)[^()]*)*\)", line):
                value = self.python_value(call.group(0), names, here)
                if value is not None and outside(value, self.root):
                    self.report(path, number, call.group(0))
            for literal in re.findall(r"[\"']([^\"']+)[\"']", line):
                if literal.startswith("/"):
                    self.check_token(path, number, literal, here, None)

    def check_file(self, path):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError as error:
            self.findings.append("%s: cannot be read: %s" % (os.path.relpath(path, self.root), error))
            return
        name = os.path.basename(path)
        if name == "CMakeLists.txt" or name.endswith(".cmake"):
            self.check_cmake(path, text)
        elif name.endswith(".json"):
            self.check_json(path, text)
        elif name.endswith(".py"):
            self.check_python(path, text)
        else:
            self.check_shell(path, text)


def check(root):
    checker = Checker(root)
    for path in build_files(checker.root):
        checker.check_file(path)
    return checker.findings


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    findings = check(root)
    for line in findings:
        print(line)
    if findings:
        print("repo paths: %d paths outside the repository; a clone must stand alone" % len(findings))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
