// Which BACnet objects the application's components become.
//
// A writable point becomes a commandable value object (NumericWritable an
// Analog Value, BooleanWritable a Binary Value, EnumWritable a Multi-state
// Value): Present_Value is its "out", the priority array its "in1".."in16",
// Relinquish_Default its "fallback". An onboard or remote input becomes an
// Analog or Binary Input, an output an Analog or Binary Output, a pulse
// counter an Analog Input; all of these from their "out" slot. Each such
// component is one object, chosen by its "out" slot matching an expose
// pattern. Any other exposed slot that is an output (a block's result, or
// a slot named "out" such as a constant's) of a numeric or boolean type becomes a read-only Analog, Binary or (with an
// inline enumeration) Multi-state Value.
//
// Instance numbers: component id x 64 + the present value's slot id. The
// component id is stable in the application file and the slot id in the
// kit, so the number survives restarts of the engine and of vynbacnet, and
// no two objects share one (slots 64 and above are not exposed; the
// number 4194303 is reserved and never given).
//
// Object names: the component path ('/' between names, the App's own name
// first), followed by "/<slot>" for a slot other than "out".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BacnetConfig.h"
#include "Catalog.h"

namespace bacnet {

enum ObjectType : uint16_t {
  OBJ_ANALOG_INPUT = 0,
  OBJ_ANALOG_OUTPUT = 1,
  OBJ_ANALOG_VALUE = 2,
  OBJ_BINARY_INPUT = 3,
  OBJ_BINARY_OUTPUT = 4,
  OBJ_BINARY_VALUE = 5,
  OBJ_DEVICE = 8,
  OBJ_MULTI_STATE_VALUE = 19,
};

enum class Kind : uint8_t { ANALOG, BINARY, MULTI_STATE };

struct Component {
  uint16_t id = 0;
  std::string path;
  std::string typeName;
  const host::CatalogType* type = nullptr;
};

struct BacObject {
  uint16_t type = 0;
  uint32_t instance = 0;
  std::string name;
  std::string description;  // the component's type
  Kind kind = Kind::ANALOG;
  uint16_t comp = 0;
  uint8_t slot = 0;          // the present value's slot
  uint8_t valueType = 0;     // its wire type id
  bool commandable = false;  // a priority array
  bool writable = false;     // a command pattern allows writes
  uint8_t levels[16] = {};   // commandable: slot ids of in1..in16
  uint8_t fallback = 0;      // the relinquish default's slot id: a commandable
                             // point's fallback, an output's input; 0: none
  uint8_t enumRange = 255;   // EnumWritable: the enumRange slot, else 255
  std::string enumList;      // an inline "{a=0,b=1}" enumeration facet
  uint32_t units = 95;       // engineering units (95: no units)
  std::vector<uint8_t> slots;  // every slot the object reads (for the subscriptions)

  uint32_t objectId() const;
};

// The objects of `comps` under `config`, in component then slot order.
std::vector<BacObject> mapObjects(const BacnetConfig& config, const std::vector<Component>& comps);

// BACnet engineering units of a catalog "unit" facet (its JSON text, such
// as "\"second\""); 95 (no-units) when unmapped or empty.
uint32_t unitsFor(const std::string& unitJson);

// The states of an enumeration text: "{off=0,on=1}" or "off,on" (values
// counting from 0). Names and engine values in state order (state 1 first).
struct EnumStates {
  std::vector<std::string> names;
  std::vector<int64_t> values;
};
EnumStates parseEnumStates(const std::string& text);

}  // namespace bacnet
