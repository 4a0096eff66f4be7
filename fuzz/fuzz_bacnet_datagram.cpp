// vynbacnet's handling of a datagram from the network: the BVLC, NPDU and
// APDU headers and every service's tagged parameters. Any input must never
// crash or read past its end; every answer must be a whole BACnet/IP frame
// (type 0x81, its length field equal to its size). After the datagram a
// value change runs, so a subscription the input made sends its
// notification too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "BacnetCodec.h"
#include "BacnetConfig.h"
#include "Device.h"
#include "ObjectMap.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

host::CatalogSlot slot(uint8_t id, const std::string& name, const std::string& slotType) {
  host::CatalogSlot s;
  s.id = id;
  s.name = name;
  s.slotType = slotType;
  host::slotTypeId(slotType, s.typeId, s.isText);
  s.facets = {{"output", "true"}};
  return s;
}

host::CatalogType writable(const std::string& qualified, const std::string& slotType, bool enumRange) {
  host::CatalogType t;
  t.qualified = qualified;
  uint8_t id = 2;
  if (enumRange) t.slots.push_back(slot(id++, "enumRange", "string"));
  t.slots.push_back(slot(id++, "out", slotType));
  for (int i = 1; i <= 16; ++i) t.slots.push_back(slot(id++, "in" + std::to_string(i), slotType));
  t.slots.push_back(slot(id++, "fallback", slotType));
  return t;
}

struct NullEngine final : bacnet::EngineWriter {
  int write(uint16_t, uint8_t, const host::Value& v) override { return v.d > 1000 ? 10 : 0; }
};

void checkFrames(const std::vector<bacnet::Datagram>& out) {
  for (const bacnet::Datagram& d : out) {
    check(d.bytes.size() >= 4 && d.bytes.size() <= 1500);
    check(d.bytes[0] == 0x81);
    check(static_cast<size_t>(d.bytes[2] << 8 | d.bytes[3]) == d.bytes.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const host::CatalogType numeric = writable("control.points::NumericWritable", "statusDouble", false);
  static const host::CatalogType boolean = writable("control.points::BooleanWritable", "statusBool", false);
  static const host::CatalogType enumerated = writable("control.points::EnumWritable", "statusInt", true);
  static NullEngine engine;
  bacnet::BacnetConfig config;
  std::string error;
  if (!bacnet::parseConfig("instance = 77\nexpose = * *\ncommand = App/n* *\n", config, error)) std::abort();
  const std::vector<bacnet::Component> comps = {{3, "App/n1", numeric.qualified, &numeric},
                                                {4, "App/b1", boolean.qualified, &boolean},
                                                {5, "App/e1", enumerated.qualified, &enumerated},
                                                {6, "App/n2", numeric.qualified, &numeric}};
  bacnet::Device device(config, {0x7F000001, 47808}, {0x7FFFFFFF, 47808}, engine);
  device.setObjects(bacnet::mapObjects(config, comps), "App", "1");
  host::Value range;
  range.typeId = 12;
  const std::string text = "{off=0,on=1,auto=2}";
  range.bytes.assign(text.begin(), text.end());
  std::vector<bacnet::Datagram> out;
  device.update(5, 2, range, 0, out);

  // The datagram exactly as it came: an exact copy, so an overrun shows.
  const std::vector<uint8_t> datagram(data, data + size);
  const bool fromBacnetPort = size > 0 && (data[size - 1] & 1) != 0;
  device.handle(datagram.data(), datagram.size(), {0x7F000002, static_cast<uint16_t>(fromBacnetPort ? 47808 : 50000)},
                1000, out);
  checkFrames(out);
  out.clear();
  host::Value v;
  v.typeId = 11;
  v.d = size;
  v.status = size > 0 ? data[0] : 0;
  device.update(3, 3, v, 2000, out);
  device.tick(size * 1000, out);
  checkFrames(out);

  // The tag reader alone over the same bytes.
  bacnet::Reader r(datagram.data(), datagram.size());
  while (!r.atEnd() && r.skipValue()) {
  }
  return 0;
}
