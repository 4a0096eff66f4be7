#!/usr/bin/env python3
"""The include check catches what it is there to catch.

Builds a small source tree in a temporary directory, one that passes, then
plants one crossing include at a time and expects check_layers.py to fail
naming the file. Usage: test_check_layers.py <check_layers.py>
"""
import pathlib
import subprocess
import sys
import tempfile

CHECKER = pathlib.Path(sys.argv[1])

CLEAN = {
    "engine/platform/Env.h": "#pragma once\n#include <cstdint>\n",
    "engine/base/SysUtil.h": '#include "platform/Env.h"\n',
    "engine/core/Type.h": '#include "base/SysUtil.h"\n',
    "engine/comm/WireFrame.h": "#pragma once\n#include <cstdint>\n",
    "engine/comm/WireFrame.cpp": '#include "comm/WireFrame.h"\n',
    "engine/comm/WireMsg.h": "#pragma once\n",
    "engine/comm/WireMsg.cpp": '#include "comm/WireMsg.h"\n',
    "engine/comm/WireValue.h": '#include "comm/WireMsg.h"\n',
    "engine/comm/WireValue.cpp": '#include "comm/WireValue.h"\n',
    "engine/comm/AppMsg.h": '#include "comm/WireMsg.h"\n#include "core/Type.h"\n',
    "engine/control/Add.h": '#include "core/Type.h"\n',
    "engine/io/Point.h": '#include "control/Add.h"\n',
    "engine/xelo/Device.h": '#include "io/Point.h"\n',
    "engine/process/Main.cpp": '#include "comm/AppMsg.h"\n#include "xelo/Device.h"\n',
    "tools/host/Client.cpp": '#include "Client.h"\n#include "comm/WireFrame.h"\n#include "comm/WireValue.h"\n',
    "tools/host/Client.h": "#include <vector>\n",
    "tools/host/CMakeLists.txt": "add_library(host Client.cpp)\ntarget_link_libraries(host PUBLIC vynwire)\n",
}

# (file, text planted into it, what the check must report)
PLANTED = [
    ("tools/host/Client.cpp", '#include "core/Type.h"\n', "host tools"),
    ("tools/host/Client.h", '  #  include "comm/AppMsg.h"\n', "host tools"),
    ("engine/comm/WireMsg.h", '#include "core/Type.h"\n', "the wire format"),
    ("engine/comm/WireFrame.cpp", '#include "base/SysUtil.h"\n', "the wire format"),
    ("engine/core/Type.h", '#include "comm/AppMsg.h"\n', "core may use only"),
    ("engine/control/Add.h", '#include "comm/WireMsg.h"\n', "control may use only"),
    ("engine/base/SysUtil.h", '#include "process/Main.h"\n', "base may use only"),
    ("tools/host/CMakeLists.txt", "target_link_libraries(tool PRIVATE host\n  vyncore)\n", "links vyncore"),
]


def write_tree(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def check(root):
    r = subprocess.run([sys.executable, str(CHECKER), str(root)], capture_output=True, text=True)
    return r.returncode, r.stdout


def main():
    faults = []
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        write_tree(root, CLEAN)
        code, out = check(root)
        if code != 0:
            faults.append(f"the clean tree fails: {out.strip()}")
        for rel, text, expected in PLANTED:
            files = dict(CLEAN)
            files[rel] = files[rel] + text
            write_tree(root, files)
            code, out = check(root)
            if code != 1 or rel not in out or expected not in out:
                faults.append(f"{rel} with {text.strip()!r}: exit {code}, output {out.strip()!r}")
            write_tree(root, CLEAN)
        # A wire format file that is gone cannot vouch for anything.
        (root / "engine/comm/WireValue.cpp").unlink()
        code, out = check(root)
        if code != 1 or "missing" not in out:
            faults.append(f"a missing wire format file passes: exit {code}")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
