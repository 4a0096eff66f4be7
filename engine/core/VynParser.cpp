/*
 * Reads an application's JSON text into lists of components, kits and links, and prints such lists
 * back as JSON. When reading, readVyn() drives a Reader, which keeps a stack of open frames and
 * hands finished components and links to a VynSink, while kits and the version go straight into
 * the parser. ListSink builds the parser's lists; genCompsFromApp() fills the component list from
 * the App instead. createVyn() prints the lists into text_, and saveVyn() sends that to a stream.
 * Entries live in the arena but property lists are freed one by one, so release() frees those
 * first.
 */
#include "core/VynParser.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/App.h"
#include "core/ConfigProps.h"
#include "core/Log.h"
#include "core/Streams.h"
#include "core/Sys.h"
#include "base/PlatUtil.h"

namespace core {

namespace {

// Null gives the empty text and longer text is cut, so out is terminated in each case. size must
// be at least 1, since size - 1 is unsigned and would wrap.
void copyText(char* out, size_t size, const char* text) {
  const size_t n = text != nullptr ? strnlen(text, size - 1) : 0;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// "<id>.<slot>" into `out`; the length.
size_t linkEnd(char* out, int id, const char* slot) {
  // Twelve characters hold any int, the longest being -2147483648 with 11, so to_chars cannot fail
  // here. With the dot, the cut slot name and the terminator the text needs at most 12 + NAME_SIZE
  // bytes, which the 16 + NAME_SIZE buffer in createLinks() covers.
  char* p = std::to_chars(out, out + 12, id).ptr;
  *p++ = '.';
  const size_t n = strnlen(slot, VynParser::NAME_SIZE - 1);
  std::memcpy(p, slot, n);
  p[n] = '\0';
  return static_cast<size_t>(p + n - out);
}

// "<id>.<slot>": the id is the decimal number before the first '.', read
// as atoi would (saturated), the slot name everything after it (63
// characters kept). False without a '.'.
bool splitLinkEnd(const char* text, size_t len, int* id, char* slot) {
  // The first dot decides, so "12.a.b" is id 12 and slot "a.b". The text is bounded by len
  // throughout and needs no terminator.
  const char* dot = static_cast<const char*>(std::memchr(text, '.', len));
  if (dot == nullptr) return false;
  const char* p = text;
  while (p < dot && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')) ++p;
  bool negative = false;
  if (p < dot && (*p == '-' || *p == '+')) negative = *p++ == '-';
  int64_t v = 0;
  for (; p < dot && *p >= '0' && *p <= '9'; ++p) {
    // Digits stop counting once v reaches the int maximum, which keeps the int64 from overflowing
    // on a long number: "99999999999.x" stops growing at 9999999999 and is clamped to 2147483647
    // below. Text without leading digits, such as "x.out", gives id 0.
    if (v < std::numeric_limits<int>::max()) v = v * 10 + (*p - '0');
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int>::max()) v = std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) v = std::numeric_limits<int>::min();
  *id = static_cast<int>(v);
  size_t n = len - static_cast<size_t>(dot + 1 - text);
  if (n > static_cast<size_t>(VynParser::NAME_SIZE - 1)) n = VynParser::NAME_SIZE - 1;
  std::memcpy(slot, dot + 1, n);
  slot[n] = '\0';
  return true;
}

// An integer keeps its low 32 bits, whereas a floating-point number is clamped to 0 to 4294967295
// and loses its fraction, so 7.9 gives 7. NaN fails the test d > 0 and gives 0, which avoids an
// undefined conversion.
uint32_t toChecksum(const json::Scalar& v) {
  if (v.kind == json::Scalar::DOUBLE) {
    const double d = v.d;
    if (!(d > 0)) return 0;
    if (d >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(d);
  }
  return static_cast<uint32_t>(v.i);
}

// A JSON string into a name field of `size` bytes, cut to size - 1 bytes.
void copyName(const json::Scalar& v, char* out, size_t size) {
  size_t n = v.kind == json::Scalar::STRING ? v.len : 0;
  if (n > size - 1) n = size - 1;
  if (n > 0) std::memcpy(out, v.s, n);
  out[n] = '\0';
}

}  // namespace

// No constructor runs on the arena memory. appendKit(), appendLink() and genComps() leave next
// unset, so they count on alloc() handing out zeroed bytes to end their lists. With oomText null
// the caller reports the failure itself.
template <class T>
T* VynParser::allocEntry(const char* oomText) {
  T* e = static_cast<T*>(arena_.alloc(sizeof(T)));
  if (e == nullptr && oomText != nullptr) fail("%s", oomText);
  return e;
}

// ---- reading --------------------------------------------------------------

// The reader's state machine over the JSON events. Each fault gets its place
// in the walk that reading a whole document would make (the root's "comps",
// "kits", "links", "version" in that order; in an entry "children" before
// its subtree, then "props", "id", "name", "type"; elements in order),
// written as a path of numbers compared in order; the smallest one is told.
// Once a fault is seen, nothing more goes to the sink, but the text is read
// to its end: a text that is no JSON is refused as such whatever else is
// wrong in it.
class VynParser::Reader final : public json::Events {
 public:
  Reader(VynParser& parser, VynSink& sink) : parser_(parser), sink_(sink) {
    frames_.reserve(16);
    path_.reserve(16);
  }
  // Only entries still open are left here, as when the JSON breaks off inside a component;
  // endEntry() has passed on or freed the properties of closed ones.
  ~Reader() {
    for (Entry& e : entries_) ConfigProps::freeList(e.entry.props);
  }

  // After the parse: the fault to tell, or nullptr.
  const char* fault() const { return faulted_ ? faultText_ : nullptr; }
  bool productSeen() const { return productSeen_; }
  bool vendorSeen() const { return vendorSeen_; }

  void startObject() override { value(OBJECT, nullptr); }
  void startArray() override { value(ARRAY, nullptr); }
  void scalar(const json::Scalar& v) override { value(SCALAR, &v); }

  void key(const char* s, size_t len) override {
    // An unknown or repeated key leaves f.key at -1, and the value that follows is then read past.
    Frame& f = frames_.back();
    if (f.kind == SKIP) return;
    f.key = -1;
    const KeyName* names = keyNames(f.kind);
    for (int k = 0; names != nullptr && names[k].text != nullptr; ++k) {
      if (names[k].len == len && std::memcmp(names[k].text, s, len) == 0) {
        // The first member of a name counts; a later one is skipped.
        if ((f.seen & (1u << k)) == 0) {
          f.seen |= 1u << k;
          f.key = k;
        }
        return;
      }
    }
  }

  void endObject() override { end(); }
  void endArray() override { end(); }

 private:
  enum Kind : uint8_t { ROOT, COMPS, ENTRY, PROPS, PROP, TYPE, KITS, KIT, LINKS, LINK, SKIP };
  enum ValueKind : uint8_t { SCALAR, OBJECT, ARRAY };
  // Keys of the objects, by their place in the walk.
  enum RootKey { R_COMPS, R_KITS, R_LINKS, R_VERSION, R_PRODUCT, R_VENDOR };
  enum EntryKey { E_CHILDREN, E_PROPS, E_ID, E_NAME, E_TYPE };
  // Places of an entry's own checks in the walk.
  enum EntryStep { S_ITEM, S_NO_CHILDREN, S_CHILDREN, S_NO_PROPS, S_PROPS, S_ID, S_NAME, S_TYPE, S_KIT_NAME,
                   S_TYPE_NAME };

  struct Frame {
    Kind kind;
    int key = -1;        // the member whose value comes next, -1 for one not used
    unsigned seen = 0;   // the members met so far, by key
    int count = 0;       // a list: its elements so far; SKIP: its open nesting
    int depth = 0;       // COMPS: the component level of its entries (top list 1)
    size_t pathLen = 0;  // path_ before the frame
  };

  // An entry being read.
  struct Entry {
    CompsEntry entry{};
    ConfigProps* lastProp = nullptr;
    bool hasChildren = false, hasProps = false, idOk = false, nameOk = false, typeOk = false, kitOk = false,
         typeNameOk = false;
  };

  struct KeyName {
    const char* text;
    size_t len;
  };
#define VYN_KEY(text) {text, sizeof text - 1}
  // The members each object kind reads, by key number; {nullptr, 0} ends.
  static const KeyName* keyNames(Kind kind) {
    // The position in each table is the key number: it must match RootKey and EntryKey, and the
    // literal 0, 1 and 2 the other kinds are tested against. It is also the bit used in
    // Frame::seen.
    static const KeyName kRoot[] = {VYN_KEY("comps"),   VYN_KEY("kits"),    VYN_KEY("links"), VYN_KEY("version"),
                                    VYN_KEY("product"), VYN_KEY("vendor"), {nullptr, 0}};
    static const KeyName kEntry[] = {VYN_KEY("children"), VYN_KEY("props"), VYN_KEY("id"), VYN_KEY("name"),
                                     VYN_KEY("type"),     {nullptr, 0}};
    static const KeyName kProp[] = {VYN_KEY("name"), VYN_KEY("value"), VYN_KEY("status"), {nullptr, 0}};
    static const KeyName kType[] = {VYN_KEY("kitName"), VYN_KEY("name"), {nullptr, 0}};
    static const KeyName kKit[] = {VYN_KEY("checksum"), VYN_KEY("name"), {nullptr, 0}};
    static const KeyName kLink[] = {VYN_KEY("from"), VYN_KEY("to"), {nullptr, 0}};
    switch (kind) {
      case ROOT: return kRoot;
      case ENTRY: return kEntry;
      case PROP: return kProp;
      case TYPE: return kType;
      case KIT: return kKit;
      case LINK: return kLink;
      default: return nullptr;
    }
  }
#undef VYN_KEY

  // push_back may move frames_, so a Frame reference taken before a push is dead after it; callers
  // read counts and depth out first and touch the frame no more. The path length is saved before
  // the steps are added, so end() can cut exactly these off.
  void push(Kind kind, std::initializer_list<int> steps, int depth = 0) {
    Frame f;
    f.kind = kind;
    f.depth = depth;
    f.pathLen = path_.size();
    path_.insert(path_.end(), steps);
    frames_.push_back(f);
  }
  void skip() { push(SKIP, {}); }

  // A fault at the current place followed by `steps`.
  void fault(std::initializer_list<int> steps, const char* text) {
    // For example, a number as first item of "kits" is placed at 1,1,0,0. If a later "comps" has a
    // first entry without an id, its place 0,1,0,5 sorts lower and replaces it. At equal places
    // the earlier text stays. Only the pointer is kept, so text must outlive the reader, as
    // literals do.
    key_.assign(path_.begin(), path_.end());
    key_.insert(key_.end(), steps);
    if (!faulted_ || std::lexicographical_compare(key_.begin(), key_.end(), faultKey_.begin(), faultKey_.end())) {
      faultKey_.swap(key_);
      faultText_ = text;
    }
    faulted_ = true;
  }

  // A value begins: a scalar, or an object or array that opens a frame.
  void value(ValueKind kind, const json::Scalar* v) {
    if (frames_.empty()) {
      if (kind == OBJECT) return push(ROOT, {});
      fault({R_COMPS, 0}, "comps: parser wrongly");
      if (kind != SCALAR) skip();
      return;
    }
    Frame& f = frames_.back();
    switch (f.kind) {
      case SKIP:
        if (kind != SCALAR) ++f.count;
        return;
      case ROOT: return rootValue(f, kind, v);
      case COMPS: return compsElement(f, kind);
      case ENTRY: return entryValue(f, kind, v);
      case PROPS:
        if (kind == OBJECT) {
          // One prop_ is enough because properties cannot nest: an object inside one is skipped.
          // The same holds for kit_ and link_, while components nest and need the entries_ stack.
          prop_ = Prop{};
          return push(PROP, {f.count++});
        }
        fault({f.count++, 0}, "comps config: name parser wrongly");
        break;
      case PROP: return propValue(f, kind, v);
      case TYPE: {
        Entry& e = entries_.back();
        if (f.key == 0 && kind == SCALAR && v->kind == json::Scalar::STRING) {
          copyName(*v, e.entry.kitName, sizeof e.entry.kitName);
          e.kitOk = true;
        } else if (f.key == 1 && kind == SCALAR && v->kind == json::Scalar::STRING) {
          copyName(*v, e.entry.typeName, sizeof e.entry.typeName);
          e.typeNameOk = true;
        }
        break;
      }
      case KITS:
        if (kind == OBJECT) {
          kit_ = Kit{};
          return push(KIT, {f.count++});
        }
        fault({f.count++, 0}, "kit item: parser wrongly");
        break;
      case KIT:
        if (f.key == 0 && kind == SCALAR && v->isNumber()) {
          kit_.checksum = toChecksum(*v);
          kit_.checksumOk = true;
        } else if (f.key == 1 && kind == SCALAR && v->kind == json::Scalar::STRING) {
          copyName(*v, kit_.name, sizeof kit_.name);
          kit_.nameOk = true;
        }
        break;
      case LINKS:
        if (kind == OBJECT) {
          link_ = LinkRead{};
          return push(LINK, {f.count++});
        }
        fault({f.count++, 0}, "link item: parser wrongly");
        break;
      case LINK:
        if (f.key >= 0 && kind == SCALAR && v->kind == json::Scalar::STRING) {
          LinkRead& l = link_;
          if (f.key == 0) {
            l.from = splitLinkEnd(v->s, v->len, &l.entry.fromId, l.entry.fromSlot) ? OK : WRONG_FORMAT;
          } else {
            l.to = splitLinkEnd(v->s, v->len, &l.entry.toId, l.entry.toSlot) ? OK : WRONG_FORMAT;
          }
        } else if (f.key >= 0) {
          (f.key == 0 ? link_.from : link_.to) = NO_TEXT;
        }
        break;
    }
    if (kind != SCALAR) skip();
  }

  void rootValue(Frame& f, ValueKind kind, const json::Scalar* v) {
    switch (f.key) {
      // The sink hears compsDone() once the component list is over: at the end of the array, at
      // once for a scalar, or after a skipped object, for which compsPending_ waits until end() is
      // back at the root.
      case R_COMPS:
        if (kind == ARRAY) return push(COMPS, {R_COMPS, 1}, 1);
        // Not an array: no components.
        if (kind != SCALAR) {
          compsPending_ = true;
          return skip();
        }
        compsDone();
        return;
      // A "kits", "links" or "comps" that is no array reads as an empty list without a fault,
      // because endRoot() asks only whether the member was seen. A version that is no string does
      // fault.
      case R_KITS:
        if (kind == ARRAY) return push(KITS, {R_KITS, 1});
        break;
      case R_LINKS:
        if (kind == ARRAY) return push(LINKS, {R_LINKS, 1});
        break;
      case R_VERSION:
        versionOk_ = kind == SCALAR && v->kind == json::Scalar::STRING;
        if (versionOk_) copyName(*v, parser_.version, sizeof parser_.version);
        break;
      case R_PRODUCT:
        productSeen_ = kind == SCALAR && v->kind == json::Scalar::STRING;
        if (productSeen_) copyName(*v, parser_.product, sizeof parser_.product);
        break;
      case R_VENDOR:
        vendorSeen_ = kind == SCALAR && v->kind == json::Scalar::STRING;
        if (vendorSeen_) copyName(*v, parser_.vendor, sizeof parser_.vendor);
        break;
      default:
        break;
    }
    if (kind != SCALAR) skip();
  }

  void compsElement(Frame& f, ValueKind kind) {
    const int index = f.count++;
    const bool atRoot = f.depth == 1;
    // Top-level entries have depth 1, so trees up to MAX_TREE_DEPTH levels pass, the same bound
    // genComps() keeps. A deeper entry is skipped whole and never reaches entries_.
    if (kind != OBJECT || f.depth > json::MAX_TREE_DEPTH) {
      fault({index, S_ITEM}, atRoot ? "comp item: parser wrongly" : "child item parsing failure");
      if (kind != SCALAR) skip();
      return;
    }
    const int depth = f.depth;
    push(ENTRY, {index}, depth);
    entries_.emplace_back();
    // openComp() and closeComp() bracket a component in the sink, children inside their parent. A
    // fault in between stops the calls, so a sink must cope with components that stay open.
    if (!faulted_) sink_.openComp();
  }

  void entryValue(Frame& f, ValueKind kind, const json::Scalar* v) {
    Entry& e = entries_.back();
    switch (f.key) {
      case E_CHILDREN:
        e.hasChildren = true;
        if (kind == ARRAY) return push(COMPS, {S_CHILDREN}, f.depth + 1);
        break;
      case E_PROPS:
        e.hasProps = true;
        if (kind == ARRAY) return push(PROPS, {S_PROPS});
        break;
      case E_ID:
        e.idOk = kind == SCALAR && v->isNumber();
        if (e.idOk) {
          e.entry.id = json::toInt(*v);
          if (e.entry.id > parser_.maxCompId) parser_.maxCompId = e.entry.id;
        }
        break;
      case E_NAME:
        e.nameOk = kind == SCALAR && v->kind == json::Scalar::STRING;
        if (e.nameOk) copyName(*v, e.entry.name, sizeof e.entry.name);
        break;
      case E_TYPE:
        e.typeOk = kind == OBJECT;
        // No path step is added: kitName and name are judged in endEntry(), relative to the entry.
        if (e.typeOk) return push(TYPE, {});
        break;
      default:
        break;
    }
    if (kind != SCALAR) skip();
  }

  void propValue(Frame& f, ValueKind kind, const json::Scalar* v) {
    json::Scalar read;  // an array or object: NUL
    if (kind == SCALAR) read = *v;
    switch (f.key) {
      case 0:
        prop_.nameOk = read.kind == json::Scalar::STRING;
        if (prop_.nameOk) prop_.name.assign(read.s, read.len);
        break;
      case 1:
        prop_.hasValue = true;
        prop_.value = read;
        if (read.kind == json::Scalar::STRING) {
          // The string is copied and the borrowed pointer dropped, so nothing depends on the
          // parser's buffer once this event returns; endProp() points the value at the copy.
          prop_.text.assign(read.s, read.len);
          prop_.value.s = nullptr;
        }
        break;
      case 2:
        prop_.hasStatus = true;
        prop_.status = read;
        prop_.status.s = nullptr;
        break;
      default:
        break;
    }
    if (kind != SCALAR) skip();
  }

  // An object or array ends.
  void end() {
    Frame f = frames_.back();
    // A skip frame starts at 0, counts up for each nested opening and leaves when it drops below
    // 0. Skipping {"a":[1]}: the brace pushes the frame, [ makes the count 1, ] makes it 0 and
    // returns, and } makes it -1 and pops.
    if (f.kind == SKIP && --frames_.back().count >= 0) return;
    frames_.pop_back();
    switch (f.kind) {
      case ROOT: endRoot(f); break;
      case COMPS:
        if (f.depth == 1) compsDone();
        break;
      case ENTRY: endEntry(f); break;
      case PROP: endProp(); break;
      case KIT: endKit(); break;
      case LINK: endLink(); break;
      case SKIP:
        if (compsPending_ && frames_.size() == 1) {
          compsPending_ = false;
          compsDone();
        }
        break;
      default:
        break;
    }
    // Cut back only after the handlers ran, since the faults they raise are placed relative to the
    // closing frame's path.
    path_.resize(f.pathLen);
  }

  void compsDone() {
    if (!faulted_) sink_.compsDone();
  }

  void endRoot(const Frame& f) {
    // Step 0 places a missing list before any fault inside one, which starts with step 1. These
    // checks wait for the end of the root because members may come in any order.
    if ((f.seen & (1u << R_COMPS)) == 0) fault({R_COMPS, 0}, "comps: parser wrongly");
    if ((f.seen & (1u << R_KITS)) == 0) fault({R_KITS, 0}, "kits: parser wrongly");
    if ((f.seen & (1u << R_LINKS)) == 0) fault({R_LINKS, 0}, "links: parser wrongly");
    if (!versionOk_) fault({R_VERSION}, "version: parser wrongly");
  }

  void endEntry(const Frame& f) {
    Entry& e = entries_.back();
    // The entry's own checks in the order of the walk; the first one
    // failing is its fault.
    const char* text = nullptr;
    int step = 0;
    if (!e.hasChildren) text = "comps child: parser wrongly", step = S_NO_CHILDREN;
    else if (!e.hasProps) text = "comps config: parser wrongly", step = S_NO_PROPS;
    else if (!e.idOk) text = "comps id: parser wrongly", step = S_ID;
    else if (!e.nameOk) text = "comps name: parser wrongly", step = S_NAME;
    else if (!e.typeOk) text = "comps type: parser wrongly", step = S_TYPE;
    else if (!e.kitOk) text = "comps type: kit name parser wrongly", step = S_KIT_NAME;
    else if (!e.typeNameOk) text = "comps type: name parser wrongly", step = S_TYPE_NAME;
    if (text != nullptr) fault({step}, text);
    // After a fault the sink is not called, so the properties are freed here. Otherwise
    // closeComp() takes them over, in ListSink even when it returns false, and this entry must not
    // free them again.
    if (faulted_) {
      ConfigProps::freeList(e.entry.props);
    } else if (!sink_.closeComp(e.entry, f.depth == 1)) {
      fault({S_ITEM}, "CompsEntry memory allocation failure");
    }
    entries_.pop_back();
  }

  void endProp() {
    if (!prop_.nameOk) return fault({0}, "comps config: name parser wrongly");
    if (!prop_.hasValue) return fault({1}, "comps config: value parser wrongly");
    // The checks above also run after a fault, because theirs may come earlier in the walk and
    // replace it. Building the property would then be wasted, as its entry no longer goes to the
    // sink.
    if (faulted_) return;
    ConfigProps* p = ConfigProps::create();
    if (p == nullptr) return fault({2}, "ConfigProps memory allocation failure");
    json::Scalar value = prop_.value;
    if (value.kind == json::Scalar::STRING) value.s = prop_.text.data();
    if (!json::readProperty(prop_.name.data(), prop_.name.size(), value, prop_.hasStatus ? &prop_.status : nullptr,
                            true, p)) {
      ConfigProps::freeList(p);
      return fault({2}, "ConfigProps's strValue memory allocation failure");
    }
    Entry& e = entries_.back();
    if (e.lastProp == nullptr) {
      e.entry.props = p;
    } else {
      e.lastProp->next = p;
    }
    e.lastProp = p;
  }

  void endKit() {
    if (!kit_.checksumOk) return fault({1}, "kit checksum: parser wrongly");
    if (!kit_.nameOk) return fault({2}, "kit name: parser wrongly");
    if (!faulted_ && !parser_.appendKit(kit_.name, kit_.checksum)) fault({3}, "KitEntry memory allocation failure");
  }

  void endLink() {
    if (link_.from != OK) return fault({link_.from == WRONG_FORMAT ? 2 : 1},
                                       link_.from == WRONG_FORMAT ? "link from: wrong format" : "link from: parser wrongly");
    if (link_.to != OK) return fault({link_.to == WRONG_FORMAT ? 4 : 3},
                                     link_.to == WRONG_FORMAT ? "link to: wrong format" : "link to: parser wrongly");
    if (!faulted_ && !sink_.link(link_.entry)) fault({5}, "LinkEntry memory allocation failure");
  }

  enum EndState : uint8_t { NO_TEXT, WRONG_FORMAT, OK };
  struct Prop {
    bool nameOk = false, hasValue = false, hasStatus = false;
    std::string name;
    std::string text;  // a string "value"
    json::Scalar value, status;
  };
  struct Kit {
    bool checksumOk = false, nameOk = false;
    uint32_t checksum = 0;
    char name[NAME_SIZE] = {};
  };
  struct LinkRead {
    EndState from = NO_TEXT, to = NO_TEXT;
    LinkEntry entry{};
  };

  VynParser& parser_;
  VynSink& sink_;
  std::vector<Frame> frames_;
  std::vector<Entry> entries_;
  std::vector<int> path_;
  std::vector<int> key_;
  std::vector<int> faultKey_;
  const char* faultText_ = nullptr;
  bool faulted_ = false;
  bool versionOk_ = false;
  bool productSeen_ = false;
  bool vendorSeen_ = false;
  bool compsPending_ = false;  // a top "comps" that is an object being skipped
  Prop prop_;
  Kit kit_;
  LinkRead link_;
};

// Builds the parser's lists from the entries as they close.
class VynParser::ListSink final : public VynSink {
 public:
  explicit ListSink(VynParser& parser) : parser_(parser) {
    // Reading appends: the bottom level starts with the parser's present component list, and the
    // loop below finds its last entry.
    Level top{parser.comps, parser.comps};
    while (top.last != nullptr && top.last->next != nullptr) top.last = top.last->next;
    levels_.push_back(top);
  }
  // Levels left open by a fault hold entries no list took: their property
  // lists go with them (the entries themselves live in the arena).
  ~ListSink() {
    // Level 0 is left out because it is parser.comps, which release() frees.
    for (size_t i = 1; i < levels_.size(); ++i) freeComps(levels_[i].head);
  }

  // Each open component gets a level that collects its children. For A holding B and C, opening A
  // and B makes levels 1 and 2; closing B appends it to level 1, C follows the same way, and
  // closing A takes level 1 with head B as its children and joins level 0.
  void openComp() override { levels_.push_back({}); }
  bool closeComp(CompsEntry& read, bool) override {
    const Level children = levels_.back();
    levels_.pop_back();
    CompsEntry* e = parser_.allocEntry<CompsEntry>(nullptr);
    if (e == nullptr) {
      ConfigProps::freeList(read.props);
      return false;
    }
    *e = read;
    e->children = children.head;
    e->next = nullptr;
    Level& level = levels_.back();
    (level.last != nullptr ? level.last->next : level.head) = e;
    level.last = e;
    // Published after each top-level component, so that release() can reach what was read even
    // when a later fault ends the reading.
    if (levels_.size() == 1) parser_.comps = level.head;
    return true;
  }
  void compsDone() override {}
  bool link(const LinkEntry& l) override { return parser_.appendLink(l.fromId, l.toId, l.fromSlot, l.toSlot); }

 private:
  struct Level {
    CompsEntry* head = nullptr;
    CompsEntry* last = nullptr;
  };
  VynParser& parser_;
  std::vector<Level> levels_;
};

bool VynParser::loadVynFromBuffer(char* text) {
  if (text == nullptr) {
    fail("buffer is null");
    return false;
  }
  json::TextStream in(text);
  ListSink sink(*this);
  return readVyn(in, sink);
}

bool VynParser::readVyn(json::TextStream& in, VynSink& sink) {
  failure_[0] = '\0';
  Reader reader(*this, sink);
  json::ParseFailure where;
  const bool parsed = json::parseEvents(in, reader, &where);
  in.drain();
  // Tested before the parse result: a failed source may cut the text short, and that would
  // otherwise be told as bad JSON. No message is set here for it.
  if (in.failed()) return false;
  if (!parsed) {
    fail("wrong value: no JSON at line %d, column %d: %s", where.line, where.column, where.reason);
    return false;
  }
  if (reader.fault() != nullptr) {
    fail("%s", reader.fault());
    return false;
  }
  if (!reader.productSeen()) {
    // A missing product or vendor does not refuse the text: it is filled in and the read returns
    // true, with the notice left in failure_. So a text in failure_ does not by itself mean that
    // the read failed.
    setProduct(PlatUtil::getPlatformId());
    fail("error parsing product, set to %s", product);
  }
  if (!reader.vendorSeen()) {
    setVendor(PlatUtil::getVendor());
    fail("error parsing vendor, set to %s", vendor);
  }
  return true;
}

void VynParser::fail(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(failure_, sizeof failure_, fmt, args);
  va_end(args);
  // Passed as an argument, not as the format, because the text could hold a percent sign. failure_
  // keeps only the latest message, cut to its size.
  appLog().error("%s", failure_);
}

// ---- building the lists -----------------------------------------------------

bool VynParser::genCompsFromApp(Component* app) {
  freeComps(comps);
  comps = nullptr;
  if (app == nullptr) return false;
  // Each component is visited at most once in a sound tree; the budget
  // ends a sibling chain that loops instead of ending.
  genBudget_ = Sys::app.capacity() + 1;
  genOutOfMemory_ = false;
  comps = genComps(app, 1);
  if (comps == nullptr && genOutOfMemory_) fail("Out of memory in genComps");
  return comps != nullptr;
}

CompsEntry* VynParser::genComps(Component* c, int depth) {
  // A tree too deep or a spent budget returns null; each level above frees its partial entry and
  // returns null too, and genCompsFromApp() gives false without a message. With a capacity of 100
  // the budget is 101 and the 102nd visit is refused.
  if (c == nullptr || depth > json::MAX_TREE_DEPTH || genBudget_-- <= 0) return nullptr;
  auto* entry = allocEntry<CompsEntry>(nullptr);
  if (entry == nullptr) {
    genOutOfMemory_ = true;
    return nullptr;
  }
  entry->id = c->id;
  copyText(entry->name, sizeof entry->name, c->name);
  copyText(entry->typeName, sizeof entry->typeName, c->type().name);
  copyText(entry->kitName, sizeof entry->kitName, c->type().kit().name);
  entry->props = c->saveProps();
  // tail is the address of the pointer to fill next, first children and then each child's next, so
  // the first child needs no special case and the order is kept.
  CompsEntry** tail = &entry->children;
  for (uint16_t cid = c->firstChildId; cid != Component::NO_ID;) {
    Component* child = Sys::app.lookup(cid);
    // The next sibling is known only through this component, so an id without one ends the
    // children here; the entry built so far is still returned.
    if (child == nullptr) break;
    CompsEntry* childEntry = genComps(child, depth + 1);
    if (childEntry == nullptr) {
      freeComps(entry);
      return nullptr;
    }
    *tail = childEntry;
    tail = &childEntry->next;
    cid = child->nextSiblingId;
  }
  return entry;
}

bool VynParser::addKit(const char* name, uint32_t checksum) {
  if (appendKit(name, checksum)) return true;
  fail("KitEntry memory allocation failure");
  return false;
}

bool VynParser::addLink(int fromId, int toId, const char* fromSlot, const char* toSlot) {
  if (appendLink(fromId, toId, fromSlot, toSlot)) return true;
  fail("LinkEntry memory allocation failure");
  return false;
}

bool VynParser::appendKit(const char* name, uint32_t checksum) {
  KitEntry* k = allocEntry<KitEntry>(nullptr);
  if (k == nullptr) return false;
  k->checksum = checksum;
  copyText(k->name, sizeof k->name, name);
  *kitTail_ = k;
  // The tail points at the last entry's next, or at kits while the list is empty, so appending
  // needs no walk.
  kitTail_ = &k->next;
  ++kitCount;
  return true;
}

bool VynParser::appendLink(int fromId, int toId, const char* fromSlot, const char* toSlot) {
  LinkEntry* l = allocEntry<LinkEntry>(nullptr);
  if (l == nullptr) return false;
  l->fromId = fromId;
  l->toId = toId;
  copyText(l->fromSlot, sizeof l->fromSlot, fromSlot);
  copyText(l->toSlot, sizeof l->toSlot, toSlot);
  *linkTail_ = l;
  linkTail_ = &l->next;
  return true;
}

void VynParser::setVersion(unsigned v) {
  // Major in the upper 16 bits, minor in the lower: 0x00010002 prints as "1.2".
  std::snprintf(version, sizeof version, "%d.%d", static_cast<int>(v >> 16), static_cast<int>(v & 0xFFFF));
}

unsigned VynParser::getVersion() const {
  // Each number ends at the first character that is no digit, so "1.2.3" gives 0x00010002 just
  // like "1.2". A version without a dot gives 0.
  const char* dot = std::strchr(version, '.');
  if (dot == nullptr) return 0;
  const unsigned long major = std::strtoul(version, nullptr, 10);
  const unsigned long minor = std::strtoul(dot + 1, nullptr, 10);
  return static_cast<unsigned>(major << 16) + static_cast<unsigned>(minor);
}

void VynParser::setProduct(const char* text) { copyText(product, sizeof product, text); }
void VynParser::setVendor(const char* text) { copyText(vendor, sizeof vendor, text); }

// ---- printing ---------------------------------------------------------------

bool VynParser::createVyn() {
  text_.clear();
  if (!text_.reserve(64 * 1024)) {
    fail("Unable create root node");
    return false;
  }
  json::Writer w(text_);
  w.startObject();
  w.key("comps");
  w.startArray();
  createComps(w, comps);
  w.endArray();
  if (text_.failed()) {
    fail("Unable create comps node");
    return false;
  }
  w.key("kits");
  w.startArray();
  for (const KitEntry* k = kits; k != nullptr; k = k->next) {
    w.startObject();
    w.key("checksum");
    w.integer(k->checksum);
    w.key("name");
    w.string(k->name);
    w.endObject();
  }
  w.endArray();
  if (text_.failed()) {
    fail("Unable create kits node");
    return false;
  }
  w.key("links");
  w.startArray();
  createLinks(w);
  w.endArray();
  if (text_.failed()) {
    fail("Unable create links node");
    return false;
  }
  w.key("version");
  w.string(version);
  w.key("product");
  w.string(product);
  w.key("vendor");
  w.string(vendor);
  w.endObject();
  text_.Put('\n');
  if (text_.failed()) {
    fail("Unable create root node");
    return false;
  }
  return true;
}

void VynParser::createComps(json::Writer& w, const CompsEntry* list) {
  for (const CompsEntry* e = list; e != nullptr; e = e->next) {
    w.startObject();
    w.key("children");
    w.startArray();
    // Recursion goes as deep as the tree, which compsElement() and genComps() both limit to
    // MAX_TREE_DEPTH levels; siblings are handled by the loop.
    createComps(w, e->children);
    w.endArray();
    w.key("props");
    w.startArray();
    createSlots(w, e->props);
    w.endArray();
    w.key("id");
    w.integer(e->id);
    w.key("name");
    w.string(e->name);
    w.key("type");
    w.startObject();
    w.key("kitName");
    w.string(e->kitName);
    w.key("name");
    w.string(e->typeName);
    w.endObject();
    w.endObject();
  }
}

void VynParser::createSlots(json::Writer& w, const ConfigProps* props) {
  for (const ConfigProps* p = props; p != nullptr; p = p->next) w.property(*p);
}

void VynParser::createLinks(json::Writer& w) {
  char end[16 + NAME_SIZE];
  for (const LinkEntry* l = links; l != nullptr; l = l->next) {
    w.startObject();
    w.key("from");
    w.string(end, linkEnd(end, l->fromId, l->fromSlot));
    w.key("to");
    w.string(end, linkEnd(end, l->toId, l->toSlot));
    w.endObject();
  }
}

bool VynParser::saveVyn(OutStream& out) {
  if (!createVyn()) return false;
  // writeBytes() takes the length as an int, so a longer text is refused; the cast below would not
  // keep its size.
  if (text_.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  return out.writeBytes(reinterpret_cast<const unsigned char*>(text_.data()), 0,
                        static_cast<int>(text_.size()));
}

// ---- release ----------------------------------------------------------------

void VynParser::freeComps(CompsEntry* list) {
  // The entries live in the arena; only their property lists are theirs.
  for (; list != nullptr; list = list->next) {
    freeComps(list->children);
    ConfigProps::freeList(list->props);
    // Cleared so that a second pass over the same entries frees nothing twice.
    list->props = nullptr;
  }
}

void VynParser::release() {
  freeComps(comps);
  comps = nullptr;
  kits = nullptr;
  links = nullptr;
  arena_.release();
  // Both tails may point into entries just released; left so, the next append would write into
  // that memory. The version, product and vendor texts are kept.
  kitTail_ = &kits;
  linkTail_ = &links;
  kitCount = 0;
  maxCompId = 0;
}

}  // namespace core
