#!/usr/bin/env python3
"""The generator accepts the real kit definitions and refuses bad ones with
a message naming the file and the line of the fault; the catalog it writes
carries every kind of slot, default and facet as the host reads them."""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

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
    ("reserved id taken again",
     ["reserve id=19 name=Later",
      "type id=19 name=T base=Component class=core::T header=core/T.h"], 1,
     "duplicate type id 19"),
    ("type after a reserved id out of place",
     ["reserve id=19 name=Later",
      "type id=21 name=T base=Component class=core::T header=core/T.h"], 1,
     "is not its index 20"),
    ("slot under a reserved id",
     ["reserve id=19 name=Later",
      "  slot id=2 name=a type=int"], 1,
     "a slot must follow its type"),
    ("facets of a slot the type does not inherit",
     ["type id=19 name=T base=Component class=core::T header=core/T.h",
      "  facets name=nope @summary"], 1,
     "inherits no slot of that name"),
    ("facets with a derived facet",
     ["type id=19 name=T base=Component class=core::T header=core/T.h",
      "  facets name=meta @config"], 1,
     "follows from the slot flags"),
    ("redefine of a slot the type does not inherit",
     ["type id=19 name=T base=Component class=core::T header=core/T.h",
      "  redefine name=nope default=1"], 1,
     "inherits no slot of that name"),
    ("redefine with a default outside the inherited clamp",
     ["type id=19 name=B base=Component class=core::B header=core/B.h",
      "  slot id=2 name=n type=int default=2 clamp=1..5",
      "type id=20 name=T base=B class=core::T header=core/T.h",
      "  redefine name=n default=9"], 3,
     "lies outside clamp 1..5"),
    ("redefine of an action",
     ["type id=19 name=B base=Component class=core::B header=core/B.h",
      "  action id=2 name=go",
      "type id=20 name=T base=B class=core::T header=core/T.h",
      "  redefine name=go"], 3,
     "an action cannot be redefined"),
    ("empty description",
     ["type id=19 name=T base=Component class=core::T header=core/T.h doc=''"], 0,
     "doc is empty"),
    ("description too long",
     ["type id=19 name=T base=Component class=core::T header=core/T.h",
      "  slot id=2 name=a type=int doc='" + "x" * 301 + "'"], 1,
     "longer than 300"),
    ("description of a slot the type does not inherit",
     ["type id=19 name=T base=Component class=core::T header=core/T.h",
      "  facets name=nope doc='What it is.'"], 1,
     "inherits no slot of that name"),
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
    ("singleton written as a facet",
     ["type id=19 name=T base=Component class=core::T header=core/T.h @singleton"], 0,
     "write the bare word 'singleton'"),
    ("output written on an action",
     ["type id=19 name=T base=Component class=core::T header=core/T.h",
      "  action id=2 name=go @output"], 1,
     "do not write 'output' on an action"),
]

# Two types appended to core.sys.kit: an abstract base, which the catalog
# leaves out, and a type using every slot kind, default form and facet.
CATALOG_FIXTURE = [
    "type id=19 name=Shape base=Component class=core::Shape header=core/Shape.h abstract",
    "  slot id=2 name=level type=float flags=config default=0.1 doc='Level of a shape.' @unit=celsius @precision=3"
    " @min=-40.5 @max=60",
    "type id=20 name=Square base=Shape class=core::Square header=core/Square.h"
    " singleton doc=\"A square, 'quoted' | piped.\" @command=vyn:Cmd @agent=vyn:Agent @preferredView=vyn:View",
    # A description alone keeps the inherited facets.
    "  facets name=level doc='Level of the square.'",
    "  slot id=3 name=mode type=int flags=operator,input,config default=-2 doc='How it runs.' @enumList={off=0,on=1}"
    " @defaultOnClone @override",
    "  slot id=4 name=in type=status_double flags=input @summary @hidden",
    "  slot id=5 name=label type=Buf len=8 flags=config,string default='a\"b' @noProxy",
    "  slot id=6 name=raw type=Buf len=4 default=hex:0aff",
    "  slot id=7 name=run type=bool flags=config default=true @trueText=run @falseText=stop",
    "  slot id=8 name=big type=long default=-9223372036854775808 @readonly @output",
    "  slot id=9 name=tiny type=double default=0.00001 @halvostType=vyn:Tiny",
    "  slot id=10 name=pulse type=int @fieldEditor=vyn:VynRelTimeFE @showMilliseconds @hidden=false",
    "  action id=11 name=set type=float @defaultParam=level @confirmRequired",
    "  action id=12 name=clear",
]

META = {"name": "meta", "slotType": "int", "facets": {"config": True}, "default": 1}
EXE_PARAM = {"name": "exeParam", "slotType": "byte",
             "facets": {"config": True, "halvostType": "vyn:ExeParam"}, "default": 0}
SQUARE = {
    "type": {"name": "Square"},
    "facets": {"singleton": True, "command": "vyn:Cmd", "agent": "vyn:Agent", "preferredView": "vyn:View"},
    "slots": [
        META, EXE_PARAM,
        {"name": "level", "slotType": "float",
         "facets": {"config": True, "unit": "celsius", "min": -40.5, "max": 60, "precision": 3}, "default": 0.1},
        {"name": "mode", "slotType": "int",
         "facets": {"config": True, "input": True, "operator": True, "enumList": "{off=0,on=1}", "override": True,
                    "defaultOnClone": True}, "default": -2},
        {"name": "in", "slotType": "statusDouble", "facets": {"input": True, "summary": True, "hidden": True}},
        {"name": "label", "slotType": "string", "facets": {"config": True, "noProxy": True},
         "default": 'a"b', "length": 8},
        {"name": "raw", "slotType": "buf", "facets": {}, "default": "0AFF", "length": 4},
        {"name": "run", "slotType": "bool", "facets": {"config": True, "trueText": "run", "falseText": "stop"},
         "default": True},
        {"name": "big", "slotType": "long", "facets": {"output": True, "readonly": True},
         "default": -9223372036854775808},
        {"name": "tiny", "slotType": "double", "facets": {"halvostType": "vyn:Tiny"}, "default": 0.00001},
        {"name": "pulse", "slotType": "int",
         "facets": {"hidden": False, "fieldEditor": "vyn:VynRelTimeFE", "showMilliseconds": True}},
        {"name": "set", "slotType": "float",
         "facets": {"action": True, "output": True, "confirmRequired": True, "defaultParam": "level"}},
        {"name": "clear", "slotType": "void", "facets": {"action": True, "output": True}},
    ],
}


def ordered(value):
    """`value` with every object as its list of (key, value) pairs, so that
    comparing two values also compares the order of the keys."""
    if isinstance(value, dict):
        return [(k, ordered(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [ordered(v) for v in value]
    return value


def catalog_faults(out_dir):
    """What is wrong with the catalog generated from the fixture."""
    faults = []
    with open(os.path.join(out_dir, "catalog.json"), encoding="utf-8") as f:
        text = f.read()
    with open(os.path.join(out_dir, "CatalogData_auto.cpp"), encoding="utf-8") as f:
        data = bytes(int(h, 16) for h in re.findall(r"0x([0-9A-F]{2}),", f.read()))
    if zlib.decompress(data).decode("utf-8") != text:
        faults.append("the compressed bytes do not inflate to catalog.json")
    if '"default" : 1e-05' not in text:
        faults.append("the double 0.00001 is not written as 1e-05")
    kit = [k for k in json.loads(text)["kits"] if k["kitName"] == "core.sys"][0]
    names = [t["type"]["name"] for t in kit["types"]]
    if names != ["App", "Folder", "ModService", "PlatformService", "Square"]:
        faults.append(f"core.sys lists {names}")
    for t in kit["types"]:
        if t["type"]["name"] != "Square":
            continue
        got, want = ordered(t), ordered(SQUARE)
        if got != want:
            for g, w in zip(t["slots"], SQUARE["slots"]):
                if ordered(g) != ordered(w):
                    faults.append(f"slot {w['name']}: got {g}, expected {w}")
            if got[:-1] != want[:-1] or len(t["slots"]) != len(SQUARE["slots"]):
                faults.append(f"type Square: got {t}")
    for module, singleton in (("Square", True), ("Folder", False)):
        with open(os.path.join(out_dir, "core.sys", module + "_slots_auto.cpp"), encoding="utf-8") as f:
            if ("TRAIT_SINGLETON" in f.read()) != singleton:
                faults.append(f"{module}: the singleton trait is {'missing' if singleton else 'set'}")
    return faults


def run(kit_dir, out_dir, *options):
    files = sorted(glob.glob(os.path.join(kit_dir, "*.kit")))
    return subprocess.run([sys.executable, KITGEN, "--out", out_dir, *options] + files,
                          capture_output=True, text=True)


def description_faults(out_dir, reference_dir):
    """What is wrong with the descriptions generated from the fixture: the
    host's table holds each described type and slot with what its type
    says of it (an inherited slot's own description where it has one),
    sorted, and nothing undescribed; the reference page shows them; the
    catalog carries none of them."""
    faults = []
    with open(os.path.join(out_dir, "host", "KitDocs_auto.cpp"), encoding="utf-8") as f:
        table = f.read()
    rows = re.findall(r'\{"([^"]*)", "([^"]*)",\s*"((?:[^"\\]|\\.)*)"\}', table)
    square = [(t, s, d) for t, s, d in rows if t == "core.sys::Square" and s not in ("meta", "exeParam")]
    if not any(t == "core.sys::Square" and s == "meta" and d for t, s, d in rows):
        faults.append("Square does not inherit the description of meta from Component")
    want = [("core.sys::Square", "", "A square, 'quoted' | piped."),
            ("core.sys::Square", "level", "Level of the square."),
            ("core.sys::Square", "mode", "How it runs.")]
    if square != want:
        faults.append(f"descriptions of Square: got {square}, expected {want}")
    if any(t == "core.sys::Shape" for t, _, _ in rows):
        faults.append("the abstract Shape has descriptions in the host's table")
    if rows != sorted(rows):
        faults.append("the host's table is not sorted by type and slot")
    with open(os.path.join(out_dir, "catalog.json"), encoding="utf-8") as f:
        if "Level of" in f.read():
            faults.append("a description reached the catalog")
    try:
        with open(os.path.join(reference_dir, "core.sys.md"), encoding="utf-8") as f:
            page = f.read()
        with open(os.path.join(reference_dir, "index.md"), encoding="utf-8") as f:
            index = f.read()
    except OSError as e:
        return faults + [f"no reference page: {e}"]
    for text in ("## Square\n\nA square, 'quoted' | piped.\n",
                 "| 2 | `level` | float | config, unit=celsius, min=-40.5, max=60, precision=3 | 0.1 | Level of the square. |",
                 "| 4 | `in` | statusDouble | input, summary, hidden |  | (no description yet) |"):
        if text not in page:
            faults.append(f"core.sys.md lacks {text!r}")
    if "## Shape" in page:
        faults.append("core.sys.md shows the abstract Shape")
    if "| [core.sys](core.sys.md) | Sys | App, Folder, ModService, PlatformService, Square |" not in index:
        faults.append("index.md does not link core.sys with its types")
    return faults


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
        # Every type and slot a person can add or use says what it is for.
        r = run(kit_dir, os.path.join(tmp, "out-docs"), "--missing-docs")
        if r.returncode != 0 or r.stdout:
            failures.append("real definitions lack descriptions of: " + ", ".join(r.stdout.split()[:20]))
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
            f.write(original + "\n".join(CATALOG_FIXTURE) + "\n")
        out = os.path.join(tmp, "out-catalog")
        reference = os.path.join(tmp, "reference")
        r = run(kit_dir, out, "--reference", reference)
        if r.returncode != 0:
            failures.append(f"catalog fixture refused: {r.stderr.strip()}")
        else:
            faults = catalog_faults(out)
            if faults:
                failures.append("catalog of every facet: " + "; ".join(faults))
            faults = description_faults(out, reference)
            if faults:
                failures.append("descriptions: " + "; ".join(faults))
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
    cases = len(APPENDED) + 6
    print(f"{cases - len(failures)} of {cases} cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
