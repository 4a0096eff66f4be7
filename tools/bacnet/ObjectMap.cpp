/*
 * Decides which BACnet objects a list of components becomes and fills in their types, instances,
 * names, units and slot ids. mapObjects looks a component up in PRIMARY by its type name: a match
 * gives at most one object, built on the "out" slot, while for other components each slot is
 * tested on its own. Both ways take the common fields from one local helper and then adjust what
 * differs. parseEnumStates stands apart and turns an enumeration text into parallel lists of names
 * and values.
 */
#include "ObjectMap.h"

#include <cstdlib>
#include <map>
#include <sstream>

#include "BacnetCodec.h"
#include "comm/WireValue.h"

namespace bacnet {

namespace {

// One row of PRIMARY. `commandable` means the component must have in1 to in16 and a fallback slot,
// or mapObjects drops it.
struct PrimaryKind {
  const char* type;
  uint16_t objectType;
  bool commandable;
};

// Components that are one object each, by their type.
constexpr PrimaryKind PRIMARY[] = {
    {"control.points::NumericWritable", OBJ_ANALOG_VALUE, true},
    {"control.points::BooleanWritable", OBJ_BINARY_VALUE, true},
    {"control.points::EnumWritable", OBJ_MULTI_STATE_VALUE, true},
    {"corvane.io::AnalogInput", OBJ_ANALOG_INPUT, false},
    {"corvane.io::AnalogOutput", OBJ_ANALOG_OUTPUT, false},
    {"corvane.io::DigitalInput", OBJ_BINARY_INPUT, false},
    {"corvane.io::DigitalOutput", OBJ_BINARY_OUTPUT, false},
    {"corvane.io::PulseInputCount", OBJ_ANALOG_INPUT, false},
    {"corvane.io::PulseInputFixedWindow", OBJ_ANALOG_INPUT, false},
    {"corvane.io::PulseInputSlidingWindow", OBJ_ANALOG_INPUT, false},
    {"corvane.io::PulseInputTrigger", OBJ_ANALOG_INPUT, false},
    {"corvane.xelo::XeloAnalogInput", OBJ_ANALOG_INPUT, false},
    {"corvane.xelo::XeloAnalogOutput", OBJ_ANALOG_OUTPUT, false},
    {"corvane.xelo::XeloCounter", OBJ_ANALOG_INPUT, false},
    {"corvane.xelo::XeloDigitalInput", OBJ_BINARY_INPUT, false},
    {"corvane.xelo::XeloDigitalOutput", OBJ_BINARY_OUTPUT, false},
};

// The type name must match exactly. A null result sends the component to the slot-by-slot rules in
// mapObjects.
const PrimaryKind* primaryKind(const std::string& type) {
  for (const PrimaryKind& p : PRIMARY) {
    if (type == p.type) return &p;
  }
  return nullptr;
}

// Together with isNumericType this accepts the wire type ids 1 to 11. A slot with any other id
// gets no object unless it is the "out" of a PRIMARY component, where the type is not tested.
bool isBoolType(uint8_t t) { return t == 1 || t == 8; }
bool isNumericType(uint8_t t) { return (t >= 2 && t <= 7) || t == 9 || t == 10 || t == 11; }

Kind kindOf(uint16_t objectType) {
  switch (objectType) {
    case OBJ_BINARY_INPUT:
    case OBJ_BINARY_OUTPUT:
    case OBJ_BINARY_VALUE: return Kind::BINARY;
    case OBJ_MULTI_STATE_VALUE: return Kind::MULTI_STATE;
    default: return Kind::ANALOG;
  }
}

// Strips one pair of outer quotes and leaves escapes inside untouched. The size test keeps a lone
// quote from counting as both ends.
std::string unquote(const std::string& json) {
  if (json.size() >= 2 && json.front() == '"' && json.back() == '"') return json.substr(1, json.size() - 2);
  return json;
}

}  // namespace

uint32_t BacObject::objectId() const { return bacnet::objectId(type, instance); }

uint32_t unitsFor(const std::string& unitJson) {
  static const std::map<std::string, uint32_t> units = {
      {"millisecond", 159}, {"second", 73},  {"minute", 72},  {"hour", 71},   {"per second", 101},
      {"per minute", 100},  {"percent", 98}, {"celsius", 62}, {"kelvin", 63}, {"fahrenheit", 64},
      {"volt", 5},          {"milliampere", 2}, {"ampere", 3}, {"ohm", 4},    {"pascal", 53},
      {"kilopascal", 54},   {"hertz", 27},
  };
  // The keys are bare words, so the facet's JSON quotes must go first: "\"second\"" finds 73.
  const auto it = units.find(unquote(unitJson));
  return it == units.end() ? 95 : it->second;
}

// An item without "=" takes the previous value plus one, so "a,b=5,c" gives 0, 5 and 6. Both lists
// grow together, so index i is the same state in each.
EnumStates parseEnumStates(const std::string& text) {
  EnumStates s;
  std::string body = text;
  const bool braces = body.size() >= 2 && body.front() == '{' && body.back() == '}';
  if (braces) body = body.substr(1, body.size() - 2);
  std::istringstream in(body);
  std::string item;
  int64_t next = 0;
  while (std::getline(in, item, ',')) {
    const size_t b = item.find_first_not_of(" \t");
    if (b == std::string::npos) continue;
    item = item.substr(b, item.find_last_not_of(" \t") - b + 1);
    const size_t eq = item.find('=');
    int64_t value = next;
    std::string name = item;
    if (eq != std::string::npos) {
      name = item.substr(0, eq);
      char* end = nullptr;
      const std::string v = item.substr(eq + 1);
      const long long n = std::strtoll(v.c_str(), &end, 10);
      // An empty number needs its own test, because strtoll then stops at the terminating zero as
      // if all had parsed. A skipped item leaves `next` as it was.
      if (v.empty() || *end != '\0') continue;
      value = n;
    }
    s.names.push_back(name);
    s.values.push_back(value);
    next = value + 1;
  }
  return s;
}

std::vector<BacObject> mapObjects(const BacnetConfig& config, const std::vector<Component>& comps) {
  std::vector<BacObject> out;
  auto base = [&](const Component& c, const host::CatalogSlot& s, uint16_t objectType) {
    BacObject o;
    o.type = objectType;
    o.kind = kindOf(objectType);
    o.comp = c.id;
    o.slot = s.id;
    o.valueType = s.typeId;
    // Slot ids below 64 keep the numbers of different components apart: component 5 with slot 3
    // gives 5 * 64 + 3 = 323. Both callers reject larger slot ids before they get here.
    o.instance = static_cast<uint32_t>(c.id) * 64 + s.id;
    o.name = s.name == "out" ? c.path : c.path + "/" + s.name;
    o.description = c.typeName;
    o.units = unitsFor(s.facet("unit"));
    o.writable = config.allowsCommand(c.path, s.name);
    o.slots.push_back(s.id);
    return o;
  };
  for (const Component& c : comps) {
    if (c.type == nullptr) continue;
    if (const PrimaryKind* p = primaryKind(c.typeName)) {
      const host::CatalogSlot* s = c.type->findSlot("out");
      // The `continue` also keeps a PRIMARY component without a usable "out" from falling through
      // to the generic slot rules below.
      if (s == nullptr || s->id >= 64 || !config.exposes(c.path, s->name)) continue;
      BacObject o = base(c, *s, p->objectType);
      o.commandable = p->commandable;
      // Without a priority array a write has no level to land in, so a matching command pattern
      // has no effect here.
      if (!o.commandable) o.writable = false;
      if (o.commandable) {
        bool complete = true;
        for (int level = 1; level <= 16; ++level) {
          const host::CatalogSlot* in = c.type->findSlot("in" + std::to_string(level));
          if (in == nullptr) {
            complete = false;
            break;
          }
          o.levels[level - 1] = in->id;
          o.slots.push_back(in->id);
        }
        const host::CatalogSlot* fb = c.type->findSlot("fallback");
        // A partial priority array is not offered: one missing level or fallback drops the whole
        // object.
        if (!complete || fb == nullptr) continue;
        o.fallback = fb->id;
        o.slots.push_back(fb->id);
        if (const host::CatalogSlot* r = c.type->findSlot("enumRange")) {
          o.enumRange = r->id;
          o.slots.push_back(r->id);
        }
      }
      if (p->objectType == OBJ_ANALOG_OUTPUT || p->objectType == OBJ_BINARY_OUTPUT) {
        // An output follows its input: that is its relinquish default.
        if (const host::CatalogSlot* in = c.type->findSlot("in"); in != nullptr && in->id != 0) {
          o.fallback = in->id;
          o.slots.push_back(in->id);
        }
      }
      out.push_back(std::move(o));
      continue;
    }
    for (const host::CatalogSlot& s : c.type->slots) {
      if (s.isAction || s.id >= 64 || (!s.hasFacet("output") && s.name != "out")) continue;
      if (!isBoolType(s.typeId) && !isNumericType(s.typeId)) continue;
      if (!config.exposes(c.path, s.name)) continue;
      const std::string enumList = unquote(s.facet("enumList"));
      const bool inlineEnum = !enumList.empty() && enumList.front() == '{';
      // The order decides: a boolean stays binary even with an inline enumeration, and a float
      // type stays analog.
      const uint16_t t = isBoolType(s.typeId) ? OBJ_BINARY_VALUE
                         : inlineEnum && !core::wire::isFloatType(s.typeId) ? OBJ_MULTI_STATE_VALUE
                                                                      : OBJ_ANALOG_VALUE;
      BacObject o = base(c, s, t);
      o.writable = false;  // a block's output is its own
      if (t == OBJ_MULTI_STATE_VALUE) o.enumList = enumList;
      out.push_back(std::move(o));
    }
  }
  return out;
}

}  // namespace bacnet
