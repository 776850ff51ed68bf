#!/usr/bin/env python3
"""The folder-order check, run on small trees planted in a temporary folder."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check_layering.py")
TOP = "set(TYXORA_FOLDERS platform kernel common network sip/sipdata sip/sipcall app/call app/partner app)\n"


def run_check(files):
    """Plants files ({path: text}) in a fresh tree and runs the check on it."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)


def library(name, links):
    return "tyxora_library(%s\n  SOURCES\n    A.cpp\n  LINKS\n    %s\n)\n" % (name, links)


class CheckLayeringTest(unittest.TestCase):
    def test_allowed_uses_pass(self):
        cases = {
            "same folder": {"network/A.cpp": '#include "network/A.h"\n#include "B.h"\n'},
            "earlier folders": {"sip/sipdata/A.cpp": '#include "kernel/OSBuf.h"\n#include <common/UString.h>\n'},
            "earlier subfolder": {"sip/sipcall/S.cpp": '#include "sip/sipdata/M.h"\n',
                                  "app/partner/P.cpp": '#include "app/call/CallRecord.h"\n'},
            "top of a folder after its subfolders": {"app/main.cpp": '#include "app/call/CallRecord.h"\n',
                                                     "app/CMakeLists.txt": library("app", "tyx_app_partner")},
            "subfolder outside the order is its folder's": {"common/tables/T.cpp": '#include "common/A.h"\n'},
            "system headers": {"kernel/A.cpp": "#include <sys/socket.h>\n#include <string>\n"},
            "tests bench tools": {"tests/kernel/T.cpp": '#include "app/InitSystem.h"\n',
                                  "bench/network/B.cpp": '#include "../app/InitSystem.h"\n',
                                  "tools/x/G.cpp": "#include SOME_HEADER\n"},
            "earlier link": {"sip/sipdata/CMakeLists.txt": library("sip_sipdata", "tyx_common tyx_kernel")},
            "later link in a comment": {"kernel/CMakeLists.txt": "# used by tyx_sip_sipdata\n#[[ and tyx_app ]]\n"
                                                                 "tyxora_library(kernel)\n"},
            "variables of earlier targets": {
                "CMakeLists.txt": TOP + "set(TYXORA_BASE tyx_kernel)\n",
                "app/call/CMakeLists.txt": "set(DEPS tyx_common)\nlist(APPEND DEPS tyx_sip_sipcall)\n"
                                           + library("app_call", "${DEPS} ${TYXORA_BASE} ${CMAKE_DL_LIBS}")},
            "a variable outside a link list": {
                "app/call/CMakeLists.txt": library("app_call", "tyx_kernel")
                + 'target_compile_definitions(tyx_app_call PRIVATE V="${PROJECT_VERSION}")\n'},
        }
        for name, files in cases.items():
            with self.subTest(name):
                files = dict({"CMakeLists.txt": TOP}, **files)
                result = run_check(files)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_planted_upward_uses_fail(self):
        cases = {
            "quoted include": ("kernel/OSBuf.cpp", '#include "kernel/OSBuf.h"\n#include "sip/sipcall/SIP.h"\n',
                               "kernel/OSBuf.cpp:2: kernel/ includes sip/sipcall/SIP.h of the later folder "
                               "sip/sipcall/"),
            "angle include in a header": ("common/Sub/X.h", "#pragma once\n#include <network/Socket.h>\n",
                                          "common/Sub/X.h:2: common/ includes network/Socket.h"),
            "spaced directive": ("network/S.cpp", '  #  include "app/InitSystem.h"\n',
                                 "network/S.cpp:1: network/ includes app/InitSystem.h"),
            "include across subfolders": ("sip/sipdata/M.cpp", '#include "sip/sipcall/SIP.h"\n',
                                          "sip/sipdata/M.cpp:1: sip/sipdata/ includes sip/sipcall/SIP.h of the "
                                          "later folder sip/sipcall/"),
            "subfolder includes the top of its folder": ("app/call/R.cpp", '#include "app/InitSystem.h"\n',
                                                         "app/call/R.cpp:1: app/call/ includes app/InitSystem.h "
                                                         "of the later folder app/"),
            "include normalised": ("app/call/R.cpp", '#include "app//partner/P.h"\n',
                                   "app/call/ includes app/partner/P.h of the later folder app/partner/"),
            "include with ..": ("sip/sipdata/M.cpp", '#include "../sipcall/SIP.h"\n',
                                "sip/sipdata/M.cpp:1: sip/sipdata/ includes ../sipcall/SIP.h: a path with '..'"),
            "include with ./": ("app/call/R.cpp", '#include "./R.h"\n',
                                "app/call/R.cpp:1: app/call/ includes ./R.h: a path with"),
            "macro include": ("sip/sipdata/M.cpp", "#include SIP_STACK_HEADER\n",
                              "sip/sipdata/M.cpp:1: sip/sipdata/ includes through a macro or an unreadable name "
                              "(SIP_STACK_HEADER)"),
            "source in no folder": ("sip/Loose.cpp", '#include "sip/sipdata/M.h"\n',
                                    "sip/Loose.cpp: lies in no folder of the order"),
            "link": ("kernel/CMakeLists.txt", library("kernel", "tyx_network"),
                     "kernel/CMakeLists.txt:5: kernel/ links tyx_network"),
            "link across subfolders": ("app/call/CMakeLists.txt", library("app_call", "tyx_kernel tyx_app_partner"),
                                       "app/call/CMakeLists.txt:5: app/call/ links tyx_app_partner of the later "
                                       "folder app/partner/"),
            "target_link_libraries": ("sip/sipdata/CMakeLists.txt",
                                      "target_link_libraries(tyx_sip_sipdata PRIVATE\n  tyx_kernel\n  tyx_app)\n",
                                      "sip/sipdata/CMakeLists.txt:3: sip/sipdata/ links tyx_app of the later "
                                      "folder app/"),
            "unresolvable variable in a link list": ("app/call/CMakeLists.txt",
                                                     library("app_call", "tyx_kernel ${EXTRA_LIBS}"),
                                                     "app/call/CMakeLists.txt:5: app/call/ links through "
                                                     "${EXTRA_LIBS}, which the check cannot resolve"),
            "variable expanded to a later target": ("app/call/CMakeLists.txt",
                                                    "if(X)\n  set(DEPS tyx_app_partner)\nelse()\n"
                                                    "  set(DEPS tyx_kernel)\nendif()\n"
                                                    + library("app_call", "${DEPS}"),
                                                    "app/call/CMakeLists.txt:10: app/call/ links tyx_app_partner "
                                                    "of the later folder app/partner/"),
        }
        for name, (path, text, expected) in cases.items():
            with self.subTest(name):
                result = run_check({"CMakeLists.txt": TOP, path: text, "kernel/Fine.cpp": '#include "platform/P.h"\n'})
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(expected, result.stdout)
                self.assertEqual(len(result.stdout.splitlines()), 2, result.stdout)  # that line and the summary

    def test_quoted_include_is_read_beside_the_file_first(self):
        # A folder's top may stand before its subfolders; "tls/T.h" from
        # network/ is then network/tls/T.h, as the compiler reads it.
        files = {"CMakeLists.txt": "set(TYXORA_FOLDERS kernel network network/tls)\n",
                 "network/S.cpp": '#include "tls/T.h"\n', "network/tls/T.h": "#pragma once\n"}
        result = run_check(files)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("network/S.cpp:1: network/ includes network/tls/T.h of the later folder network/tls/",
                      result.stdout)

    def test_missing_order_is_an_error(self):
        result = run_check({"CMakeLists.txt": "project(x)\n", "kernel/A.cpp": '#include "sip/SIP.h"\n'})
        self.assertEqual(result.returncode, 2)
        self.assertIn("TYXORA_FOLDERS", result.stderr)


if __name__ == "__main__":
    unittest.main()
