#!/usr/bin/env python3
"""The layer check on a small tree of its own: each kind of forbidden include is reported."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-includes.py")

CMAKE = """vxm_feature(core LINKS base platform)
vxm_feature(hosttools LINKS vxm_core)
vxm_feature(box LINKS vxm_core vxm_hosttools)
"""


class LayerCheck(unittest.TestCase):
    def tree(self, files):
        root = tempfile.mkdtemp(prefix="vxm-layers-")
        self.addCleanup(subprocess.call, ["rm", "-rf", root])
        files = dict(files)
        files["tools/vxm/CMakeLists.txt"] = CMAKE
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        subprocess.check_call(["git", "init", "-q", root])
        subprocess.check_call(["git", "-C", root, "add", "-A"])
        return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)

    def test_allowed_edges_pass(self):
        r = self.tree({
            "tools/vxm/cli/core/include/core/client.h": '#include "base/error.h"\n',
            "tools/vxm/cli/hosttools/run.cpp": '#include "core/client.h"\n#include "run.h"\n',
            "tools/vxm/cli/hosttools/run.h": "",
            "tools/vxm/cli/box/chat.cpp": '#include "hosttools/hosttools.h"\n#include <string>\n',
            "base/include/base/error.h": "#include <string>\n",
            "base/src/crypto.cpp": "#include <sodium.h>\n",
            "fuzz/run_fuzz.cpp": '#include "run.h"\n#include "box/box.h"\n',
        })
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_forbidden_includes_are_named(self):
        cases = [
            ("tools/vxm/cli/hosttools/run.cpp", '#include "box/box.h"\n',
             'vxm_hosttools may not include "box/box.h"'),
            ("base/src/text.cpp", '#include "core/client.h"\n', 'base may not include "core/client.h"'),
            ("tools/vxm/cli/core/a.cpp", "#include <unistd.h>\n", "<unistd.h> belongs to platform/"),
            ("tools/vxm/cli/core/b.cpp", "#include <sodium.h>\n", "<sodium.h> belongs to base/"),
            ("tools/vxm/cli/core/c.cpp", '#include "../box/chat.h"\n', "climbs out of its folder"),
            ("tools/vxm/cli/core/d.cpp", '#include "chat.h"\n', '"chat.h" is not a header of this folder'),
            ("tools/vxm/cli/newthing/e.cpp", "", "in no layer"),
            ("fuzz/f_fuzz.cpp", '#include "nosuch.h"\n', '"nosuch.h" is not a header of this folder'),
        ]
        for path, text, said in cases:
            with self.subTest(path=path):
                r = self.tree({path: text})
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(f"{path}:", r.stdout)
                self.assertIn(said, r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
