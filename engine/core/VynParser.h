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
// Reading takes the text as a stream of JSON events (it never holds the
// whole text or a document of it) and hands each component entry and link
// to a sink as soon as it is complete: loadVynFromBuffer's sink fills the
// parser's lists in file order, the App's load builds the components
// directly. The version, product, vendor and kits stay in the parser.
// Every check is made as if the whole text were read first and then walked
// in the order of the layout: a text that is no JSON is refused as such,
// and of several faults the one that walk meets first is the one told.
// The reason of a failure is logged at error level to the App log. Every
// list is released together by release() (or the destructor), which also
// frees the entries' memory. Writing builds the lists from the App's tree,
// then the text, then hands the text to a stream in one write. A parser is
// used by one thread at a time (the engine thread).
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

// Receives the component entries and links of a text while it is read.
// Entries come depth first: openComp() when an entry begins, then its
// children (each opened and closed), then closeComp() with the entry
// itself. After the first fault the reader hands over nothing more, so an
// entry may be opened and never closed. Links come in file order.
class VynSink {
 public:
  virtual void openComp() = 0;
  // `entry` holds id, name, kit and type names and the property list, which
  // the sink takes (children and next are unset). `atRoot`: an entry of the
  // top "comps" list.
  // False when memory ran out: the reader refuses the text with
  // "CompsEntry memory allocation failure".
  virtual bool closeComp(CompsEntry& entry, bool atRoot) = 0;
  // The top "comps" value has been read whole (comps may come after links
  // in a text that is not in the writer's order).
  virtual void compsDone() = 0;
  // False when memory ran out ("LinkEntry memory allocation failure").
  virtual bool link(const LinkEntry& link) = 0;

 protected:
  ~VynSink() = default;
};

class VynParser final {
 public:
  static constexpr int NAME_SIZE = CompsEntry::NAME_SIZE;

  VynParser() = default;
  ~VynParser() { release(); }
  VynParser(const VynParser&) = delete;
  VynParser& operator=(const VynParser&) = delete;

  // ---- reading ----------------------------------------------------------
  // Reads the whole text into the lists (the text is not changed). False,
  // with the reason logged, when it is null ("buffer is null"), not JSON
  // ("wrong value") or misses a required key. Lists read before a failure
  // stay until release().
  bool loadVynFromBuffer(char* text);
  // Reads the whole text from `in` (and then drains it), handing its
  // entries and links to `sink` and keeping version, product, vendor and
  // kits. False, with the reason logged as by loadVynFromBuffer, when the
  // text does not read; false with nothing logged and failure() "" when
  // the stream's source failed (in.failed()).
  bool readVyn(json::TextStream& in, VynSink& sink);
  // Why the last reading step failed (its log line), or "".
  const char* failure() const { return failure_; }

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
  class Reader;
  class ListSink;

  // Logs the line (App log, error level) and keeps it as failure().
  void fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  static void freeComps(CompsEntry* list);
  template <class T>
  T* allocEntry(const char* oomText);
  // addKit and addLink without a log line when memory runs out.
  bool appendKit(const char* name, uint32_t checksum);
  bool appendLink(int fromId, int toId, const char* fromSlot, const char* toSlot);

  KitEntry** kitTail_ = &kits;
  LinkEntry** linkTail_ = &links;
  int genBudget_ = 0;  // entries genComps may still make
  bool genOutOfMemory_ = false;
  json::TextOut text_;
  json::Arena arena_;
  char failure_[160] = {};  // the entries; their property lists are malloc'd
};

}  // namespace core
