// The application file's JSON text, turned into plain entry lists and back.
//
// Layout (a JSON object; the writer emits the keys in this order):
//   "comps":   [ one component entry: the App, id 0, holding the tree ]
//   "kits":    [ {"checksum": <uint32>, "name": <kit name>} ... ]
//   "links":   [ {"from": "<id>.<slot>", "to": "<id>.<slot>"} ... ]
//   "version": "0.1"     (major "." minor; major * 65536 + minor)
//   "product": "Lumo 40"
//   "vendor":  "Corvane"
// Component entry: "children" (entries, in sibling order), "props" (property
// objects: "name", "value" and for the status kinds "status"), "id",
// "name", "type": {"kitName": <kit>, "name": <type>}.
// Numbers follow the rules of core/JsonText.h.
//
// Reading fills the lists in file order and logs the reason of a failure at
// error level to the App log; every list is released together by release()
// (or the destructor), which also frees the entries' memory. Writing builds the lists from the App's tree, then the
// text, then hands the text to a stream in one write. A parser is used by
// one thread at a time (the engine thread).
#pragma once

#include <cstdint>

#include "core/JsonText.h"

namespace core {

class Component;
class OutStream;
struct ConfigProps;

struct CompsEntry {
  static constexpr int NAME_SIZE = 64;

  CompsEntry* children;  // in sibling order
  ConfigProps* props;    // in slot (file) order
  int id;
  char name[NAME_SIZE];
  char kitName[NAME_SIZE];
  char typeName[NAME_SIZE];
  CompsEntry* next;
};

struct KitEntry {
  uint32_t checksum;
  char name[CompsEntry::NAME_SIZE];
  KitEntry* next;
};

struct LinkEntry {
  int fromId;
  int toId;
  char fromSlot[CompsEntry::NAME_SIZE];
  char toSlot[CompsEntry::NAME_SIZE];
  LinkEntry* next;
};

class VynParser final {
 public:
  static constexpr int NAME_SIZE = CompsEntry::NAME_SIZE;

  VynParser() = default;
  ~VynParser() { release(); }
  VynParser(const VynParser&) = delete;
  VynParser& operator=(const VynParser&) = delete;

  // ---- reading ----------------------------------------------------------
  // Parses the whole text (in place: the text is changed). False, with the
  // reason logged, when it is null ("buffer is null"), not JSON ("wrong
  // value") or misses a required key. Lists read before a failure stay
  // until release().
  bool loadVynFromBuffer(char* text);
  // Why the last reading step failed (its log line), or "".
  const char* failure() const { return failure_; }
  bool processVynItems(const JsonValue& root);
  bool processComps(const JsonValue& comps);
  // One entry of a list; `atRoot` picks the message of an element that is
  // no object. `depth` counts component levels (the root list is 1).
  bool processCompsItem(const JsonValue& item, CompsEntry*** tail, bool atRoot, int depth);
  bool processCompsItemChild(const JsonValue& children, CompsEntry* entry, int depth);
  bool processCompsItemProp(const JsonValue& prop, ConfigProps*** tail);
  bool processCompsItemType(const JsonValue& type, CompsEntry* entry);
  bool processKits(const JsonValue& kits);
  bool processKitsItem(const JsonValue& item);
  bool processLinks(const JsonValue& links);
  bool processLinksItem(const JsonValue& item);

  // ---- writing ----------------------------------------------------------
  // One entry per component, depth first from `app` (which must be the
  // App): id, name, type, saveProps() and then the children. False ("Out of
  // memory in genComps") when memory runs out, or when the tree is deeper
  // than json::MAX_TREE_DEPTH or its sibling chains do not end.
  bool genCompsFromApp(Component* app);
  // The entry of `c` and its subtree; nullptr on failure.
  CompsEntry* genComps(Component* c, int depth);
  // Append to the kit and link lists; false when out of memory.
  bool addKit(const char* name, uint32_t checksum);
  bool addLink(int fromId, int toId, const char* fromSlot, const char* toSlot);
  // Version text "%d.%d" of the high and low 16 bits, and the reverse
  // (0 when the text has no '.').
  void setVersion(unsigned version);
  unsigned getVersion() const;
  const char* getProduct() const { return product; }
  const char* getVendor() const { return vendor; }
  void setProduct(const char* text);
  void setVendor(const char* text);

  // Prints the lists as formatted JSON into the parser's text buffer. False
  // when the buffer cannot grow (logged as "Unable create ... node").
  bool createVyn();
  void createComps(json::Writer& w, const CompsEntry* list);
  void createSlots(json::Writer& w, const ConfigProps* props);
  void createLinks(json::Writer& w);
  // createVyn(), then all bytes to `out` in one writeBytes call.
  bool saveVyn(OutStream& out);
  // The text of the last createVyn().
  const char* text() const { return text_.data(); }
  size_t textSize() const { return text_.size(); }

  // Frees every list (property texts included).
  void release();

  CompsEntry* comps = nullptr;
  KitEntry* kits = nullptr;
  LinkEntry* links = nullptr;
  char version[NAME_SIZE] = {};
  int kitCount = 0;
  int maxCompId = 0;  // highest component id seen while reading
  char product[NAME_SIZE] = {};
  char vendor[NAME_SIZE] = {};

 private:
  // Logs the line (App log, error level) and keeps it as failure().
  void fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  static void freeComps(CompsEntry* list);
  template <class T>
  T* allocEntry(const char* oomText);

  KitEntry** kitTail_ = &kits;
  LinkEntry** linkTail_ = &links;
  int genBudget_ = 0;  // entries genComps may still make
  bool genOutOfMemory_ = false;
  json::TextOut text_;
  json::Arena arena_;
  char failure_[160] = {};  // the entries; their property lists are malloc'd
};

}  // namespace core
