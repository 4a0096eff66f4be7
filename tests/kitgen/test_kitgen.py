#!/usr/bin/env python3
"""The generator accepts the real kit definitions and refuses bad ones with
a message naming the file and the line of the fault."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KITGEN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tools/kitgen/kitgen.py")
KIT_FILES = sorted(glob.glob(os.path.join(ROOT, "engine/*/kits/*.kit")))

# (name, lines appended to core.sys.kit, index of the faulty appended line,
#  words the message must hold)
APPENDED = [
    ("duplicate type id",
     ["type id=18 name=Dup base=Component class=core::Dup header=core/Dup.h"], 0,
     "duplicate type id 18"),
    ("duplicate type name",
     ["type id=19 name=Folder base=Component class=core::Folder2 header=core/F.h"], 0,
     "duplicate type name 'Folder'"),
    ("type id not its index",
     ["type id=21 name=Gap base=Component class=core::Gap header=core/Gap.h"], 0,
     "is not its index 19"),
    ("duplicate slot name",
     ["type id=19 name=T base=Component class=core::T header=core/T.h",
      "  slot id=2 name=a type=int",
      "  slot id=3 name=a type=int"], 2,
     "duplicate slot name 'a'"),
    ("slot name of the base again",
     ["type id=19 name=T base=Component class=core::T header=core/T.h",
      "  slot id=2 name=meta type=int"], 1,
     "duplicate slot name 'meta'"),
    ("duplicate slot id",
     ["type id=19 name=T base=Component class=core::T header=core/T.h",
      "  slot id=2 name=a type=int",
      "  slot id=2 name=b type=int"], 2,
     "duplicate slot id 2"),
    ("slot id not its index",
     ["type id=19 name=T base=Component class=core::T header=core/T.h",
      "  slot id=2 name=a type=int",
      "  slot id=4 name=b type=int"], 2,
     "its index in the slot table of T is 3"),
    ("base slots not a prefix",
     ["type id=19 name=T base=Component class=core::T header=core/T.h",
      "  slot id=1 name=a type=int"], 1,
     "must stay a prefix"),
    ("unknown base",
     ["type id=19 name=T base=Nothing class=core::T header=core/T.h"], 0,
     "base 'Nothing' of 'T' is not a defined type"),
    ("byte default out of range",
     ["type id=19 name=T base=Component class=core::T header=core/T.h",
      "  slot id=2 name=a type=byte default=256"], 1,
     "default '256' does not fit slot 'a' of type byte"),
    ("short default negative",
     ["type id=19 name=T base=Component class=core::T header=core/T.h",
      "  slot id=2 name=a type=short default=-1"], 1,
     "does not fit slot 'a' of type short"),
    ("int default not a number",
     ["type id=19 name=T base=Component class=core::T header=core/T.h",
      "  slot id=2 name=a type=int default=abc"], 1,
     "not an integer"),
    ("bool default not a bool",
     ["type id=19 name=T base=Component class=core::T header=core/T.h",
      "  slot id=2 name=a type=bool default=1"], 1,
     "expected true or false"),
    ("float default too large",
     ["type id=19 name=T base=Component class=core::T header=core/T.h",
      "  slot id=2 name=a type=float default=1e40"], 1,
     "outside the range of a float"),
    ("string default longer than its length",
     ["type id=19 name=T base=Component class=core::T header=core/T.h",
      "  slot id=2 name=a type=Buf len=4 flags=string default=abcd"], 1,
     "does not fit a string of length 4"),
    ("status slot with a default",
     ["type id=19 name=T base=Component class=core::T header=core/T.h",
      "  slot id=2 name=a type=status_double default=1"], 1,
     "take no default"),
    ("default outside the clamp",
     ["type id=19 name=T base=Component class=core::T header=core/T.h",
      "  slot id=2 name=a type=int default=7 clamp=0..5"], 1,
     "outside clamp"),
    ("derived facet written by hand",
     ["type id=19 name=T base=Component class=core::T header=core/T.h",
      "  slot id=2 name=a type=int flags=config @config"], 1,
     "follows from the slot flags"),
    ("unknown facet",
     ["type id=19 name=T base=Component class=core::T header=core/T.h",
      "  slot id=2 name=a type=int @colour=red"], 1,
     "unknown slot facet 'colour'"),
    ("unknown value type",
     ["type id=19 name=T base=Component class=core::T header=core/T.h",
      "  slot id=2 name=a type=integer"], 1,
     "unknown value type 'integer'"),
]


def run(kit_dir, out_dir):
    files = sorted(glob.glob(os.path.join(kit_dir, "*.kit")))
    return subprocess.run([sys.executable, KITGEN, "--out", out_dir] + files,
                          capture_output=True, text=True)


def copy_kits(tmp):
    kit_dir = os.path.join(tmp, "kits")
    os.makedirs(kit_dir)
    for f in KIT_FILES:
        shutil.copy(f, kit_dir)
    return kit_dir


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        kit_dir = copy_kits(tmp)
        r = run(kit_dir, os.path.join(tmp, "out"))
        if r.returncode != 0:
            failures.append(f"real definitions refused: {r.stderr.strip()}")
        elif not os.path.exists(os.path.join(tmp, "out", "core.sys", "App_slots_auto.cpp")):
            failures.append("real definitions produced no App slot module")
        sys_kit = os.path.join(kit_dir, "core.sys.kit")
        with open(sys_kit, encoding="utf-8") as f:
            original = f.read()
        base_lines = original.count("\n")
        for name, lines, bad, words in APPENDED:
            with open(sys_kit, "w", encoding="utf-8") as f:
                f.write(original + "\n".join(lines) + "\n")
            r = run(kit_dir, os.path.join(tmp, "out-" + name.replace(" ", "_")))
            where = f"core.sys.kit:{base_lines + bad + 1}:"
            if r.returncode == 0:
                failures.append(f"{name}: accepted")
            elif where not in r.stderr or words not in r.stderr:
                failures.append(f"{name}: expected '{where}' and '{words}', got: {r.stderr.strip()}")
        with open(sys_kit, "w", encoding="utf-8") as f:
            f.write(original)

        # Faults across files: a kit defined twice, a kit index missing.
        dup = os.path.join(kit_dir, "zz.kit")
        with open(dup, "w", encoding="utf-8") as f:
            f.write("# again\nkit index=3 name=core.sys checksum=1 display=\"X\" class=core::X\n")
        r = run(kit_dir, os.path.join(tmp, "out-dup"))
        if r.returncode == 0 or "zz.kit:2:" not in r.stderr or "kit 'core.sys' is already defined" not in r.stderr:
            failures.append(f"duplicate kit: got: {r.stderr.strip()}")
        os.remove(dup)
        os.remove(os.path.join(kit_dir, "control.math.kit"))
        r = run(kit_dir, os.path.join(tmp, "out-missing"))
        if r.returncode == 0 or "missing [6]" not in r.stderr:
            failures.append(f"missing kit index: got: {r.stderr.strip()}")

    for f in failures:
        print("FAIL:", f)
    print(f"{len(APPENDED) + 3 - len(failures)} of {len(APPENDED) + 3} cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
