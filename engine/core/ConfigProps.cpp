// Property records and the Component operations that fill them from slots
// and apply them back.
#include "core/ConfigProps.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/Component.h"
#include "core/Log.h"

namespace core {

// Turns slot values into a linked list of property records and writes such records back into
// slots. saveProps and saveMods each give buildList a test for which slots count; it walks the
// type's slot table and lets saveProp fill one record per accepted slot. loadProp goes the other
// way, converting between record kind and slot type where the two differ and storing through the
// typed setters, so clamping and notification happen there. Records and their text live on the C
// heap, zero-filled at creation, so a fresh record has null text and no successor, and freeList
// releases both.
ConfigProps* ConfigProps::create() {
  return static_cast<ConfigProps*>(std::calloc(1, sizeof(ConfigProps)));
}

// Reads the successor before freeing the record that holds it. A null head is an empty list.
void ConfigProps::freeList(ConfigProps* head) {
  while (head != nullptr) {
    ConfigProps* next = head->next;
    std::free(head->text);
    std::free(head);
    head = next;
  }
}

// The text need not be terminated: len bytes are copied and a NUL is added. The old text is freed
// first, so t must not point into this record's own text. Null t just clears the text and
// succeeds; on false the text is null too.
bool ConfigProps::setText(const char* t, size_t len) {
  std::free(text);
  text = nullptr;
  if (t == nullptr) return true;
  text = static_cast<char*>(std::malloc(len + 1));
  if (text == nullptr) return false;
  std::memcpy(text, t, len);
  text[len] = 0;
  return true;
}

// Cuts a name that is too long for the field and always terminates it; null becomes the empty
// name.
void ConfigProps::setName(const char* n) { std::snprintf(name, sizeof name, "%s", n ? n : ""); }

namespace {

// Conversion of a double toward zero into an integer type, saturating
// instead of invoking undefined behaviour for values out of range or NaN.
template <class T>
T truncToward0(double d) {
  // NaN fails both range tests below and would reach the cast, so it is handled first.
  if (std::isnan(d)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (d <= lo) return std::numeric_limits<T>::min();
  // For int64_t the maximum has no exact double and hi becomes 2^63, one above it. With >= that
  // value saturates too, so only doubles that fit reach the cast.
  if (d >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Appends a record for each slot that `wanted` accepts, in slot table order. When a record cannot
// be allocated, it logs oomText and returns the shorter list built so far, which the caller still
// has to free.
ConfigProps* buildList(const Component& c, bool (*wanted)(const Component&, const Slot&),
                       const char* oomText) {
  ConfigProps* head = nullptr;
  // Points at the link to fill next: head at first, then the last record's next. The first record
  // therefore needs no special case.
  ConfigProps** tail = &head;
  const Type& t = c.type();
  for (int i = 0; i < t.slotCount(); ++i) {
    const Slot& s = *t.slots()[i];
    if (!wanted(c, s)) continue;
    ConfigProps* p = ConfigProps::create();
    if (p == nullptr) {
      appLog().error("%s", oomText);
      return head;
    }
    p->setName(s.name);
    c.saveProp(p, s);
    *tail = p;
    tail = &p->next;
  }
  return head;
}

}  // namespace

bool Component::isDefaultValue(const Slot& s) const {
  // An action holds no value that could differ from a default.
  if (s.isAction()) return true;
  const uint8_t* at = slotData + s.offset;
  if (s.typeId() == VT_BUF) {
    const buf_t* b = reinterpret_cast<const buf_t*>(at);
    if (s.defaultValue == nullptr) return b->used <= 1;
    if (s.isString()) {
      // Compare within the default text and its NUL only, never past it.
      const char* def = static_cast<const char*>(s.defaultValue);
      const size_t defLen = std::strlen(def) + 1;
      if (b->used > defLen) return false;
      // Used may or may not count the NUL: for the default "abc", Buf::copyFromStr leaves 4 and
      // loadProp leaves 3, and both match here.
      return std::memcmp(b->data, def, b->used) == 0;
    }
    return b->used <= s.length && std::memcmp(b->data, s.defaultValue, b->used) == 0;
  }
  // A status slot starts null whatever its definition says (setToDefault).
  switch (s.typeId()) {
    case VT_STATUS_BOOL: return getStatusBool(s) == Status::DEFAULT_NULL_BOOL_STATUS;
    case VT_STATUS_INT: return getStatusInt(s) == Status::DEFAULT_NULL_INT_STATUS;
    case VT_STATUS_FLOAT: return getStatusFloat(s) == Status::DEFAULT_NULL_FLOAT_STATUS;
    case VT_STATUS_DOUBLE: return getStatusDouble(s) == Status::DEFAULT_NULL_DOUBLE_STATUS;
    default: break;
  }
  const int width = s.type->size;
  // This compares bytes, not values: a float slot holding -0.0 does not match a default of 0.0.
  if (s.defaultValue != nullptr) return std::memcmp(at, s.defaultValue, width) == 0;
  for (int i = 0; i < width; ++i) {
    if (at[i] != 0) return false;
  }
  return true;
}

// Config slots are saved whatever they hold. A slot that is only an input is saved when it is
// unlinked and either has a status type or has left its default.
ConfigProps* Component::saveProps() const {
  return buildList(
      *this,
      [](const Component& c, const Slot& s) {
        if (s.isAction()) return false;
        if (s.isInput()) {
          // An unlinked status input is always saved: one at its null start
          // as the files have always held it, and any other value, (0,
          // false) among them, because it would not come back otherwise.
          const bool status = s.typeId() >= VT_STATUS_BOOL && s.typeId() <= VT_STATUS_DOUBLE;
          if ((status || !c.isDefaultValue(s)) && !(c.flags.mark(s.id) & MARK_LINKED)) return true;
          if (!s.isConfig()) return false;
        }
        // Inputs get here only if they are also config, being linked or at their default; they are
        // saved like any other config slot.
        return s.isConfig();
      },
      "Out of memory in saveProps");
}

ConfigProps* Component::saveMods() const {
  return buildList(
      *this,
      [](const Component& c, const Slot& s) {
        // All three conditions must hold: the slot is persistent, it was modified, and no link
        // feeds it.
        const uint8_t m = c.flags.mark(s.id);
        return (m & MARK_PERSISTENT) && (m & MARK_MODIFIED) && !(m & MARK_LINKED);
      },
      "Out of memory in saveMods");
}

// Byte, short, int and long slots share the integer record kind, and float widens to double, so
// the record does not tell the slot's width. loadProp takes that from the slot.
void Component::saveProp(ConfigProps* p, const Slot& s) const {
  if (p == nullptr) return;
  switch (s.typeId()) {
    case VT_BOOL:
      p->kind = PROP_BOOL;
      p->value.b = getBool(s);
      break;
    case VT_BYTE:
      p->kind = PROP_INT;
      p->value.i = getByte(s);
      break;
    case VT_SHORT:
      p->kind = PROP_INT;
      p->value.i = getShort(s);
      break;
    case VT_INT:
      p->kind = PROP_INT;
      p->value.i = getInt(s);
      break;
    case VT_LONG:
      p->kind = PROP_INT;
      p->value.i = getLong(s);
      break;
    case VT_FLOAT:
      p->kind = PROP_DOUBLE;
      p->value.d = getFloat(s);
      break;
    case VT_DOUBLE:
      p->kind = PROP_DOUBLE;
      p->value.d = getDouble(s);
      break;
    case VT_STATUS_BOOL: {
      const status_bool_t v = getStatusBool(s);
      p->kind = PROP_STATUS_BOOL;
      p->value.b = v.value;
      p->status = v.status;
      break;
    }
    case VT_STATUS_INT: {
      const status_int_t v = getStatusInt(s);
      p->kind = PROP_STATUS_INT;
      p->value.i = v.value;
      p->status = v.status;
      break;
    }
    case VT_STATUS_FLOAT: {
      const status_float_t v = getStatusFloat(s);
      p->kind = PROP_STATUS_DOUBLE;
      p->value.d = v.value;
      p->status = v.status;
      break;
    }
    case VT_STATUS_DOUBLE: {
      const status_double_t v = getStatusDouble(s);
      p->kind = PROP_STATUS_DOUBLE;
      p->value.d = v.value;
      p->status = v.status;
      break;
    }
    case VT_BUF: {
      const buf_t* b = getBuf(s);
      p->kind = PROP_STRING;
      bool ok;
      if (s.isString()) {
        // The text up to its NUL, never beyond the used bytes.
        const size_t used = b->used;
        const void* nul = std::memchr(b->data, 0, used);
        // With "abc" stored, used 4 finds the NUL at 3 and used 3 finds none; the length is 3 both
        // times.
        const size_t len = nul ? static_cast<const uint8_t*>(nul) - b->data : used;
        ok = p->setText(reinterpret_cast<const char*>(b->data), len);
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        // Two digits a byte plus the NUL, so an empty Buf still gets an empty text. Byte 0x3F
        // becomes "3F".
        char* hex = static_cast<char*>(std::malloc(2 * static_cast<size_t>(b->used) + 1));
        ok = hex != nullptr;
        if (ok) {
          for (int i = 0; i < b->used; ++i) {
            hex[2 * i] = kHex[b->data[i] >> 4];
            hex[2 * i + 1] = kHex[b->data[i] & 0x0F];
          }
          hex[2 * b->used] = 0;
          std::free(p->text);
          p->text = hex;
        }
      }
      if (!ok) appLog().error("Out of memory in saveProp");
      break;
    }
    default:
      break;  // void: the record keeps its zero fill
  }
}

void Component::loadProp(const ConfigProps* p, const Slot& s) {
  if (p == nullptr || slotData == nullptr) return;
  const int kind = p->kind;
  switch (s.typeId()) {
    case VT_BOOL:
      // Booleans are always written as booleans; an integer record counts
      // as true when non-zero, other kinds leave the slot alone.
      if (kind == PROP_BOOL) setBool(s, p->value.b);
      else if (kind == PROP_INT) setBool(s, p->value.i != 0);
      return;
    case VT_BYTE:
      // Narrowing keeps the low 8 bits and comes before the setter's clamp: a record of 300
      // arrives as 44. A double is first cut to int64_t, so 300.7 gives 44 as well.
      if (kind == PROP_INT) setByte(s, static_cast<uint8_t>(p->value.i));
      else if (kind == PROP_DOUBLE) setByte(s, static_cast<uint8_t>(truncToward0<int64_t>(p->value.d)));
      return;
    case VT_SHORT:
      if (kind == PROP_INT) setShort(s, static_cast<uint16_t>(p->value.i));
      else if (kind == PROP_DOUBLE) setShort(s, static_cast<uint16_t>(truncToward0<int64_t>(p->value.d)));
      return;
    case VT_INT:
      if (kind == PROP_INT) setInt(s, static_cast<int32_t>(p->value.i));
      else if (kind == PROP_DOUBLE) setInt(s, static_cast<int32_t>(truncToward0<int64_t>(p->value.d)));
      return;
    case VT_LONG:
      if (kind == PROP_INT) setLong(s, p->value.i);
      else if (kind == PROP_DOUBLE) setLong(s, truncToward0<int64_t>(p->value.d));
      return;
    case VT_FLOAT:
      if (kind == PROP_DOUBLE) setFloat(s, static_cast<float>(p->value.d));
      else if (kind == PROP_INT) setFloat(s, static_cast<float>(p->value.i));
      return;
    case VT_DOUBLE:
      if (kind == PROP_DOUBLE) setDouble(s, p->value.d);
      else if (kind == PROP_INT) setDouble(s, static_cast<double>(p->value.i));
      return;
    case VT_STATUS_BOOL: {
      const bool b = kind == PROP_STATUS_BOOL || kind == PROP_BOOL ? p->value.b : p->value.i != 0;
      setStatusBool(s, status_bool_t{static_cast<uint8_t>(p->status), b});
      return;
    }
    case VT_STATUS_INT: {
      const uint8_t st = static_cast<uint8_t>(p->status);
      // Only the two numeric status kinds are applied; a record of another kind leaves the slot
      // alone.
      if (kind == PROP_STATUS_INT) setStatusInt(s, {st, static_cast<int32_t>(p->value.i)});
      else if (kind == PROP_STATUS_DOUBLE)
        setStatusInt(s, {st, static_cast<int32_t>(truncToward0<int64_t>(p->value.d))});
      return;
    }
    case VT_STATUS_FLOAT: {
      const uint8_t st = static_cast<uint8_t>(p->status);
      if (kind == PROP_STATUS_DOUBLE) setStatusFloat(s, {st, static_cast<float>(p->value.d)});
      else if (kind == PROP_STATUS_INT) setStatusFloat(s, {st, static_cast<float>(p->value.i)});
      return;
    }
    case VT_STATUS_DOUBLE: {
      const uint8_t st = static_cast<uint8_t>(p->status);
      if (kind == PROP_STATUS_DOUBLE) setStatusDouble(s, {st, p->value.d});
      else if (kind == PROP_STATUS_INT) setStatusDouble(s, {st, static_cast<double>(p->value.i)});
      return;
    }
    case VT_BUF: {
      buf_t* b = getBuf(s);
      const char* text = p->text != nullptr ? p->text : "";
      const int max = b->max;
      // Clears the whole data area first, so no bytes of a longer old value remain and the text
      // copied below is followed by a NUL.
      std::memset(b->data, 0, max);
      if (s.isString()) {
        size_t n = std::strlen(text);
        // Keeps one byte for the NUL: with max 4, "abcdef" is stored as "abc" with used 3. The
        // test for max > 0 keeps max - 1 from turning into a huge size_t.
        if (max > 0 && n > static_cast<size_t>(max - 1)) n = max - 1;
        if (max == 0) n = 0;
        std::memcpy(b->data, text, n);
        b->used = static_cast<uint16_t>(n);
      } else {
        // Two hex digits a byte, stopping at the end of the text, at a
        // character that is not a digit, or after max bytes. The used
        // length is half the text's length, at most max.
        const size_t len = std::strlen(text);
        // The bound needs both digits of a pair: in a text of 5 characters, i = 1 reads positions
        // 2 and 3, and i = 2 stops because 5 < 5 fails.
        for (int i = 0; i < max && 2 * static_cast<size_t>(i) + 1 < len; ++i) {
          const int hi = hexValue(text[2 * i]);
          const int lo = hexValue(text[2 * i + 1]);
          if (hi < 0 || lo < 0) break;
          b->data[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        const size_t half = len / 2;
        // Used comes from the text's length, not from the digits decoded: "0AG1" stops at G, yet
        // used is 2 and the second byte is the zero set above.
        b->used = static_cast<uint16_t>(half < static_cast<size_t>(max) ? half : max);
      }
      // The bytes were written directly, not through a setter, so the change has to be announced
      // here, after data and used are both final.
      slotChanged(s);
      return;
    }
    default:
      return;
  }
}

}  // namespace core
