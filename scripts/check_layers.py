#!/usr/bin/env python3
"""Fails when an #include crosses the layers of the source tree.

Each folder of engine/ may include only the folders listed for it below
(its own among them). A generated header ("control.math/Add_slots_auto.h")
belongs to the folder whose kits/ holds that kit's definition; "Kits_auto.h"
belongs to core. Host tools may include only the wire format, and the wire
format's own files include nothing else of the engine.

Usage: check_layers.py [root]   (root defaults to the repository root)
Prints one line per violation and exits 1 when there is any.
"""
import pathlib
import re
import sys

ENGINE_RULES = {
    "platform": {"platform"},
    "base": {"platform", "base"},
    "core": {"platform", "base", "core"},
    "comm": {"platform", "base", "core", "comm"},
    "control": {"platform", "base", "core", "control"},
    "io": {"platform", "base", "core", "control", "io"},
    "xelo": {"platform", "base", "core", "control", "io", "xelo"},
    # The program wires the system together and may use every layer.
    "process": {"platform", "base", "core", "comm", "control", "io", "xelo", "process"},
}

# Host tools speak the protocol: framing, message layouts and value
# encodings, nothing of the engine's model. Paths are relative to engine/;
# each has a .cpp beside it, which the host tools link (vynwire).
WIRE_FORMAT = {"comm/WireFrame.h", "comm/WireMsg.h", "comm/WireValue.h"}
HOST_TOOL_DIRS = ["tools/host", "tools/web", "tools/bridge", "tools/bacnet"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
# The libraries a host tool's CMakeLists.txt links; of the engine's own,
# only the wire format's (vynwire) is allowed.
LINK = re.compile(r"target_link_libraries\s*\(([^)]*)\)", re.MULTILINE)
ENGINE_LIBRARIES = {"vyncore"}


def kit_owners(engine):
    owners = {}
    for kit in engine.glob("*/kits/*.kit"):
        owners[kit.stem] = kit.parent.parent.name
    return owners


def owner_of(include, owners):
    if include == "Kits_auto.h" or include == "CatalogData_auto.h":
        return "core"
    first = include.split("/", 1)[0]
    if "/" not in include:
        return None
    if first in owners:
        return owners[first]
    return first


def sources(folder):
    for path in sorted(folder.rglob("*")):
        if path.suffix in (".h", ".cpp") and path.is_file():
            yield path


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    engine = root / "engine"
    owners = kit_owners(engine)
    faults = []
    for folder in sorted(p for p in engine.iterdir() if p.is_dir()):
        allowed = ENGINE_RULES.get(folder.name)
        if allowed is None:
            faults.append(f"{folder.relative_to(root)}: folder has no layer rule")
            continue
        for path in sources(folder):
            for inc in INCLUDE.findall(path.read_text(errors="replace")):
                owner = owner_of(inc, owners)
                if owner is None:
                    continue  # a header beside it or a system header
                if owner not in allowed:
                    faults.append(f"{path.relative_to(root)}: includes \"{inc}\" ({owner}), "
                                  f"but {folder.name} may use only {', '.join(sorted(allowed))}")
    for header in sorted(WIRE_FORMAT):
        for path in (engine / header, (engine / header).with_suffix(".cpp")):
            if not path.is_file():
                faults.append(f"{path.relative_to(root)}: a file of the wire format is missing")
                continue
            for inc in INCLUDE.findall(path.read_text(errors="replace")):
                if inc not in WIRE_FORMAT:
                    faults.append(f"{path.relative_to(root)}: includes \"{inc}\", but the wire format "
                                  f"may use only itself ({', '.join(sorted(WIRE_FORMAT))})")
    for tool in HOST_TOOL_DIRS:
        cmake = root / tool / "CMakeLists.txt"
        if cmake.is_file():
            for args in LINK.findall(cmake.read_text(errors="replace")):
                for lib in sorted(ENGINE_LIBRARIES & set(args.split())):
                    faults.append(f"{cmake.relative_to(root)}: links {lib}, but host tools "
                                  f"may link only the wire format (vynwire)")
        for path in sources(root / tool):
            for inc in INCLUDE.findall(path.read_text(errors="replace")):
                if "/" in inc and inc not in WIRE_FORMAT:
                    faults.append(f"{path.relative_to(root)}: includes \"{inc}\", but host tools "
                                  f"may use only the wire format ({', '.join(sorted(WIRE_FORMAT))})")
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layers: {len(faults)} include(s) cross the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
