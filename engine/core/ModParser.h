// The mods file's JSON text: the persistent properties modified since the
// application file was last written, per component.
//
// Layout: {"comps": [ {"props": [ property objects ], "id": <id>,
// "name": <component name>} ... ], "app": <tag>}. A property object is
// "name", "value" and, for the status kinds, "status" (an integer). "app"
// is the tag of the application file the mods belong to (see ModUtil.h);
// it is optional. Numbers follow the rules of core/JsonText.h; when
// reading, only an integer "status" counts.
//
// Reading logs the reason of a failure at error level to the App log.
// A parser owns the lists it builds and frees them in release() (or its
// destructor). Engine thread only.
#pragma once

#include <cstdint>

#include "core/JsonText.h"

namespace core {

class OutStream;
struct ConfigProps;

struct ModEntry {
  static constexpr int NAME_SIZE = 64;

  int id;
  char name[NAME_SIZE];
  ConfigProps* props;
  ModEntry* next;
};

class ModParser final {
 public:
  ModParser() = default;
  ~ModParser() { release(); }
  ModParser(const ModParser&) = delete;
  ModParser& operator=(const ModParser&) = delete;

  // Parses the whole text (in place: the text is changed) into comps.
  // False, with the reason logged and kept in `failure`, on any failure;
  // the entries read before it stay until release().
  bool loadMod(char* text);
  bool processComps(const JsonValue& list);
  bool processCompsItem(const JsonValue& item, ModEntry*** tail);
  bool processCompsItemProp(const JsonValue& prop, ConfigProps*** tail);

  // One entry (id, name, saveMods() records) per component of Sys::app
  // that has modified properties, in id order. False ("Out of memory in
  // ModParser::genModFromApp") when memory runs out.
  bool genModFromApp();
  // Prints comps as formatted JSON into the parser's text buffer; false
  // when it cannot grow ("Unable create root node" / "... comps node").
  bool createMod();
  void createComps(json::Writer& w, const ModEntry* list);
  void createSlots(json::Writer& w, const ConfigProps* props);
  // createMod(), then all bytes to `out` in one writeBytes call.
  bool saveMod(OutStream& out);
  const char* text() const { return text_.data(); }
  size_t textSize() const { return text_.size(); }

  void release();
  static void releaseComps(ModEntry* list);
  static void releaseProps(ConfigProps* list);

  ModEntry* comps = nullptr;
  // The "app" tag: read from the text, or written when hasAppTag is set.
  bool hasAppTag = false;
  uint64_t appTag = 0;
  // Why loadMod() failed (a static text), or nullptr.
  const char* failure = nullptr;

 private:
  void failed(const char* why);
  json::TextOut text_;
};

}  // namespace core
