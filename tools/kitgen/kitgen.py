#!/usr/bin/env python3
"""Generates the kit, type and slot tables of the engine from the kit
definitions (one *.kit file per kit).

Definition format: one record per line, '#' starts a comment, tokens are
separated by blanks and may be quoted. The first token names the record:

  kit       index=N name=K checksum=C display="D" [class=ns::KitClass] [doc="..."]
  valuetype id=N name=T size=W                      (kit core.sys only)
  type      id=N name=T base=B class=ns::Class header=dir/File.h
            [abstract] [pure] [singleton] [doc="..."] [@facet[=value] ...]
  slot      id=N name=S type=V [flags=f1,f2] [len=L] [default=X]
            [clamp=LO..HI] [getter=manual] [setter=manual] [doc="..."] [@facet ...]
  action    id=N name=S [type=V] [doc="..."] [@facet ...]
  reserve   id=N name=T
  facets    name=S [doc="..."] [@facet ...]
  redefine  name=S [default=X] [clamp=LO..HI|none] [doc="..."] [@facet ...]

"doc" is a one-line description of the kit, type, slot or action for the
people who use it. It is host-side data only: the catalog the engine serves
does not carry it. A "facets" or "redefine" record's doc replaces the
inherited slot's description for that type and its subtypes. The
descriptions go to "host/KitDocs_auto.cpp" under --out (a table the host
tools embed) and, with --reference DIR, to a Markdown page per kit and an
index page in DIR.

A "redefine" record under a type gives that type its own record of an
inherited slot S: the same id, name, value type, flags, length and place in
the slot data, with the default, clamp and catalog facets written here (a
default or clamp not written stays the base's; clamp=none drops it). The
type's slot table, and those of its subtypes, hold the new record. The
base's generated setter of such a slot goes through the instance's own
record, so its clamp and change hook are the instance type's.

A "facets" record under a type gives an inherited slot the facets that
type shows the host, in place of its base's (the catalog only: the slot
itself, its flags and its place stay the base's).

"pure" declares that the type's execute() is a function of its slots
alone (no time, no private state the slots do not show), so that the scan
may skip it while none of its slots has changed.

"singleton" declares that an application holds at most one component of
the type: the engine refuses to add a second one (from the host or by
editing; a loaded file that holds one is told in the log), and the catalog
shows the type's "singleton" facet, which therefore is never written as a
facet.

A "reserve" record keeps a type id for a type that is not built yet: the
id stays taken, the kit's table holds the null type there, and the catalog
and the application file know no type of that name.

A slot belongs to the type above it; a type lists only its own slots, and
its slot table is its base's table followed by them, so a slot's id must be
its index in that combined table. A base is "Type" in the same kit or
"kit::Type" in another kit, or "none" for a root. The four facets that
mirror slot flags (config, input, action, operator) and "output" of actions
are derived, never written.

Outputs (under --out): for each kit "<kit>/<KitClass>_auto.{h,cpp}", for
each component type "<kit>/<Type>_slots_auto.{h,cpp}" (the header is a
fragment included inside the class body), "Kits_auto.{h,cpp}", and the type
catalog: its JSON text as a readable file (--catalog, by default
"catalog.json" under --out) and "CatalogData_auto.cpp", the same text
compressed as one zlib stream, which the engine carries and serves; and the
descriptions (above).

The catalog lists the kits sorted by name; in each kit its component types
in id order, leaving out the value types and the base types marked
abstract; in each type its whole slot table in id order with the value type
as the host names it, the facets (the derived ones first), the default and
a Buf's length. It ends with the default application offered to the host,
in the application file's layout.
"""

import argparse
import json
import math
import os
import re
import shlex
import struct
import sys
import zlib

NUM_KITS = 16

# name -> (id, C++ type, size, alignment)
VALUE_TYPES = {
    "void": (0, None, 0, 1),
    "bool": (1, "bool", 1, 1),
    "byte": (2, "uint8_t", 1, 1),
    "short": (3, "uint16_t", 2, 2),
    "int": (4, "int32_t", 4, 4),
    "long": (5, "int64_t", 8, 8),
    "float": (6, "float", 4, 4),
    "double": (7, "double", 8, 8),
    "status_bool": (8, "::core::status_bool_t", 2, 1),
    "status_int": (9, "::core::status_int_t", 8, 4),
    "status_float": (10, "::core::status_float_t", 8, 4),
    "status_double": (11, "::core::status_double_t", 16, 8),
    "Buf": (12, None, None, 2),
}
VALUE_TYPE_NAMES = sorted(VALUE_TYPES, key=lambda n: VALUE_TYPES[n][0])

# Accessor suffix of the generic Component get/set operations per type.
ACCESSOR = {
    "bool": "Bool", "byte": "Byte", "short": "Short", "int": "Int",
    "long": "Long", "float": "Float", "double": "Double",
    "status_bool": "StatusBool", "status_int": "StatusInt",
    "status_float": "StatusFloat", "status_double": "StatusDouble",
}

INT_RANGES = {
    "byte": (0, 255),
    "short": (0, 65535),
    "int": (-(2 ** 31), 2 ** 31 - 1),
    "long": (-(2 ** 63), 2 ** 63 - 1),
}

SLOT_FLAGS = {"action": 0x01, "config": 0x02, "string": 0x04, "operator": 0x08, "input": 0x10}
DERIVED_FACETS = {"config", "input", "action", "operator"}

# Catalog facets a definition may carry (value kind: bool, str, num).
SLOT_FACETS = {
    "output": "bool", "readonly": "bool", "summary": "bool", "confirmRequired": "bool",
    "defaultParam": "str", "halvostType": "str", "enumList": "str", "unit": "str",
    "min": "num", "max": "num", "precision": "num", "trueText": "str", "falseText": "str",
    "hidden": "bool", "noProxy": "bool", "override": "bool", "defaultOnClone": "bool",
    "fieldEditor": "str", "showMilliseconds": "bool",
}
TYPE_FACETS = {"singleton": "bool", "command": "str", "agent": "str", "preferredView": "str"}

NAME_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
KIT_NAME_RE = re.compile(r"^[a-z][a-z0-9]*(\.[a-z][a-z0-9]*)+$")
CLASS_RE = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*::)+[A-Za-z_][A-Za-z0-9_]*$")


class DefinitionError(Exception):
    def __init__(self, path, line, text):
        super().__init__(f"{path}:{line}: {text}")


class Slot:
    def __init__(self, path, line):
        self.path, self.line = path, line
        self.id = None
        self.name = None
        self.vtype = "void"
        self.flags = 0
        self.length = 0
        self.default = None  # Python value, already checked
        self.clamp = None
        self.getter = True
        self.setter = True
        self.facets = {}
        self.owner = None
        self.offset = 0
        self.redefined = False  # some subtype has its own record of it
        self.redefine_of = None  # the inherited slot this record redefines
        self.clamp_text = None
        self.doc = None


class Type:
    def __init__(self, path, line):
        self.path, self.line = path, line
        self.id = None
        self.name = None
        self.base_ref = None
        self.base = None
        self.cls = None
        self.header = None
        self.abstract = False
        self.pure = False
        self.singleton = False
        self.facets = {}
        self.own_slots = []
        self.facet_overrides = {}  # inherited slot name -> (facets, line)
        self.doc = None
        self.doc_overrides = {}  # inherited slot name -> (description, line), from facets records
        self.redefs = []  # Slot records that redefine inherited slots
        self.kit = None
        self.slot_size = 0
        self.align = 1
        self.resolved = False

    def all_slots(self):
        inherited = self.base.all_slots() if self.base else []
        mine = {r.name: r for r in self.redefs}
        return [mine.get(s.name, s) for s in inherited] + self.own_slots

    def qualified(self):
        return f"{self.kit.name}::{self.name}"

    def is_a(self, qualified):
        t = self
        while t is not None:
            if t.qualified() == qualified:
                return True
            t = t.base
        return False


class ValueType:
    def __init__(self, ident, name, size):
        self.id, self.name, self.size = ident, name, size


class Kit:
    def __init__(self, path, line):
        self.path, self.line = path, line
        self.index = None
        self.name = None
        self.checksum = None
        self.display = None
        self.cls = None
        self.types = []  # component types
        self.value_types = []
        self.entries = []  # component types and reserved ids, in file order
        self.doc = None


    def ns_and_class(self):
        parts = self.cls.split("::")
        return "::".join(parts[:-1]), parts[-1]


class Reserved:
    def __init__(self, path, line, id, name):
        self.path, self.line, self.id, self.name = path, line, id, name


def split_fields(path, lineno, tokens, allowed_keys, allowed_bare):
    fields, bare, facets = {}, set(), {}
    for tok in tokens:
        if tok.startswith("@"):
            key, sep, value = tok[1:].partition("=")
            if key in facets:
                raise DefinitionError(path, lineno, f"facet '{key}' given twice")
            facets[key] = value if sep else True
            continue
        key, sep, value = tok.partition("=")
        if sep:
            if key not in allowed_keys:
                raise DefinitionError(path, lineno, f"unknown attribute '{key}'")
            if key in fields:
                raise DefinitionError(path, lineno, f"attribute '{key}' given twice")
            fields[key] = value
        else:
            if tok not in allowed_bare:
                raise DefinitionError(path, lineno, f"unknown word '{tok}'")
            bare.add(tok)
    return fields, bare, facets


def need(path, lineno, fields, key):
    if key not in fields or fields[key] == "":
        raise DefinitionError(path, lineno, f"missing attribute '{key}'")
    return fields[key]


def parse_int(path, lineno, text, what):
    try:
        return int(text, 0)
    except ValueError:
        raise DefinitionError(path, lineno, f"{what} '{text}' is not an integer") from None


def check_facets(path, lineno, facets, table, what):
    out = {}
    for key, value in facets.items():
        if key in DERIVED_FACETS:
            raise DefinitionError(path, lineno,
                                  f"facet '{key}' follows from the slot flags; do not write it")
        kind = table.get(key)
        if kind is None:
            raise DefinitionError(path, lineno, f"unknown {what} facet '{key}'")
        if kind == "bool":
            if value is not True and value not in ("true", "false"):
                raise DefinitionError(path, lineno, f"facet '{key}' takes no value or true/false")
            out[key] = value is True or value == "true"
        elif kind == "num":
            if value is True:
                raise DefinitionError(path, lineno, f"facet '{key}' needs a number")
            try:
                out[key] = int(value) if re.fullmatch(r"-?\d+", value) else float(value)
            except ValueError:
                raise DefinitionError(path, lineno, f"facet '{key}' value '{value}' is not a number") from None
        else:
            if value is True:
                raise DefinitionError(path, lineno, f"facet '{key}' needs a text")
            out[key] = value
    return out


MAX_DOC_LENGTH = 300


def check_doc(path, lineno, fields):
    """The description of a record, or None; one line of plain text."""
    if "doc" not in fields:
        return None
    text = fields["doc"].strip()
    if not text:
        raise DefinitionError(path, lineno, "doc is empty")
    if len(text) > MAX_DOC_LENGTH:
        raise DefinitionError(path, lineno, f"doc of {len(text)} characters is longer than {MAX_DOC_LENGTH}")
    if any(ord(c) < 32 for c in text):
        raise DefinitionError(path, lineno, "doc holds a control character")
    return text


def parse_default(slot, text):
    path, line, vt = slot.path, slot.line, slot.vtype
    bad = lambda why: DefinitionError(path, line, f"default '{text}' does not fit slot '{slot.name}' of type {vt}: {why}")
    if vt == "void":
        raise bad("a void slot holds no value")
    if vt.startswith("status_"):
        raise bad("status slots start from the null value and take no default")
    if vt == "bool":
        if text not in ("true", "false"):
            raise bad("expected true or false")
        return text == "true"
    if vt in INT_RANGES:
        try:
            value = int(text, 0)
        except ValueError:
            raise bad("not an integer") from None
        lo, hi = INT_RANGES[vt]
        if not lo <= value <= hi:
            raise bad(f"outside {lo}..{hi}")
        return value
    if vt in ("float", "double"):
        try:
            value = float(text)
        except ValueError:
            raise bad("not a number") from None
        if vt == "float" and math.isfinite(value):
            try:
                struct.pack(">f", value)
            except OverflowError:
                raise bad("outside the range of a float") from None
        return value
    # Buf
    if slot.flags & SLOT_FLAGS["string"]:
        encoded = text.encode("utf-8")
        if len(encoded) > slot.length - 1:
            raise bad(f"text of {len(encoded)} bytes does not fit a string of length {slot.length} (with its NUL)")
        return encoded
    if not text.startswith("hex:"):
        raise bad("a byte Buf default is written hex:<digits>")
    digits = text[4:]
    if len(digits) % 2 or not re.fullmatch(r"[0-9A-Fa-f]*", digits):
        raise bad("expected an even number of hexadecimal digits")
    data = bytes.fromhex(digits)
    if len(data) > slot.length:
        raise bad(f"{len(data)} bytes do not fit a Buf of length {slot.length}")
    return data


def parse_clamp(slot, text):
    path, lineno = slot.path, slot.line
    if slot.vtype not in INT_RANGES and slot.vtype not in ("float", "double"):
        raise DefinitionError(path, lineno, f"clamp needs a numeric slot, not {slot.vtype}")
    m = re.fullmatch(r"(-?[0-9.eE+]+|min)\.\.(-?[0-9.eE+]+|max)", text)
    if not m:
        raise DefinitionError(path, lineno, f"clamp '{text}' is not LO..HI")
    lo, hi = m.group(1), m.group(2)
    conv = int if slot.vtype in INT_RANGES else float
    rng = INT_RANGES.get(slot.vtype, (-math.inf, math.inf))
    try:
        lo = rng[0] if lo == "min" else conv(lo)
        hi = rng[1] if hi == "max" else conv(hi)
    except ValueError:
        raise DefinitionError(path, lineno, f"clamp '{text}' is not LO..HI") from None
    if lo > hi or lo < rng[0] or hi > rng[1]:
        raise DefinitionError(path, lineno, f"clamp '{text}' is empty or outside the type")
    if slot.default is not None and not lo <= slot.default <= hi:
        raise DefinitionError(path, lineno, f"default {slot.default} lies outside clamp {lo}..{hi}")
    return (lo, hi)


def parse_slot(kit, tokens, path, lineno, is_action):
    slot = Slot(path, lineno)
    keys = {"id", "name", "type", "flags", "len", "default", "clamp", "getter", "setter", "doc"}
    fields, _, facets = split_fields(path, lineno, tokens, keys, set())
    slot.doc = check_doc(path, lineno, fields)
    slot.id = parse_int(path, lineno, need(path, lineno, fields, "id"), "slot id")
    slot.name = need(path, lineno, fields, "name")
    if not NAME_RE.match(slot.name):
        raise DefinitionError(path, lineno, f"bad slot name '{slot.name}'")
    slot.vtype = fields.get("type", "void" if is_action else None)
    if slot.vtype is None:
        raise DefinitionError(path, lineno, "missing attribute 'type'")
    if slot.vtype not in VALUE_TYPES:
        raise DefinitionError(path, lineno, f"unknown value type '{slot.vtype}'")
    for flag in filter(None, fields.get("flags", "").split(",")):
        if flag not in SLOT_FLAGS or flag == "action":
            raise DefinitionError(path, lineno, f"unknown slot flag '{flag}'")
        slot.flags |= SLOT_FLAGS[flag]
    if is_action:
        if slot.flags:
            raise DefinitionError(path, lineno, "an action takes no slot flags")
        slot.flags = SLOT_FLAGS["action"]
        if slot.vtype == "Buf" or slot.vtype.startswith("status_"):
            raise DefinitionError(path, lineno, f"an action cannot take a {slot.vtype} argument")
        for key in ("default", "clamp", "len", "getter", "setter"):
            if key in fields:
                raise DefinitionError(path, lineno, f"an action takes no '{key}'")
    elif slot.vtype == "void":
        raise DefinitionError(path, lineno, "a property cannot be void (use 'action')")
    if slot.vtype == "Buf":
        slot.length = parse_int(path, lineno, need(path, lineno, fields, "len"), "len")
        if not 1 <= slot.length <= 8192:
            raise DefinitionError(path, lineno, f"len {slot.length} outside 1..8192")
    else:
        if "len" in fields:
            raise DefinitionError(path, lineno, "only a Buf slot has a len")
        if slot.flags & SLOT_FLAGS["string"]:
            raise DefinitionError(path, lineno, "only a Buf slot can be a string")
    if "default" in fields:
        slot.default = parse_default(slot, fields["default"])
    if "clamp" in fields:
        slot.clamp = parse_clamp(slot, fields["clamp"])
    for key in ("getter", "setter"):
        if key in fields:
            if fields[key] != "manual":
                raise DefinitionError(path, lineno, f"{key} can only be 'manual'")
            setattr(slot, key, False)
    slot.facets = check_facets(path, lineno, facets, SLOT_FACETS, "slot")
    if is_action and "output" in slot.facets:
        raise DefinitionError(path, lineno, "every action is an output; do not write 'output' on an action")
    return slot


def parse_file(path):
    kit = None
    current = None
    with open(path, encoding="utf-8") as f:
        lines = f.readlines()
    for lineno, raw in enumerate(lines, 1):
        try:
            tokens = shlex.split(raw, comments=True)
        except ValueError as e:
            raise DefinitionError(path, lineno, f"cannot read line: {e}") from None
        if not tokens:
            continue
        kind, rest = tokens[0], tokens[1:]
        if kind == "kit":
            if kit is not None:
                raise DefinitionError(path, lineno, "a file defines exactly one kit")
            kit = Kit(path, lineno)
            fields, _, facets = split_fields(path, lineno, rest, {"index", "name", "checksum", "display", "class", "doc"}, set())
            kit.doc = check_doc(path, lineno, fields)
            if facets:
                raise DefinitionError(path, lineno, "a kit has no facets")
            kit.index = parse_int(path, lineno, need(path, lineno, fields, "index"), "kit index")
            kit.name = need(path, lineno, fields, "name")
            if not KIT_NAME_RE.match(kit.name):
                raise DefinitionError(path, lineno, f"bad kit name '{kit.name}'")
            kit.checksum = parse_int(path, lineno, need(path, lineno, fields, "checksum"), "checksum")
            if not 0 <= kit.checksum <= 0xFFFFFFFF:
                raise DefinitionError(path, lineno, "checksum outside 32 bits")
            kit.display = need(path, lineno, fields, "display")
            kit.cls = need(path, lineno, fields, "class")
            if not CLASS_RE.match(kit.cls):
                raise DefinitionError(path, lineno, f"class '{kit.cls}' must be namespace::Name")
            continue
        if kit is None:
            raise DefinitionError(path, lineno, "the first record must be 'kit'")
        if kind == "valuetype":
            fields, _, _ = split_fields(path, lineno, rest, {"id", "name", "size"}, set())
            vt = ValueType(parse_int(path, lineno, need(path, lineno, fields, "id"), "id"),
                           need(path, lineno, fields, "name"),
                           parse_int(path, lineno, need(path, lineno, fields, "size"), "size"))
            if vt.name not in VALUE_TYPES or VALUE_TYPES[vt.name][0] != vt.id:
                raise DefinitionError(path, lineno, f"value type '{vt.name}' with id {vt.id} is not one of the 13 value types")
            if kit.value_types and kit.types:
                raise DefinitionError(path, lineno, "value types come before component types")
            kit.value_types.append((vt, lineno))
            current = None
        elif kind == "type":
            t = Type(path, lineno)
            fields, bare, facets = split_fields(path, lineno, rest, {"id", "name", "base", "class", "header", "doc"},
                                          {"abstract", "pure", "singleton"})
            t.doc = check_doc(path, lineno, fields)
            t.id = parse_int(path, lineno, need(path, lineno, fields, "id"), "type id")
            t.name = need(path, lineno, fields, "name")
            if not NAME_RE.match(t.name):
                raise DefinitionError(path, lineno, f"bad type name '{t.name}'")
            t.base_ref = need(path, lineno, fields, "base")
            t.cls = need(path, lineno, fields, "class")
            if not CLASS_RE.match(t.cls):
                raise DefinitionError(path, lineno, f"class '{t.cls}' must be namespace::Name")
            t.header = need(path, lineno, fields, "header")
            t.abstract = "abstract" in bare
            t.pure = "pure" in bare
            t.singleton = "singleton" in bare
            if "singleton" in facets:
                raise DefinitionError(path, lineno, "write the bare word 'singleton': it also gives the catalog facet")
            t.facets = check_facets(path, lineno, facets, TYPE_FACETS, "type")
            if t.singleton:
                t.facets["singleton"] = True
            t.kit = kit
            kit.types.append(t)
            kit.entries.append(t)
            current = t
        elif kind == "reserve":
            fields, _, facets = split_fields(path, lineno, rest, {"id", "name"}, set())
            if facets:
                raise DefinitionError(path, lineno, "a reserved id has no facets")
            r = Reserved(path, lineno, parse_int(path, lineno, need(path, lineno, fields, "id"), "type id"),
                         need(path, lineno, fields, "name"))
            if not NAME_RE.match(r.name):
                raise DefinitionError(path, lineno, f"bad type name '{r.name}'")
            kit.entries.append(r)
            current = None
        elif kind == "facets":
            if current is None:
                raise DefinitionError(path, lineno, "a facets record must follow its type")
            fields, _, facets = split_fields(path, lineno, rest, {"name", "doc"}, set())
            name = need(path, lineno, fields, "name")
            if name in current.facet_overrides:
                raise DefinitionError(path, lineno, f"facets of '{name}' are already given")
            doc = check_doc(path, lineno, fields)
            if doc is not None:
                current.doc_overrides[name] = (doc, lineno)
            # A record that only describes the slot keeps the base's facets.
            if facets or doc is None:
                current.facet_overrides[name] = (check_facets(path, lineno, facets, SLOT_FACETS, "slot"), lineno)
        elif kind == "redefine":
            if current is None:
                raise DefinitionError(path, lineno, "a redefine record must follow its type")
            fields, _, facets = split_fields(path, lineno, rest, {"name", "default", "clamp", "doc"}, set())
            r = Slot(path, lineno)
            r.name = need(path, lineno, fields, "name")
            r.doc = check_doc(path, lineno, fields)
            r.default_text = fields.get("default")
            r.clamp_text = fields.get("clamp")
            r.facets = check_facets(path, lineno, facets, SLOT_FACETS, "slot")
            r.owner = current
            if any(x.name == r.name for x in current.redefs):
                raise DefinitionError(path, lineno, f"'{r.name}' is already redefined")
            current.redefs.append(r)
        elif kind in ("slot", "action"):
            if current is None:
                raise DefinitionError(path, lineno, f"a {kind} must follow its type")
            s = parse_slot(kit, rest, path, lineno, kind == "action")
            s.owner = current
            current.own_slots.append(s)
        else:
            raise DefinitionError(path, lineno, f"unknown record '{kind}'")
    if kit is None:
        raise DefinitionError(path, 1, "no 'kit' record")
    return kit


def align_up(n, a):
    return (n + a - 1) // a * a


def resolve(kits):
    by_name = {}
    for kit in kits:
        if kit.name in by_name:
            raise DefinitionError(kit.path, kit.line, f"kit '{kit.name}' is already defined in {by_name[kit.name].path}")
        by_name[kit.name] = kit
    indexes = {}
    for kit in kits:
        if kit.index in indexes:
            raise DefinitionError(kit.path, kit.line, f"kit index {kit.index} is already taken by '{indexes[kit.index].name}'")
        indexes[kit.index] = kit
    if sorted(indexes) != list(range(NUM_KITS)):
        missing = sorted(set(range(NUM_KITS)) - set(indexes))
        extra = sorted(set(indexes) - set(range(NUM_KITS)))
        kit = kits[0]
        raise DefinitionError(kit.path, kit.line, f"the {NUM_KITS} kits must take indexes 0..{NUM_KITS - 1}; missing {missing}, out of range {extra}")
    classes = {}
    for kit in kits:
        first_index = 0
        if kit.value_types:
            if kit.name != "core.sys":
                vt, line = kit.value_types[0]
                raise DefinitionError(kit.path, line, "only core.sys holds the value types")
            for position, (vt, line) in enumerate(kit.value_types):
                if vt.id != position:
                    raise DefinitionError(kit.path, line, f"value type id {vt.id} is not its index {position}")
            if len(kit.value_types) != len(VALUE_TYPES):
                raise DefinitionError(kit.path, kit.line, "core.sys must define all 13 value types")
            first_index = len(kit.value_types)
        names = {vt.name: line for vt, line in kit.value_types}
        ids = {vt.id: line for vt, line in kit.value_types}
        for position, t in enumerate(kit.entries, first_index):
            if t.id in ids:
                raise DefinitionError(t.path, t.line, f"duplicate type id {t.id} in kit {kit.name} (first at line {ids[t.id]})")
            ids[t.id] = t.line
            if t.id != position:
                raise DefinitionError(t.path, t.line, f"type id {t.id} of '{t.name}' is not its index {position} in kit {kit.name}")
            if t.name in names:
                raise DefinitionError(t.path, t.line, f"duplicate type name '{t.name}' in kit {kit.name} (first at line {names[t.name]})")
            names[t.name] = t.line
            if isinstance(t, Reserved):
                continue
            if t.cls in classes:
                raise DefinitionError(t.path, t.line, f"class {t.cls} already implements {classes[t.cls].qualified()}")
            classes[t.cls] = t
    types = {t.qualified(): t for kit in kits for t in kit.types}
    for kit in kits:
        for t in kit.types:
            if t.base_ref == "none":
                continue
            ref = t.base_ref if "::" in t.base_ref else f"{kit.name}::{t.base_ref}"
            if ref not in types:
                raise DefinitionError(t.path, t.line, f"base '{t.base_ref}' of '{t.name}' is not a defined type")
            t.base = types[ref]
    for kit in kits:
        for t in kit.types:
            lay_out(t, [])
    return types


def lay_out(t, chain):
    if t.resolved:
        return
    if t in chain:
        raise DefinitionError(t.path, t.line, f"type '{t.name}' is its own base")
    if t.base is not None:
        lay_out(t.base, chain + [t])
        offset, align = t.base.slot_size, t.base.align
        inherited = t.base.all_slots()
    else:
        offset, align, inherited = 0, 1, []
    seen = {s.name: s for s in inherited}
    for name, (_, line) in list(t.facet_overrides.items()) + list(t.doc_overrides.items()):
        if name not in seen:
            raise DefinitionError(t.path, line, f"facets of '{name}': {t.name} inherits no slot of that name")
    for r in t.redefs:
        old = seen.get(r.name)
        if old is None:
            raise DefinitionError(r.path, r.line, f"redefine '{r.name}': {t.name} inherits no slot of that name")
        if old.flags & SLOT_FLAGS["action"]:
            raise DefinitionError(r.path, r.line, f"redefine '{r.name}': an action cannot be redefined")
        if r.name in t.facet_overrides:
            raise DefinitionError(r.path, r.line, f"'{r.name}' has both a facets and a redefine record")
        r.id, r.vtype, r.flags, r.length, r.offset = old.id, old.vtype, old.flags, old.length, old.offset
        r.getter = r.setter = False
        r.redefine_of = old
        r.default = parse_default(r, r.default_text) if r.default_text is not None else old.default
        if r.clamp_text == "none":
            r.clamp = None
        elif r.clamp_text is not None:
            r.clamp = parse_clamp(r, r.clamp_text)
        else:
            r.clamp = old.clamp
            if r.clamp is not None and r.default is not None and not r.clamp[0] <= r.default <= r.clamp[1]:
                raise DefinitionError(r.path, r.line, f"default {r.default} lies outside clamp {r.clamp[0]}..{r.clamp[1]}")
        root = old
        while root.redefine_of is not None:
            root = root.redefine_of
        root.redefined = True
    seen_ids = {}
    for index, s in enumerate(t.own_slots, len(inherited)):
        if s.id in seen_ids:
            raise DefinitionError(s.path, s.line, f"duplicate slot id {s.id} in type {t.name} (first at line {seen_ids[s.id]})")
        seen_ids[s.id] = s.line
        if s.id != index:
            if s.id < len(inherited):
                raise DefinitionError(s.path, s.line,
                    f"slot '{s.name}' has id {s.id}, but the slots of base {t.base.name} take ids 0..{len(inherited) - 1}: "
                    f"the base's slots must stay a prefix, so the first own slot of {t.name} has id {len(inherited)}")
            raise DefinitionError(s.path, s.line, f"slot '{s.name}' has id {s.id}, but its index in the slot table of {t.name} is {index}")
        if s.name in seen:
            where = "its base" if seen[s.name].owner is not t else f"line {seen[s.name].line}"
            raise DefinitionError(s.path, s.line, f"duplicate slot name '{s.name}' in type {t.name} (also in {where})")
        seen[s.name] = s
        if index > 254:
            raise DefinitionError(s.path, s.line, "a type holds at most 255 slots")
        if s.flags & SLOT_FLAGS["action"]:
            s.offset = 0
            continue
        _, _, size, a = VALUE_TYPES[s.vtype]
        if s.vtype == "Buf":
            size = 4 + s.length
        offset = align_up(offset, a)
        s.offset = offset
        offset += size
        align = max(align, a)
    t.slot_size = align_up(offset, align)
    if t.slot_size > 65535:
        raise DefinitionError(t.path, t.line, f"slot data of {t.name} exceeds 65535 bytes")
    t.align = align
    t.resolved = True


# ---------------------------------------------------------------- output

def upper_words(name):
    s = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", name)
    s = re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2", s)
    return s.upper()


def cap(name):
    return name[0].upper() + name[1:]


def cpp_string(text):
    out = []
    for b in text if isinstance(text, bytes) else text.encode("utf-8"):
        c = chr(b)
        if c in '"\\':
            out.append("\\" + c)
        elif 32 <= b < 127:
            out.append(c)
        else:
            out.append(f"\\{b:03o}")
    return '"' + "".join(out) + '"'


def cpp_number(vtype, value):
    if vtype == "bool":
        return "true" if value else "false"
    if vtype in INT_RANGES:
        if vtype == "long" and value == INT_RANGES["long"][0]:
            return "INT64_MIN"
        if vtype == "int" and value == INT_RANGES["int"][0]:
            return "INT32_MIN"
        return f"{value}" + ("LL" if vtype == "long" else ("u" if vtype in ("byte", "short") else ""))
    suffix = "f" if vtype == "float" else ""
    if math.isnan(value):
        return f"std::numeric_limits<{vtype}>::quiet_NaN()"
    if math.isinf(value):
        return ("-" if value < 0 else "") + f"std::numeric_limits<{vtype}>::infinity()"
    return repr(float(value)) + suffix


def ident(cls):
    return cls.replace("::", "_")


def header_banner(src):
    return f"// Generated by tools/kitgen/kitgen.py from {src}. Do not edit.\n"


def slot_fragment(t, src):
    out = [header_banner(src),
           f"// Included inside the body of class {t.cls}: its type, slot records,\n"
           "// slot constants and mechanical accessors.\n",
           " public:\n",
           "  static const ::core::Type TYPE;\n",
           "  static ::core::Component* addInstance();\n"]
    if t.base is None:
        out.append("  virtual const ::core::Type& type() const { return TYPE; }\n")
    else:
        out.append("  const ::core::Type& type() const override { return TYPE; }\n")
    for s in t.own_slots + t.redefs:
        u = upper_words(s.name)
        out.append(f"  static const ::core::Slot SLOT_{u};\n")
        if s.vtype == "Buf":
            out.append(f"  static constexpr int LEN_SLOT_{u} = {s.length};\n")
        if s.default is not None:
            if s.vtype == "Buf":
                if s.flags & SLOT_FLAGS["string"]:
                    out.append(f"  static constexpr char SLOT_DEFAULT_{u}[] = {cpp_string(s.default)};\n")
                else:
                    padded = s.default + bytes(s.length - len(s.default))
                    body = ", ".join(f"0x{b:02X}" for b in padded)
                    out.append(f"  static constexpr uint8_t SLOT_DEFAULT_{u}[{s.length}] = {{{body}}};\n")
            else:
                ctype = VALUE_TYPES[s.vtype][1]
                out.append(f"  static constexpr {ctype} SLOT_DEFAULT_{u} = {cpp_number(s.vtype, s.default)};\n")
        if s.clamp is not None:
            ctype = VALUE_TYPES[s.vtype][1]
            out.append(f"  static constexpr {ctype} SLOT_MIN_{u} = {cpp_number(s.vtype, s.clamp[0])};\n")
            out.append(f"  static constexpr {ctype} SLOT_MAX_{u} = {cpp_number(s.vtype, s.clamp[1])};\n")
            out.append(f"  static constexpr {ctype} SLOT_CLAMP_{u}[2] = {{SLOT_MIN_{u}, SLOT_MAX_{u}}};\n")
    for s in t.own_slots:
        if s.flags & SLOT_FLAGS["action"]:
            continue
        u, c = upper_words(s.name), cap(s.name)
        if s.vtype == "Buf":
            if s.getter:
                out.append(f"  const ::core::buf_t* get{c}() const {{ return getBuf(SLOT_{u}); }}\n")
            if s.setter:
                if s.flags & SLOT_FLAGS["string"]:
                    out.append(f"  bool set{c}(const char* text) {{ return setBufText(SLOT_{u}, text); }}\n")
                else:
                    out.append(f"  bool set{c}(const uint8_t* bytes, int len) {{ return setBufBytes(SLOT_{u}, bytes, len); }}\n")
            continue
        ctype, acc = VALUE_TYPES[s.vtype][1], ACCESSOR[s.vtype]
        if t.base is None:
            # The component root's own slots (exeParam among them) take the
            # generic accessors, which flag a new execution order.
            if s.getter:
                out.append(f"  {ctype} get{c}() const {{ return get{acc}(SLOT_{u}); }}\n")
            if s.setter:
                arg = f"const {ctype}&" if s.vtype.startswith("status_") else ctype
                out.append(f"  bool set{c}({arg} v) {{ return set{acc}(SLOT_{u}, v); }}\n")
            continue
        if s.redefined:
            # A subtype has its own record of this slot: store through the
            # instance's record, with its clamp, marks and change hook.
            if s.getter:
                read = f"slotAt<uint8_t>({s.offset}) != 0" if s.vtype == "bool" else f"slotAt<{ctype}>({s.offset})"
                out.append(f"  {ctype} get{c}() const {{ return {read}; }}\n")
            if s.setter:
                arg = f"const {ctype}&" if s.vtype.startswith("status_") else ctype
                out.append(f"  bool set{c}({arg} v) {{ return set{acc}(typeRecord().slot({s.id}), v); }}\n")
            continue
        # A bool is stored as a byte holding 0 or 1.
        stored = "uint8_t" if s.vtype == "bool" else ctype
        if s.getter:
            read = f"slotAt<uint8_t>({s.offset}) != 0" if s.vtype == "bool" else f"slotAt<{ctype}>({s.offset})"
            out.append(f"  {ctype} get{c}() const {{ return {read}; }}\n")
        if s.setter:
            arg = f"const {ctype}&" if s.vtype.startswith("status_") and s.clamp is None else ctype
            store = "storeStatusAt" if s.vtype.startswith("status_") else "storeAt"
            value = "static_cast<uint8_t>(v ? 1 : 0)" if s.vtype == "bool" else "v"
            out.append(f"  bool set{c}({arg} v) {{\n")
            if s.clamp is not None:
                out.append(f"    if (v < SLOT_MIN_{u}) v = SLOT_MIN_{u};\n"
                           f"    if (v > SLOT_MAX_{u}) v = SLOT_MAX_{u};\n")
            persistent = "true" if s.flags & (SLOT_FLAGS["config"] | SLOT_FLAGS["input"]) else "false"
            out.append(f"    if (!{store}<{persistent}>({s.id}, {s.offset}, {value})) return false;\n"
                       f"    ownChangeHook(SLOT_{u});\n"
                       "    return true;\n"
                       "  }\n")
    if t.base is not None and any(not (s.flags & SLOT_FLAGS["action"]) and s.vtype != "Buf" and s.setter
                                  for s in t.own_slots):
        cls = t.cls.split("::")[-1]
        out.append(" private:\n"
                   "  // Calls changed(s) when the class overrides it: decided at compile\n"
                   "  // time for a final class, else by the type of the instance.\n"
                   "  void ownChangeHook(const ::core::Slot& s) {\n"
                   f"    if constexpr (std::is_final_v<{cls}>) {{\n"
                   f"      if constexpr (!std::is_same_v<decltype(&{cls}::changed),\n"
                   "                                    void (::core::Component::*)(const ::core::Slot&)>) {\n"
                   "        changed(s);\n"
                   "      }\n"
                   "    } else if (typeRecord().hasChangeHook()) {\n"
                   "      changed(s);\n"
                   "    }\n"
                   "  }\n"
                   " public:\n")
    return "".join(out)


def slot_module(t, src, kit_header):
    kit_ns, kit_cls = t.kit.ns_and_class()
    slots = t.all_slots()
    out = [header_banner(src),
           f"// Slot records, slot table and type record of {t.qualified()}.\n",
           "#include <cstdint>\n#include <limits>\n#include <new>\n#include <type_traits>\n\n",
           f'#include "{t.header}"\n', f'#include "{kit_header}"\n',
           '#include "core/Component.h"\n#include "core/Service.h"\n\n',
           "namespace {\n"
           "using ::core::Slot;\n"
           "using ::core::VALUE_TYPES;\n"
           "}  // namespace\n\n"]
    for s in t.own_slots + t.redefs:
        u = upper_words(s.name)
        vt_id = VALUE_TYPES[s.vtype][0]
        default = f"&{t.cls}::SLOT_DEFAULT_{u}" if s.default is not None else "nullptr"
        if s.default is not None and s.vtype == "Buf":
            default = f"{t.cls}::SLOT_DEFAULT_{u}"
        clamp = f", {t.cls}::SLOT_CLAMP_{u}" if s.clamp is not None else ""
        out.append(f"constinit const Slot {t.cls}::SLOT_{u}{{{s.id}, {cpp_string(s.name)}, 0x{s.flags:02X}, "
                   f"&VALUE_TYPES[{vt_id}], {s.length}, {s.offset}, {default}{clamp}}};\n")
    table = f"k{ident(t.cls)}Slots"
    out.append(f"\nnamespace {{\nconstinit const Slot* const {table}[] = {{\n")
    for s in slots:
        out.append(f"    &{s.owner.cls}::SLOT_{upper_words(s.name)},\n")
    if not slots:
        out.append("    nullptr,\n")
    out.append("};\n\n")
    out.append(f"constexpr uint8_t k{ident(t.cls)}Traits =\n"
               f"    (std::is_same_v<decltype(&{t.cls}::execute), void (::core::Component::*)()>\n"
               f"         ? 0 : ::core::Type::TRAIT_EXECUTES) |\n"
               f"    (std::is_same_v<decltype(&{t.cls}::changed), void (::core::Component::*)(const ::core::Slot&)>\n"
               f"         ? ::core::Type::TRAIT_NO_CHANGE_HOOK : 0)"
               + (" |\n    ::core::Type::TRAIT_PURE" if t.pure else "")
               + (" |\n    ::core::Type::TRAIT_SINGLETON" if t.singleton else ""))
    if t.is_a("core.sys::Service"):
        out.append(f" |\n    (std::is_same_v<decltype(&{t.cls}::work), bool (::core::Service::*)()>\n"
                   f"         ? 0 : ::core::Type::TRAIT_WORKS)")
    out.append(";\n}  // namespace\n\n")
    if t.pure:
        out.append(f"static_assert(k{ident(t.cls)}Traits & ::core::Type::TRAIT_EXECUTES,\n"
                   f"              \"{t.cls} is declared pure but does not override execute()\");\n")
    base = f"&{t.base.cls}::TYPE" if t.base else "&::core::Type::NULL_TYPE"
    out.append(f"static_assert(std::is_base_of_v<::core::Component, {t.cls}>);\n")
    if t.base:
        out.append(f"static_assert(std::is_base_of_v<{t.base.cls}, {t.cls}>, \"{t.cls} must derive from {t.base.cls}\");\n")
    size = f"static_cast<int>(sizeof({t.cls})) + {t.slot_size} + {len(slots)}"
    out.append(f"\nconstinit const ::core::Type {t.cls}::TYPE{{{t.id}, {cpp_string(t.name)}, &{kit_ns}::{kit_cls}::KIT, {base},\n"
               f"    {size}, {table}, {t.slot_size}, {len(slots)},\n"
               f"    &{t.cls}::addInstance, k{ident(t.cls)}Traits}};\n\n")
    out.append(f"::core::Component* {t.cls}::addInstance() {{ return ::core::Component::construct<{t.cls}>(); }}\n")
    return "".join(out)


def kit_header(kit, src):
    ns, cls = kit.ns_and_class()
    count = len(kit.value_types) + len(kit.entries)
    types = (f"// Its types in id order (a reserved id holds the null type).\n"
             f"extern const ::core::Type* const {types_array(kit)}[{count}];\n\n") if count else ""
    return (header_banner(src) + "#pragma once\n\n#include \"core/Type.h\"\n\n"
            f"namespace {ns} {{\n\n{types}// The kit \"{kit.name}\".\nstruct {cls} {{\n"
            "  static const ::core::Kit KIT;\n"
            "  static const ::core::Kit& kit() { return KIT; }\n"
            f"}};\n\n}}  // namespace {ns}\n")


def types_array(kit):
    """The name of the kit's type array: the kit class's name with a small
    first letter, then "Types" ("control::MathKit" gives "mathKitTypes")."""
    cls = kit.ns_and_class()[1]
    return cls[0].lower() + cls[1:] + "Types"


def kit_module(kit, src, kit_hdr):
    ns, cls = kit.ns_and_class()
    out = [header_banner(src), f"// Type table and kit record of \"{kit.name}\".\n",
           f'#include "{kit_hdr}"\n\n#include <cstdint>\n\n']
    for t in kit.types:
        out.append(f'#include "{t.header}"\n')
    if kit.value_types:
        out.append("\n// Value layouts the slot offsets were computed with.\n")
        for name in VALUE_TYPE_NAMES:
            _, ctype, size, a = VALUE_TYPES[name]
            if ctype:
                out.append(f"static_assert(sizeof({ctype}) == {size} && alignof({ctype}) == {a});\n")
        out.append("static_assert(sizeof(::core::buf_t) == 4 && alignof(::core::buf_t) == 2);\n\n")
        out.append("constinit const ::core::Type core::VALUE_TYPES[::core::VT_COUNT] = {\n")
        for vt, _ in kit.value_types:
            out.append(f"    {{{vt.id}, {cpp_string(vt.name)}, &{ns}::{cls}::KIT, &::core::Type::NULL_TYPE, {vt.size}, nullptr, 0, 0, nullptr, 0}},\n")
        out.append("};\n")
    refs = [f"&::core::VALUE_TYPES[{vt.id}]" for vt, _ in kit.value_types] + [
        "&::core::Type::NULL_TYPE" if isinstance(t, Reserved) else f"&{t.cls}::TYPE" for t in kit.entries]
    if refs:
        types = f"{ns}::{types_array(kit)}"
        out.append(f"\nconstinit const ::core::Type* const {types}[{len(refs)}] = {{\n")
        out.extend(f"    {r},\n" for r in refs)
        out.append("};\n")
    else:
        types = "nullptr"
    out.append(f"\nconstinit const ::core::Kit {ns}::{cls}::KIT{{0, {cpp_string(kit.name)}, {kit.checksum}u, {types}, {len(refs)}}};\n")
    return "".join(out)


def kits_module(kits):
    src = "the kit definitions"
    h = (header_banner(src) + "#pragma once\n\n#include \"core/Type.h\"\n\nnamespace core {\n\n"
         f"constexpr int NUM_KITS = {NUM_KITS};\n\n"
         "// Every kit in index order; the index is the kit index of application files.\n"
         "extern const Kit* const KITS[NUM_KITS];\n\n"
         "// Display names of the kits, by index (catalog data only).\n"
         "extern const char* const KIT_DISPLAY_NAMES[NUM_KITS];\n\n}  // namespace core\n")
    ordered = sorted(kits, key=lambda k: k.index)
    c = [header_banner(src), '#include "Kits_auto.h"\n\n']
    for kit in ordered:
        c.append(f'#include "{kit.name}/{kit.ns_and_class()[1]}_auto.h"\n')
    c.append("\nconstinit const ::core::Kit* const core::KITS[core::NUM_KITS] = {\n")
    for kit in ordered:
        ns, cls = kit.ns_and_class()
        c.append(f"    &{ns}::{cls}::KIT,\n")
    c.append("};\n\nconstinit const char* const core::KIT_DISPLAY_NAMES[core::NUM_KITS] = {\n")
    for kit in ordered:
        c.append(f"    {cpp_string(kit.display)},\n")
    c.append("};\n")
    return h, "".join(c)


# ---------------------------------------------------------------- catalog

CATALOG_SCHEMA_VERSION = "1.0"
CATALOG_META_DATA = {
    "frameworkVersion": "0.0.26",
    "platformVersion": "4.15.0.1",
    "product": "Lumo 40",
    "vendor": "Corvane",
}

# The value type of a slot as the catalog names it; a Buf is "string" when it
# holds text and "buf" when it holds bytes.
CATALOG_SLOT_TYPES = {
    "void": "void", "bool": "bool", "byte": "byte", "short": "short", "int": "int",
    "long": "long", "float": "float", "double": "double",
    "status_bool": "statusBool", "status_int": "statusInt",
    "status_float": "statusFloat", "status_double": "statusDouble",
}

# Facets are printed in this order: the four that mirror the slot flags, then
# the written ones in the order of SLOT_FACETS.
FLAG_FACETS = ["config", "input", "action", "operator"]

# The default application the host's tools offer for a new controller:
# (id, name, qualified type, [(property, value)], [children]).
DEFAULT_APP = (0, "app", "core.sys::App", [("deviceName", "")], [
    (1, "Services", "core.sys::Folder", [], [
        (2, "PlatformService", "core.sys::PlatformService", [], []),
        (3, "CommService", "core.comm::CommService", [], []),
        (4, "ModService", "core.sys::ModService",
         [("enable", True), ("maxUpdateTime", 5), ("logLevel", 2)], []),
    ]),
])


class CatalogError(Exception):
    pass


def json_number(value):
    """A number as the application file writes it: integers in decimal; a
    double as 0 when zero, null when not finite, else in 15 significant
    digits, or 17 when 15 do not read back to the same double."""
    if isinstance(value, int):
        return str(value)
    if not math.isfinite(value):
        return "null"
    if value == 0:
        return "0"
    text = "%1.15g" % value
    return text if float(text) == value else "%1.17g" % value


def json_text(value, level=0):
    """Pretty-prints `value` (dicts keep their order): two spaces per level
    of object nesting, " : " after a key, arrays on one line with their
    elements separated by ", " (so an array of objects opens "[ {" and
    closes "} ]"), "{ }" and "[ ]" when empty."""
    if isinstance(value, dict):
        if not value:
            return "{ }"
        inner = "  " * (level + 1)
        items = [f"{inner}{json.dumps(k, ensure_ascii=False)} : {json_text(v, level + 1)}" for k, v in value.items()]
        return "{\n" + ",\n".join(items) + "\n" + "  " * level + "}"
    if isinstance(value, list):
        if not value:
            return "[ ]"
        return "[ " + ", ".join(json_text(v, level) for v in value) + " ]"
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return json_number(value)
    return json.dumps(value, ensure_ascii=False)


def catalog_default(s):
    if s.vtype == "Buf":
        if s.flags & SLOT_FLAGS["string"]:
            return s.default.decode("utf-8")
        return s.default.hex().upper()
    return s.default


def catalog_slot(s, written_facets=None):
    facets = {}
    for key in FLAG_FACETS:
        if s.flags & SLOT_FLAGS[key]:
            facets[key] = True
    written = dict(s.facets if written_facets is None else written_facets)
    if s.flags & SLOT_FLAGS["action"]:
        written["output"] = True
    for key in SLOT_FACETS:
        if key in written:
            facets[key] = written[key]
    out = {"name": s.name}
    if s.vtype == "Buf":
        out["slotType"] = "string" if s.flags & SLOT_FLAGS["string"] else "buf"
    else:
        out["slotType"] = CATALOG_SLOT_TYPES[s.vtype]
    out["facets"] = facets
    if s.default is not None:
        out["default"] = catalog_default(s)
    if s.vtype == "Buf":
        out["length"] = s.length
    return out


def catalog_type(t):
    out = {"type": {"name": t.name}}
    facets = {key: t.facets[key] for key in TYPE_FACETS if key in t.facets}
    if facets:
        out["facets"] = facets
    out["slots"] = [catalog_slot(s, t.facet_overrides.get(s.name, (None,))[0]) for s in t.all_slots()]
    return out


def catalog_default_app(kits):
    types = {t.qualified(): t for kit in kits for t in kit.types}
    used = []  # kits in the order of their first use by component id

    def entry(node):
        ident_, name, qualified, props, children = node
        t = types.get(qualified)
        if t is None or t.abstract:
            raise CatalogError(f"default application: '{qualified}' is not a catalogued type")
        used.append((ident_, t.kit))
        return {
            "children": [entry(c) for c in children],
            "props": [{"name": p, "value": v} for p, v in props],
            "id": ident_,
            "name": name,
            "type": {"kitName": t.kit.name, "name": t.name},
        }

    root = entry(DEFAULT_APP)
    app_kits = []
    for _, kit in sorted(used, key=lambda u: u[0]):
        if kit not in app_kits:
            app_kits.append(kit)
    return {
        "comps": [root],
        "kits": [{"checksum": k.checksum, "name": k.name} for k in app_kits],
        "links": [],
        "version": "0.1",
        "product": None,
        "vendor": None,
    }


def catalog_text(kits):
    doc = {
        "catalogSchemaVersion": CATALOG_SCHEMA_VERSION,
        "catalogMetaData": CATALOG_META_DATA,
        "kits": [{
            "kitName": kit.name,
            "checksum": kit.checksum,
            "kitDisplayName": kit.display,
            "types": [catalog_type(t) for t in kit.types if not t.abstract],
        } for kit in sorted(kits, key=lambda k: k.name)],
        "defaultApp": catalog_default_app(kits),
    }
    return json_text(doc) + "\n"


def catalog_module(text):
    data = zlib.compress(text.encode("utf-8"))
    out = [header_banner("the kit definitions"),
           f"// The type catalog: its JSON text of {len(text.encode('utf-8'))} bytes, compressed as one zlib\n"
           "// stream (RFC 1950). The text itself is the generated file catalog.json.\n",
           '#include "comm/CatalogData.h"\n\nnamespace core {\n\n',
           "constinit const unsigned char CATALOG_DATA[] = {\n"]
    for i in range(0, len(data), 16):
        out.append("    " + " ".join(f"0x{b:02X}," for b in data[i:i + 16]) + "\n")
    out.append("};\n\nconstinit const int CATALOG_DATA_SIZE = sizeof(CATALOG_DATA);\n\n}  // namespace core\n")
    return "".join(out)


# ---------------------------------------------------------------- descriptions

def slot_doc(t, s):
    """The description type `t` gives its slot `s`: its own (a facets or
    redefine record, or the slot's record), else its base's."""
    x = t
    while x is not None:
        if s.name in x.doc_overrides:
            return x.doc_overrides[s.name][0]
        for r in x.redefs:
            if r.name == s.name and r.doc is not None:
                return r.doc
        for own in x.own_slots:
            if own is s or own.name == s.name:
                return own.doc
        x = x.base
    return s.doc


def catalogued(kits):
    return [(kit, t) for kit in sorted(kits, key=lambda k: k.name) for t in kit.types if not t.abstract]


def missing_docs(kits):
    """'kit::Type' or 'kit::Type.slot' for every catalogued type and slot
    without a description."""
    out = []
    for _, t in catalogued(kits):
        if t.doc is None:
            out.append(t.qualified())
        out.extend(f"{t.qualified()}.{s.name}" for s in t.all_slots() if slot_doc(t, s) is None)
    return out


def docs_module(kits):
    rows = []
    for _, t in catalogued(kits):
        rows.append((t.qualified(), "", t.doc))
        rows.extend((t.qualified(), s.name, slot_doc(t, s)) for s in t.all_slots())
    rows = sorted(r for r in rows if r[2] is not None)
    out = [header_banner("the kit definitions"),
           "// What each catalogued type and slot is for, as the kit definitions describe\n"
           "// them, sorted by type and slot name (\"\" first: the type itself).\n",
           '#include "KitDocs.h"\n\nnamespace vynctl {\n\n',
           "constinit const KitDoc KIT_DOCS[] = {\n",
           '    {"", "", ""},  // keeps the table from being empty; sorts first\n']
    for qualified, slot, text in rows:
        out.append(f"    {{{cpp_string(qualified)}, {cpp_string(slot)},\n     {cpp_string(text)}}},\n")
    out.append("};\n\nconstinit const int KIT_DOCS_COUNT = sizeof(KIT_DOCS) / sizeof(KIT_DOCS[0]);\n\n"
               "}  // namespace vynctl\n")
    return "".join(out)


def md_cell(text):
    return (text or "").replace("|", "\\|")


def slot_flags(t, s):
    facets = catalog_slot(s, t.facet_overrides.get(s.name, (None,))[0])["facets"]
    words = []
    for key, value in facets.items():
        if value is True:
            words.append(key)
        elif key in ("unit", "min", "max", "precision", "enumList", "trueText", "falseText", "defaultParam"):
            words.append(f"{key}={value}")
    return ", ".join(words)


def reference_page(kit):
    lines = [f"# Kit {kit.name} ({kit.display})", ""]
    if kit.doc:
        lines += [kit.doc, ""]
    lines += ["Generated from the kit definition at build time; `vynctl describe kit::Type` shows the same.", ""]
    types = [t for t in kit.types if not t.abstract]
    if not types:
        lines += ["This kit has no types that can be added.", ""]
    for t in types:
        lines += [f"## {t.name}", "", t.doc or "(no description yet)", ""]
        facets = [k for k, v in t.facets.items() if v is True]
        if facets:
            lines += ["Type facets: " + ", ".join(facets) + ".", ""]
        lines += ["| Id | Slot | Type | Facets | Default | Meaning |", "|---|---|---|---|---|---|"]
        for s in t.all_slots():
            c = catalog_slot(s, t.facet_overrides.get(s.name, (None,))[0])
            default = "" if "default" not in c else json_text(c["default"])
            kind = c["slotType"] + (f"[{s.length}]" if s.vtype == "Buf" else "")
            lines.append(f"| {s.id} | `{s.name}` | {kind} | {md_cell(slot_flags(t, s))} | {md_cell(default)} | "
                         f"{md_cell(slot_doc(t, s) or '(no description yet)')} |")
        lines.append("")
    return "\n".join(lines)


def reference_index(kits):
    lines = ["# Block reference", "",
             "One page per kit, generated from the kit definitions (engine/*/kits/*.kit) at build time.", "",
             "| Kit | Name | Types |", "|---|---|---|"]
    for kit in sorted(kits, key=lambda k: k.name):
        types = ", ".join(t.name for t in kit.types if not t.abstract)
        lines.append(f"| [{kit.name}]({kit.name}.md) | {kit.display} | {types} |")
    return "\n".join(lines) + "\n"


def plan(kits, out_dir, catalog_path, reference_dir=None):
    """Returns [(path, text-producing callable)] for every output. Raises
    CatalogError when the catalog cannot be made."""
    files = []
    for kit in kits:
        src = os.path.relpath(kit.path, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
        _, cls = kit.ns_and_class()
        khdr = f"{kit.name}/{cls}_auto.h"
        files.append((os.path.join(out_dir, khdr), lambda k=kit, s=src: kit_header(k, s)))
        files.append((os.path.join(out_dir, kit.name, f"{cls}_auto.cpp"), lambda k=kit, s=src, h=khdr: kit_module(k, s, h)))
        for t in kit.types:
            files.append((os.path.join(out_dir, kit.name, f"{t.name}_slots_auto.h"), lambda t=t, s=src: slot_fragment(t, s)))
            files.append((os.path.join(out_dir, kit.name, f"{t.name}_slots_auto.cpp"), lambda t=t, s=src, h=khdr: slot_module(t, s, h)))
    h, c = kits_module(kits)
    files.append((os.path.join(out_dir, "Kits_auto.h"), lambda: h))
    files.append((os.path.join(out_dir, "Kits_auto.cpp"), lambda: c))
    catalog = catalog_text(kits)
    files.append((catalog_path, lambda: catalog))
    files.append((os.path.join(out_dir, "CatalogData_auto.cpp"), lambda: catalog_module(catalog)))
    files.append((os.path.join(out_dir, "host", "KitDocs_auto.cpp"), lambda: docs_module(kits)))
    if reference_dir is not None:
        for kit in kits:
            files.append((os.path.join(reference_dir, f"{kit.name}.md"), lambda k=kit: reference_page(k)))
        files.append((os.path.join(reference_dir, "index.md"), lambda: reference_index(kits)))
    return files


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return  # unchanged: keep its time so that nothing rebuilds
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def load(paths):
    kits = [parse_file(p) for p in paths]
    resolve(kits)
    return kits


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", required=True, help="output directory")
    ap.add_argument("--list", action="store_true", help="print the output paths and write nothing")
    ap.add_argument("--stamp", help="file to write after a successful run")
    ap.add_argument("--catalog", help="where to write the catalog's JSON text (default: catalog.json under --out)")
    ap.add_argument("--reference", help="directory for the block reference (a Markdown page per kit)")
    ap.add_argument("--missing-docs", action="store_true",
                    help="list the catalogued types and slots without a description and write nothing")
    ap.add_argument("kits", nargs="+", help="kit definition files")
    args = ap.parse_args(argv)
    try:
        kits = load(args.kits)
    except DefinitionError as e:
        print(f"kitgen: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"kitgen: {e}", file=sys.stderr)
        return 1
    out_dir = os.path.abspath(args.out)
    catalog_path = os.path.abspath(args.catalog or os.path.join(out_dir, "catalog.json"))
    if args.missing_docs:
        missing = missing_docs(kits)
        for name in missing:
            print(name)
        return 1 if missing else 0
    reference_dir = os.path.abspath(args.reference) if args.reference else None
    try:
        files = plan(kits, out_dir, catalog_path, reference_dir)
    except CatalogError as e:
        print(f"kitgen: {e}", file=sys.stderr)
        return 1
    if args.list:
        for path, _ in files:
            print(path)
        return 0
    for path, produce in files:
        write_if_changed(path, produce())
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8") as f:
            f.write("generated\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
