#!/usr/bin/env python3
"""The folder-order check, run on small trees planted in a temporary folder."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check_layering.py")
TOP = "set(TYXORA_FOLDERS platform kernel common network sip app)\n"


def run_check(files):
    """Plants files ({path: text}) in a fresh tree and runs the check on it."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)


class CheckLayeringTest(unittest.TestCase):
    def test_allowed_uses_pass(self):
        cases = {
            "same folder": {"network/A.cpp": '#include "network/A.h"\n#include "B.h"\n'},
            "earlier folders": {"sip/A.cpp": '#include "kernel/OSBuf.h"\n#include <common/UString.h>\n'},
            "system headers": {"kernel/A.cpp": "#include <sys/socket.h>\n#include <string>\n"},
            "tests bench tools": {"tests/kernel/T.cpp": '#include "app/InitSystem.h"\n',
                                  "bench/network/B.cpp": '#include "app/InitSystem.h"\n',
                                  "tools/x/G.cpp": '#include "sip/SIP.h"\n'},
            "earlier link": {"sip/CMakeLists.txt": "tyxora_library(sip\n  LINKS\n    tyx_common tyx_kernel\n)\n"},
            "later link in a comment": {"kernel/CMakeLists.txt": "# used by tyx_sip\ntyxora_library(kernel)\n"},
        }
        for name, files in cases.items():
            with self.subTest(name):
                files = dict(files, **{"CMakeLists.txt": TOP})
                result = run_check(files)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_planted_upward_uses_fail(self):
        cases = {
            "quoted include": ("kernel/OSBuf.cpp", '#include "kernel/OSBuf.h"\n#include "sip/SIP.h"\n',
                               "kernel/OSBuf.cpp:2: kernel/ includes sip/SIP.h"),
            "angle include in a header": ("common/Sub/X.h", "#pragma once\n#include <network/Socket.h>\n",
                                          "common/Sub/X.h:2: common/ includes network/Socket.h"),
            "spaced directive": ("network/S.cpp", '  #  include "app/InitSystem.h"\n',
                                 "network/S.cpp:1: network/ includes app/InitSystem.h"),
            "link": ("kernel/CMakeLists.txt", "tyxora_library(kernel\n  LINKS\n    tyx_network\n)\n",
                     "kernel/CMakeLists.txt:3: kernel/ links tyx_network"),
        }
        for name, (path, text, expected) in cases.items():
            with self.subTest(name):
                result = run_check({"CMakeLists.txt": TOP, path: text, "kernel/Fine.cpp": '#include "platform/P.h"\n'})
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(expected, result.stdout)
                self.assertEqual(len(result.stdout.splitlines()), 2, result.stdout)  # that line and the summary

    def test_missing_order_is_an_error(self):
        result = run_check({"CMakeLists.txt": "project(x)\n", "kernel/A.cpp": '#include "sip/SIP.h"\n'})
        self.assertEqual(result.returncode, 2)
        self.assertIn("TYXORA_FOLDERS", result.stderr)


if __name__ == "__main__":
    unittest.main()
