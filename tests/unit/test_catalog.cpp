// The built-in type catalog: the text inflated from core::CATALOG_DATA is
// one JSON document that mirrors the live type registry (kits, checksums,
// catalogued types, slot tables, flag facets, defaults), carries the
// default application, and is served by the memory store as "&catalog.json".
#include <gtest/gtest.h>
#include <limits.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Kits_auto.h"
#include "comm/CatalogData.h"
#include "core/Log.h"
#include "core/Sys.h"
#include "core/Type.h"
#include "core/VynParser.h"
#include "platform/FakeEnv.h"
#include "core/FileStore.h"
#include "base/PlatUtil.h"

namespace {

using rapidjson::Value;

// Inflates the whole stream; empty when it is not one complete zlib stream
// that uses every byte.
std::string inflateAll(const unsigned char* data, int size) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return {};
  // zlib declares its input pointer without const by default, though inflate does not write
  // through it.
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  std::string out;
  int rc = Z_OK;
  // inflate returns Z_OK while it makes progress, Z_STREAM_END at the end of the stream, and an
  // error code otherwise. Truncated input ends the loop too, since a call that can make no
  // progress returns Z_BUF_ERROR.
  while (rc == Z_OK) {
    char chunk[16384];
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the unused part of the chunk: with 1000 left, 16384 - 1000 = 15384 bytes are
    // appended.
    out.append(chunk, sizeof chunk - zs.avail_out);
  }
  // Requires both the end of the stream and no input left over, so a cut stream and one with
  // trailing bytes both fail.
  bool complete = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return complete ? out : std::string();
}

// Inflated on first use and then shared by the tests. A failure shows up as empty text, which the
// first test turns into a clear message.
const std::string& catalogText() {
  static const std::string text = inflateAll(core::CATALOG_DATA, core::CATALOG_DATA_SIZE);
  return text;
}

// Parsed once and shared read-only. A parse error is kept in the document and not reported here,
// so each test that indexes into it checks HasParseError first.
const rapidjson::Document& catalog() {
  static const rapidjson::Document doc = [] {
    rapidjson::Document d;
    d.Parse(catalogText().c_str(), catalogText().size());
    return d;
  }();
  return doc;
}

// Keeps the names in document order, duplicates included, so comparing the result with a list
// checks the presence, the number and the order of the keys at once.
std::vector<std::string> memberNames(const Value& object) {
  std::vector<std::string> names;
  for (const auto& m : object.GetObject()) names.emplace_back(m.name.GetString());
  return names;
}

// Returns null for an absent key. Use it for optional keys, because rapidjson's operator[] asserts
// that the key exists.
const Value* member(const Value& object, const char* name) {
  auto it = object.FindMember(name);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

// Base types that only exist to be extended: never offered to the host.
const std::set<std::string> BASE_TYPES = {
    "core.sys::Component",       "core.sys::Service",         "corvane.conv::Conversion",
    "control.util::ExpressionBase", "control.points::WritablePoint", "corvane.io::Point",
    "corvane.xelo::XeloDevice",  "corvane.xelo::XeloPoint"};

// Types of which an application holds at most one.
const std::set<std::string> SINGLETONS = {"App",         "PlatformService", "ModService",
                                          "CommService", "CurrentTime",     "XeloService"};

bool isValueType(const core::Type& t) {
  // Recognises value types by address: the type must lie within the VALUE_TYPES array, whose end
  // is exclusive.
  return &t >= &core::VALUE_TYPES[0] && &t < &core::VALUE_TYPES[core::VT_COUNT];
}

// The registry's types of `kit` that the catalog lists, in id order.
std::vector<const core::Type*> cataloguedTypes(const core::Kit& kit) {
  std::vector<const core::Type*> out;
  for (int i = 0; i < kit.typeCount; i++) {
    const core::Type& t = kit.type(i);
    // Base types are matched by their qualified name, such as "core.sys::Service", so a type of
    // the same name in another kit would still be listed.
    if (t.isNull() || isValueType(t) || BASE_TYPES.count(std::string(kit.name) + "::" + t.name)) continue;
    out.push_back(&t);
  }
  return out;
}

// Indexed by type id, so the order has to follow the VT_ constants. VT_BUF needs no name here
// because slotTypeName answers it before the lookup.
const char* const SLOT_TYPE_NAMES[core::VT_COUNT] = {
    "void",       "bool",      "byte",        "short",        "int", "long", "float", "double",
    "statusBool", "statusInt", "statusFloat", "statusDouble", nullptr};

std::string slotTypeName(const core::Slot& s) {
  // One type id stands for two catalog names, and the slot itself tells text from raw bytes.
  if (s.typeId() == core::VT_BUF) return s.isString() ? "string" : "buf";
  return SLOT_TYPE_NAMES[s.typeId()];
}

// Compares the catalog's "default" with the registry's default value.
::testing::AssertionResult defaultMatches(const core::Slot& s, const Value& v) {
  // The pointer is untyped and the slot's type id decides how it is read. Callers must make sure
  // that it is not null.
  const void* d = s.defaultValue;
  bool ok = false;
  switch (s.typeId()) {
    case core::VT_BOOL: ok = v.IsBool() && v.GetBool() == *static_cast<const bool*>(d); break;
    // Bytes and shorts are read as unsigned, so a stored byte of 0xC8 has to appear as 200 and not
    // as -56.
    case core::VT_BYTE: ok = v.IsInt64() && v.GetInt64() == *static_cast<const uint8_t*>(d); break;
    case core::VT_SHORT: ok = v.IsInt64() && v.GetInt64() == *static_cast<const uint16_t*>(d); break;
    case core::VT_INT: ok = v.IsInt64() && v.GetInt64() == *static_cast<const int32_t*>(d); break;
    case core::VT_LONG: ok = v.IsInt64() && v.GetInt64() == *static_cast<const int64_t*>(d); break;
    case core::VT_FLOAT: {
      float f = *static_cast<const float*>(d);
      // JSON has no NaN or infinity, so a default that is not finite must appear as null. A finite
      // one is narrowed to float before comparing, because 0.1 parsed as a double differs from
      // 0.1f widened to a double.
      ok = std::isfinite(f) ? v.IsNumber() && static_cast<float>(v.GetDouble()) == f : v.IsNull();
      break;
    }
    case core::VT_DOUBLE: {
      double x = *static_cast<const double*>(d);
      // No narrowing here: the printed number must parse back to exactly the same double.
      ok = std::isfinite(x) ? v.IsNumber() && v.GetDouble() == x : v.IsNull();
      break;
    }
    case core::VT_BUF:
      // Leaves ok false, so a default that is not a string counts as a mismatch.
      if (!v.IsString()) break;
      if (s.isString()) {
        ok = std::string(v.GetString()) == static_cast<const char*>(d);
      } else {
        // Upper-case hexadecimal of the leading bytes; the rest are zero.
        const auto* bytes = static_cast<const uint8_t*>(d);
        std::string hex = v.GetString();
        // The digits must form whole bytes and describe no more of them than the slot holds; fewer
        // are allowed.
        ok = hex.size() % 2 == 0 && hex.size() / 2 <= s.length;
        // Walks the full slot length. For length 4 and the text "0A0B", bytes 0 and 1 must be 0A
        // and 0B, and bytes 2 and 3 must be zero. Nonzero bytes that the catalog left out are
        // caught this way.
        for (size_t i = 0; ok && i < s.length; i++) {
          char want[3] = "00";
          if (i < hex.size() / 2) std::snprintf(want, sizeof want, "%02X", bytes[i]);
          ok = i < hex.size() / 2 ? hex.compare(2 * i, 2, want) == 0 : bytes[i] == 0;
        }
      }
      break;
    default: break;  // status and void slots have no default
  }
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "default of slot " << s.name << " differs from the registry's";
}

TEST(Catalog, InflatesToOneJsonDocumentWithItsKeysInOrder) {
  // The checks are ordered so that a broken stream, a parse error and a wrong root type each give
  // their own message before any key is looked up.
  ASSERT_FALSE(catalogText().empty()) << "CATALOG_DATA is not one complete zlib stream";
  ASSERT_FALSE(catalog().HasParseError()) << "parse error at offset " << catalog().GetErrorOffset();
  ASSERT_TRUE(catalog().IsObject());
  EXPECT_EQ(memberNames(catalog()),
            (std::vector<std::string>{"catalogSchemaVersion", "catalogMetaData", "kits", "defaultApp"}));
  EXPECT_STREQ(catalog()["catalogSchemaVersion"].GetString(), "1.0");
  const Value& meta = catalog()["catalogMetaData"];
  EXPECT_EQ(memberNames(meta),
            (std::vector<std::string>{"frameworkVersion", "platformVersion", "product", "vendor"}));
  EXPECT_STREQ(meta["frameworkVersion"].GetString(), "0.0.26");
  EXPECT_STREQ(meta["platformVersion"].GetString(), "4.15.0.1");
  EXPECT_STREQ(meta["product"].GetString(), "Lumo 40");
  EXPECT_STREQ(meta["vendor"].GetString(), "Corvane");
}

TEST(Catalog, IsPrettyPrintedWithTwoSpacesAndSpacedColons) {
  const std::string& text = catalogText();
  // rfind with position 0 can match only at the very start, so this is a prefix test that does not
  // search the rest of the text.
  EXPECT_EQ(text.rfind("{\n  \"catalogSchemaVersion\" : \"1.0\",\n  \"catalogMetaData\" : {\n"
                       "    \"frameworkVersion\" : \"0.0.26\",\n",
                       0),
            0u);
  // The checksum is part of the expected text, so a change to that of control.constants has to be
  // made here as well.
  EXPECT_NE(text.find("  \"kits\" : [ {\n    \"kitName\" : \"control.constants\",\n"
                      "    \"checksum\" : 3119265283,\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  }, {\n    \"kitName\" : \"control.conversion\",\n"), std::string::npos);
  EXPECT_NE(text.find("\"slots\" : [ {\n        \"name\" : \"meta\",\n        \"slotType\" : \"int\",\n"
                      "        \"facets\" : {\n          \"config\" : true\n        },\n"
                      "        \"default\" : 1\n      }, {\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  } ],\n  \"defaultApp\" : {\n"), std::string::npos);
  EXPECT_EQ(text.find('\t'), std::string::npos);
  // Every key is followed by " : " (a value may hold a colon of its own).
  size_t lineStart = 0;
  // Goes through the text line by line, relying on the layout that puts each key at the start of
  // its own line.
  while (lineStart < text.size()) {
    size_t lineEnd = text.find('\n', lineStart);
    // The last line need not end in a newline.
    if (lineEnd == std::string::npos) lineEnd = text.size();
    const std::string line = text.substr(lineStart, lineEnd - lineStart);
    const size_t open = line.find_first_not_of(' ');
    if (open != std::string::npos && line[open] == '"') {
      const size_t close = line.find('"', open + 1);
      // A line starting with a quoted string is taken as a key unless the closing quote is
      // followed by a comma or the end of the line, as with a plain string in an array. For a key,
      // the next three characters must be a space, a colon and a space.
      if (close != std::string::npos && close + 1 < line.size() && line[close + 1] != ',') {
        EXPECT_EQ(line.compare(close + 1, 3, " : "), 0) << "a key without spaces around its colon: " << line;
      }
    }
    lineStart = lineEnd + 1;
  }
}

TEST(Catalog, ListsEveryKitSortedByNameWithTheRegistryChecksum) {
  struct KitRow {
    const char* name;
    const char* display;
  };
  // Sorted by name, as the catalog lists them.
  const KitRow rows[] = {
      {"control.constants", "Constants"}, {"control.conversion", "Conversion"},
      {"control.energy", "Energy"},       {"control.hvac", "HVAC"},
      {"control.latches", "Latches"},     {"control.logic", "Logic"},
      {"control.math", "Math"},           {"control.points", "Points"},
      {"control.selects", "Selects"},     {"control.timing", "Timer"},
      {"control.util", "Util"},           {"core.comm", "Sys Comm"},
      {"core.sys", "Sys"},                {"corvane.conv", "Vyn Conversions"},
      {"corvane.io", "Vyn Io"},           {"corvane.xelo", "Vyn Xelo"},
  };
  ASSERT_FALSE(catalog().HasParseError());
  const Value& kits = catalog()["kits"];
  // rows is indexed by the catalog's position below, so a kit added to the registry and the
  // catalog also needs its row in the table above.
  ASSERT_EQ(kits.Size(), static_cast<unsigned>(core::NUM_KITS));
  // Each kit found in the catalog is struck off this set. A kit listed twice fails at its second
  // erase, and a name still left at the end was not in the catalog.
  std::set<std::string> registryKits;
  for (const core::Kit* k : core::KITS) registryKits.insert(k->name);
  for (unsigned i = 0; i < kits.Size(); i++) {
    const Value& kit = kits[i];
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(memberNames(kit), (std::vector<std::string>{"kitName", "checksum", "kitDisplayName", "types"}));
    EXPECT_STREQ(kit["kitName"].GetString(), rows[i].name);
    EXPECT_STREQ(kit["kitDisplayName"].GetString(), rows[i].display);
    const core::Kit& reg = core::Sys::findKit(rows[i].name);
    ASSERT_FALSE(reg.isNull());
    EXPECT_TRUE(registryKits.erase(reg.name));
    // Checksums use the full unsigned 32-bit range: 3119265283 is above the signed maximum of
    // 2147483647, so the signed accessors would not do.
    ASSERT_TRUE(kit["checksum"].IsUint());
    EXPECT_EQ(kit["checksum"].GetUint(), reg.checksum);
    EXPECT_TRUE(kit["types"].IsArray());
  }
  EXPECT_TRUE(registryKits.empty()) << "a registry kit missing from the catalog";
  // Index 11 is the row of core.comm. The loop compares the catalog with the registry, so a change
  // made in both would pass there; this fixed number catches it.
  EXPECT_EQ(kits[11]["checksum"].GetUint(), 3653002957u) << "core.comm";
}

TEST(Catalog, ListsEveryInstantiableTypeInIdOrderAndLeavesOutBaseAndValueTypes) {
  ASSERT_FALSE(catalog().HasParseError());
  int catalogued = 0;
  for (const Value& kit : catalog()["kits"].GetArray()) {
    const core::Kit& reg = core::Sys::findKit(kit["kitName"].GetString());
    SCOPED_TRACE(reg.name);
    std::vector<std::string> want;
    // The expected names come from the registry and are compared as one list, so a missing,
    // additional or misplaced type fails the test.
    for (const core::Type* t : cataloguedTypes(reg)) want.emplace_back(t->name);
    std::vector<std::string> got;
    for (const Value& type : kit["types"].GetArray()) {
      got.emplace_back(type["type"]["name"].GetString());
      EXPECT_EQ(memberNames(type["type"]), std::vector<std::string>{"name"});
      std::vector<std::string> keys = memberNames(type);
      const Value* facets = member(type, "facets");
      // "facets" is optional on a type, and when present it must stand between "type" and "slots".
      EXPECT_EQ(keys, facets ? (std::vector<std::string>{"type", "facets", "slots"})
                             : (std::vector<std::string>{"type", "slots"}));
      // An absent facets object or singleton key counts as not being a singleton. The comparison
      // below works in both directions, so a wrongly marked type fails just like an unmarked one.
      bool singleton = facets && member(*facets, "singleton") && (*facets)["singleton"].GetBool();
      EXPECT_EQ(singleton, SINGLETONS.count(got.back()) == 1) << got.back();
    }
    EXPECT_EQ(got, want);
    catalogued += static_cast<int>(got.size());
  }
  // Guards against an empty success: if both lists were empty for every kit, the comparisons above
  // would still pass.
  EXPECT_GE(catalogued, 6) << "App, Folder, ModService, PlatformService, CommLoss, CommService";
}

TEST(Catalog, SlotsMirrorTheRegistry) {
  ASSERT_FALSE(catalog().HasParseError());
  // These counters prove at the end that the loops really met slots, actions and buffers. With an
  // empty catalog the comparisons would never run.
  int slotsSeen = 0, actions = 0, strings = 0;
  for (const Value& kit : catalog()["kits"].GetArray()) {
    const core::Kit& reg = core::Sys::findKit(kit["kitName"].GetString());
    for (const Value& type : kit["types"].GetArray()) {
      const core::Type& t = reg.findType(type["type"]["name"].GetString());
      ASSERT_FALSE(t.isNull());
      const Value& slots = type["slots"];
      // This must be an ASSERT, because the loop below indexes the catalog's slots by the
      // registry's count.
      ASSERT_EQ(slots.Size(), static_cast<unsigned>(t.slotCount())) << t.name;
      for (int i = 0; i < t.slotCount(); i++) {
        const core::Slot& s = t.slot(i);
        const Value& js = slots[i];
        SCOPED_TRACE(std::string(reg.name) + "::" + t.name + "." + s.name);
        EXPECT_STREQ(js["name"].GetString(), s.name);
        EXPECT_EQ(js["slotType"].GetString(), slotTypeName(s));
        // Builds the key list in the order the catalog must use. A buffer slot with a default has
        // name, slotType, facets, default and length; without a default, "default" has to be
        // absent.
        std::vector<std::string> keys{"name", "slotType", "facets"};
        if (s.defaultValue != nullptr) keys.push_back("default");
        if (s.typeId() == core::VT_BUF) keys.push_back("length");
        EXPECT_EQ(memberNames(js), keys);
        if (s.typeId() == core::VT_BUF) {
          EXPECT_EQ(js["length"].GetInt(), s.length);
          // Counts every VT_BUF slot, raw buffers as well as text.
          strings++;
        }
        if (s.defaultValue != nullptr) {
          EXPECT_TRUE(defaultMatches(s, js["default"]));
        }
        const Value& facets = js["facets"];
        ASSERT_TRUE(facets.IsObject());
        // Pairs each facet name with the registry flag it mirrors. A facet must be present exactly
        // when its flag is set, and a present one must be true, so a facet written out as false
        // also fails.
        const std::pair<const char*, uint8_t> mirrored[] = {{"config", core::SLOT_FLAG_CONFIG},
                                                            {"input", core::SLOT_FLAG_INPUT},
                                                            {"action", core::SLOT_FLAG_ACTION},
                                                            {"operator", core::SLOT_FLAG_OPERATOR}};
        for (const auto& [facet, flag] : mirrored) {
          const Value* f = member(facets, facet);
          EXPECT_EQ(f != nullptr, (s.flags & flag) != 0) << facet;
          if (f != nullptr) {
            EXPECT_TRUE(f->IsBool() && f->GetBool()) << facet;
          }
        }
        // The output facet has no flag in the table above. It is required on actions and not
        // looked at on other slots.
        if (s.isAction()) {
          const Value* out = member(facets, "output");
          EXPECT_TRUE(out != nullptr && out->IsBool() && out->GetBool()) << "an action is an output";
          actions++;
        }
        slotsSeen++;
      }
    }
  }
  EXPECT_GT(slotsSeen, 0);
  EXPECT_GT(actions, 0);
  EXPECT_GT(strings, 0);
}

TEST(Catalog, EveryTypeBeginsWithMetaAndExeParam) {
  ASSERT_FALSE(catalog().HasParseError());
  for (const Value& kit : catalog()["kits"].GetArray()) {
    for (const Value& type : kit["types"].GetArray()) {
      SCOPED_TRACE(type["type"]["name"].GetString());
      const Value& slots = type["slots"];
      // Stops before slots 0 and 1 are indexed in a type that has fewer than two.
      ASSERT_GE(slots.Size(), 2u);
      const Value& meta = slots[0];
      EXPECT_STREQ(meta["name"].GetString(), "meta");
      EXPECT_STREQ(meta["slotType"].GetString(), "int");
      // Compares the complete facet list, so any further facet on this slot fails too, which the
      // check against the registry flags would not notice.
      EXPECT_EQ(memberNames(meta["facets"]), std::vector<std::string>{"config"});
      EXPECT_TRUE(meta["facets"]["config"].GetBool());
      EXPECT_EQ(meta["default"].GetInt(), 1);
      const Value& exe = slots[1];
      EXPECT_STREQ(exe["name"].GetString(), "exeParam");
      EXPECT_STREQ(exe["slotType"].GetString(), "byte");
      EXPECT_EQ(memberNames(exe["facets"]), (std::vector<std::string>{"config", "halvostType"}));
      EXPECT_TRUE(exe["facets"]["config"].GetBool());
      EXPECT_STREQ(exe["facets"]["halvostType"].GetString(), "vyn:ExeParam");
      EXPECT_EQ(exe["default"].GetInt(), 0);
    }
  }
}

// One component entry of the default application, without its children.
void expectComp(const Value& c, int id, const char* name, const char* kit, const char* type) {
  SCOPED_TRACE(name);
  // Props and children must be present, but their contents are left to the caller.
  EXPECT_EQ(memberNames(c), (std::vector<std::string>{"children", "props", "id", "name", "type"}));
  EXPECT_EQ(c["id"].GetInt(), id);
  EXPECT_STREQ(c["name"].GetString(), name);
  EXPECT_STREQ(c["type"]["kitName"].GetString(), kit);
  EXPECT_STREQ(c["type"]["name"].GetString(), type);
  // Joins the two names into one such as "core.sys::Folder" and looks it up, so the default
  // application cannot name a type that the registry lacks.
  EXPECT_FALSE(core::Sys::findType((std::string(kit) + "::" + type).c_str()).isNull());
}

TEST(Catalog, DefaultAppIsTheServicesApplicationInTheFileLayout) {
  ASSERT_FALSE(catalog().HasParseError());
  const Value& app = catalog()["defaultApp"];
  EXPECT_EQ(memberNames(app),
            (std::vector<std::string>{"comps", "kits", "links", "version", "product", "vendor"}));
  EXPECT_STREQ(app["version"].GetString(), "0.1");
  EXPECT_TRUE(app["product"].IsNull());
  EXPECT_TRUE(app["vendor"].IsNull());
  EXPECT_TRUE(app["links"].IsArray() && app["links"].Empty());
  const Value& kits = app["kits"];
  ASSERT_EQ(kits.Size(), 2u);
  EXPECT_STREQ(kits[0]["name"].GetString(), "core.sys");
  EXPECT_STREQ(kits[1]["name"].GetString(), "core.comm");
  // The checksums are compared with the registry and not with fixed numbers, so the default
  // application has to be updated whenever one of these kits changes.
  EXPECT_EQ(kits[0]["checksum"].GetUint(), core::Sys::findKit("core.sys").checksum);
  EXPECT_EQ(kits[1]["checksum"].GetUint(), core::Sys::findKit("core.comm").checksum);

  ASSERT_EQ(app["comps"].Size(), 1u);
  const Value& root = app["comps"][0];
  expectComp(root, 0, "app", "core.sys", "App");
  ASSERT_EQ(root["props"].Size(), 1u);
  EXPECT_STREQ(root["props"][0]["name"].GetString(), "deviceName");
  EXPECT_STREQ(root["props"][0]["value"].GetString(), "");
  ASSERT_EQ(root["children"].Size(), 1u);
  const Value& folder = root["children"][0];
  // Ids follow the tree from the top: the app is 0, its Services folder 1, and the three services
  // inside it 2, 3 and 4.
  expectComp(folder, 1, "Services", "core.sys", "Folder");
  const Value& services = folder["children"];
  ASSERT_EQ(services.Size(), 3u);
  expectComp(services[0], 2, "PlatformService", "core.sys", "PlatformService");
  expectComp(services[1], 3, "CommService", "core.comm", "CommService");
  expectComp(services[2], 4, "ModService", "core.sys", "ModService");
  const Value& props = services[2]["props"];
  ASSERT_EQ(props.Size(), 3u);
  EXPECT_STREQ(props[0]["name"].GetString(), "enable");
  EXPECT_TRUE(props[0]["value"].IsBool() && props[0]["value"].GetBool());
  EXPECT_STREQ(props[1]["name"].GetString(), "maxUpdateTime");
  EXPECT_EQ(props[1]["value"].GetInt64(), 5);
  EXPECT_STREQ(props[2]["name"].GetString(), "logLevel");
  EXPECT_EQ(props[2]["value"].GetInt64(), 2);

  // The application file reader takes it as it is.
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buf);
  // Writes out the defaultApp object alone, since the parser expects an application and not the
  // catalog around it.
  app.Accept(writer);
  // Copies the text into a writable vector. The + 1 takes in the NUL that StringBuffer places
  // after the text, so the parser receives a terminated string.
  std::vector<char> text(buf.GetString(), buf.GetString() + buf.GetSize() + 1);
  platform::FakeEnv fake;
  // Declared before the parser, so the fake environment is still in place when the parser is
  // destroyed.
  platform::ScopedEnv scoped(&fake);
  bool console = core::Log::optionalConsole;
  core::Log::optionalConsole = false;
  core::VynParser parser;
  bool parsed = parser.loadVynFromBuffer(text.data());
  // Restored before the ASSERT below, which would leave the test at once on failure and keep
  // console output switched off for later tests.
  core::Log::optionalConsole = console;
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parser.getVersion(), 1u);
  EXPECT_EQ(parser.kitCount, 2);
  ASSERT_NE(parser.comps, nullptr);
  EXPECT_STREQ(parser.comps->typeName, "App");
  ASSERT_NE(parser.comps->children, nullptr);
  // Goes from the app to its first child, the Services folder, and on to that folder's first
  // child. Siblings are chained through next, so the ids also show that the parser kept the order
  // of the file.
  const core::CompsEntry* svc = parser.comps->children->children;
  std::vector<int> ids;
  for (; svc != nullptr; svc = svc->next) ids.push_back(svc->id);
  EXPECT_EQ(ids, (std::vector<int>{2, 3, 4}));
}

// The memory store serves the compressed bytes under "&catalog.json" for
// reading only; "catalog.json" is an ordinary file of the working directory.
TEST(Catalog, MemoryStoreServesTheCompressedBytesOnlyUnderItsName) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  char dir[] = "/tmp/vyncat.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // File names without a directory now refer to the temporary directory, so the plain catalog.json
  // written below does not touch the real working directory.
  ASSERT_EQ(chdir(dir), 0);
  platform::FakeEnv fake;
  platform::ScopedEnv scoped(&fake);
  bool console = core::Log::optionalConsole;
  core::Log::optionalConsole = false;
  core::FileStore::resetForTests();
  ASSERT_TRUE(core::initFileStores(core::catalogFile()));

  core::File served("&catalog.json");
  // The store is picked from the name when the File is built, which is why the stores are
  // registered first.
  ASSERT_EQ(served.store, &core::memfs);
  // Both writing modes must be refused before the read-only open is tried.
  EXPECT_FALSE(served.store->open(served, "w"));
  EXPECT_FALSE(served.store->open(served, "m"));
  ASSERT_TRUE(served.store->open(served, "r"));
  // The size is that of the compressed bytes; a client has to inflate them itself.
  EXPECT_EQ(served.store->size(served), core::CATALOG_DATA_SIZE);
  // One byte more than the catalog holds, so the read below asks for too much and must still
  // return the exact size, which shows that the file ends there.
  std::vector<unsigned char> bytes(core::CATALOG_DATA_SIZE + 1);
  EXPECT_EQ(served.store->readBytes(served, bytes.data(), 0, static_cast<int>(bytes.size())),
            core::CATALOG_DATA_SIZE);
  EXPECT_EQ(std::memcmp(bytes.data(), core::CATALOG_DATA, core::CATALOG_DATA_SIZE), 0);
  // Inflating what was served must give the same text that the other tests examine.
  EXPECT_EQ(inflateAll(bytes.data(), core::CATALOG_DATA_SIZE), catalogText());
  EXPECT_TRUE(served.store->close(served));

  // Created with plain stdio and not through a store, so that the lookup below finds a file
  // already on disk. Its name differs from the served one by the leading ampersand alone.
  FILE* fp = std::fopen("catalog.json", "wb");
  ASSERT_NE(fp, nullptr);
  std::fputs("plain", fp);
  std::fclose(fp);
  core::File plain("catalog.json");
  EXPECT_EQ(plain.store, &core::sysfs);
  ASSERT_TRUE(plain.store->open(plain, "r"));
  // fputs does not write the terminating NUL, so "plain" takes 5 bytes.
  EXPECT_EQ(plain.store->size(plain), 5);
  EXPECT_EQ(plain.store->read(plain), 'p');
  EXPECT_TRUE(plain.store->close(plain));

  // Undoes the changes to shared state so that later tests start clean, and leaves the temporary
  // directory before deleting it.
  core::FileStore::resetForTests();
  core::Log::optionalConsole = console;
  EXPECT_EQ(chdir(cwd), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
