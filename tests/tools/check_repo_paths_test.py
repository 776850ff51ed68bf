#!/usr/bin/env python3
"""The check that no build file names a path outside the repository, run on
small trees planted in a temporary folder."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check_repo_paths.py")


def run_check(files):
    """Plants files ({path: text}) in a fresh tree and runs the check on it."""
    with tempfile.TemporaryDirectory() as parent:
        root = os.path.join(parent, "repo")
        os.makedirs(root)
        for path, text in files.items():
            full = os.path.join(root, path.replace("<parent>", parent))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text.replace("<parent>", parent))
        return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)


class CheckRepoPathsTest(unittest.TestCase):
    def test_paths_inside_pass(self):
        cases = {
            "source-relative": {"tests/app/CMakeLists.txt": "add_executable(T ../h323/Rec.cpp T.cpp)\n"},
            "root variable": {"tests/h323/CMakeLists.txt": 'set(P "${CMAKE_SOURCE_DIR}/third_party")\n'},
            "current folder up to the root": {"tests/x/CMakeLists.txt": "include(${CMAKE_CURRENT_SOURCE_DIR}/../../cmake/T.cmake)\n"},
            "script up to the root": {".ci/run": 'exec "$(dirname "$0")/../tools/test.sh"\n',
                                      "tools/test.sh": 'cd "$(dirname "$0")/.."\n'},
            "script variable": {"tools/b.sh": 'here=$(cd "$(dirname "$0")" && pwd)\ncp -r "$here/ooh323c" x\n'},
            "python root": {"tools/g/gen.py": 'import os\nhere = os.path.dirname(os.path.abspath(__file__))\n'
                                              'root = os.path.normpath(os.path.join(here, "..", ".."))\n'
                                              'x = os.path.join(root, "h323", "asn1")\n'},
            "system paths": {"tools/s.sh": "apt-get install -y x < /dev/null\nls /usr/share/doc\n",
                             "CMakeLists.txt": 'set(X "/usr/lib/x86_64-linux-gnu")\n'},
            "build folder": {"CMakePresets.json": '{"binaryDir": "${sourceDir}/build/default"}\n'},
            "third_party left alone": {"third_party/p/CMakeLists.txt": "add_subdirectory(../../../elsewhere x)\n"},
            "a comment": {"CMakeLists.txt": "# once read ${CMAKE_SOURCE_DIR}/../shared\n"},
        }
        for name, files in cases.items():
            with self.subTest(name):
                result = run_check(files)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_paths_outside_fail(self):
        cases = {
            "root variable up": ("tests/h323/CMakeLists.txt",
                                 'set(TYXORA_ASN1_DIR "${CMAKE_SOURCE_DIR}/../shared/asn1" CACHE PATH "x")\n'),
            "source-relative up": ("bench/h323/CMakeLists.txt", "add_executable(B ../../../shared/peers/x.c)\n"),
            "current folder up": ("tests/CMakeLists.txt", "include(${CMAKE_CURRENT_SOURCE_DIR}/../../shared/x.cmake)\n"),
            "presets": ("CMakePresets.json", '{"cacheVariables": {"P": "${sourceDir}/../shared/peers"}}\n'),
            "script from its folder": ("tools/run.sh", '"$(dirname "$0")/../../shared/peers/build-ooh323c.sh" x\n'),
            "script variable": ("tools/b.sh", 'here=$(cd "$(dirname "$0")" && pwd)\n"$here/../../shared/x" y\n'),
            "script relative to the root": ("tools/c.sh", "cp ../shared/asn1/h225.asn x\n"),
            "python join": ("tools/g/gen.py", 'import os\nroot = os.path.normpath(os.path.join('
                                              'os.path.dirname(os.path.abspath(__file__)), "..", ".."))\n'
                                              'd = os.path.join(root, "..", "shared", "asn1")\n'),
            "absolute beside the repository": ("tests/CMakeLists.txt", 'set(P "<parent>/shared/peers")\n'),
            "absolute in a script": ("tools/d.py", 'PEERS = "<parent>/shared/peers"\n'),
        }
        for name, (path, text) in cases.items():
            with self.subTest(name):
                result = run_check({path: text})
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(path + ":", result.stdout)
                self.assertEqual(len(result.stdout.splitlines()), 2, result.stdout)  # the finding and the summary

    def test_repository_itself_passes(self):
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
        result = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
