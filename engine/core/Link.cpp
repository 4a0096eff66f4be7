// Link propagation and the conversion table between the value types.
#include "core/Link.h"

#include <cstring>
#include <type_traits>

#include "core/App.h"
#include "core/Buf.h"
#include "core/Component.h"
#include "core/Sys.h"

namespace core {

namespace {

// The plain value type behind each value type id.
template <int T> struct Plain;
template <> struct Plain<VT_BOOL> { using type = bool; };
template <> struct Plain<VT_BYTE> { using type = uint8_t; };
template <> struct Plain<VT_SHORT> { using type = uint16_t; };
template <> struct Plain<VT_INT> { using type = int32_t; };
template <> struct Plain<VT_LONG> { using type = int64_t; };
template <> struct Plain<VT_FLOAT> { using type = float; };
template <> struct Plain<VT_DOUBLE> { using type = double; };
template <> struct Plain<VT_STATUS_BOOL> { using type = bool; };
template <> struct Plain<VT_STATUS_INT> { using type = int32_t; };
template <> struct Plain<VT_STATUS_FLOAT> { using type = float; };
template <> struct Plain<VT_STATUS_DOUBLE> { using type = double; };

constexpr bool isStatus(int t) { return t >= VT_STATUS_BOOL && t <= VT_STATUS_DOUBLE; }

// Reads the source as (status, plain value); plain types have status 0.
template <int T>
typename Plain<T>::type read(const Component& c, const Slot& s, uint8_t& status) {
  status = 0;
  if constexpr (T == VT_BOOL) return c.getBool(s);
  else if constexpr (T == VT_BYTE) return c.getByte(s);
  else if constexpr (T == VT_SHORT) return c.getShort(s);
  else if constexpr (T == VT_INT) return c.getInt(s);
  else if constexpr (T == VT_LONG) return c.getLong(s);
  else if constexpr (T == VT_FLOAT) return c.getFloat(s);
  else if constexpr (T == VT_DOUBLE) return c.getDouble(s);
  else {
    typename Plain<T>::type v;
    if constexpr (T == VT_STATUS_BOOL) {
      const status_bool_t x = c.getStatusBool(s);
      status = x.status;
      v = x.value;
    } else if constexpr (T == VT_STATUS_INT) {
      const status_int_t x = c.getStatusInt(s);
      status = x.status;
      v = x.value;
    } else if constexpr (T == VT_STATUS_FLOAT) {
      const status_float_t x = c.getStatusFloat(s);
      status = x.status;
      v = x.value;
    } else {
      const status_double_t x = c.getStatusDouble(s);
      status = x.status;
      v = x.value;
    }
    return v;
  }
}

// Converts a plain source value to the plain target type.
template <int From, int To>
typename Plain<To>::type convertValue(typename Plain<From>::type v) {
  using S = typename Plain<From>::type;
  using D = typename Plain<To>::type;
  if constexpr (std::is_same_v<D, bool>) {
    if constexpr (std::is_same_v<S, bool>) {
      return v;
    } else if constexpr (std::is_same_v<S, float>) {
      // Single precision: false only near zero; NaN counts as true.
      return !(v > -0.000001f && v < 0.000001f);
    } else if constexpr (std::is_same_v<S, double>) {
      // The single-precision thresholds 1e-6 and 1e-11, widened.
      constexpr double kStatusToStatus = static_cast<double>(0.000001f);
      constexpr double kOther = static_cast<double>(1e-11f);
      constexpr double limit = (From == VT_STATUS_DOUBLE && To == VT_STATUS_BOOL) ? kStatusToStatus : kOther;
      return !(v > -limit && v < limit);
    } else {
      return v != 0;
    }
  } else if constexpr (std::is_same_v<S, bool>) {
    return static_cast<D>(v ? 1 : 0);
  } else {
    // Integers are cut to the target's width (byte and short read
    // unsigned); floating targets take the nearest value.
    return static_cast<D>(v);
  }
}

// Stores into the target through its setter, which notifies only when the
// stored value changes (status and value; NaN equals NaN).
template <int To>
void write(Component& c, const Slot& s, uint8_t status, typename Plain<To>::type v) {
  if constexpr (To == VT_BOOL) c.setBool(s, v);
  else if constexpr (To == VT_BYTE) c.setByte(s, v);
  else if constexpr (To == VT_SHORT) c.setShort(s, v);
  else if constexpr (To == VT_INT) c.setInt(s, v);
  else if constexpr (To == VT_LONG) c.setLong(s, v);
  else if constexpr (To == VT_FLOAT) c.setFloat(s, v);
  else if constexpr (To == VT_DOUBLE) c.setDouble(s, v);
  else if constexpr (To == VT_STATUS_BOOL) c.setStatusBool(s, status_bool_t{status, v});
  else if constexpr (To == VT_STATUS_INT) c.setStatusInt(s, status_int_t{status, v});
  else if constexpr (To == VT_STATUS_FLOAT) c.setStatusFloat(s, status_float_t{status, v});
  else c.setStatusDouble(s, status_double_t{status, v});
}

template <int From, int To>
void convert(Component& from, Component& to, const Slot& fs, const Slot& ts) {
  uint8_t status;
  const auto v = read<From>(from, fs, status);
  // A status target keeps the source's status, or 0 (valid) from a plain one.
  write<To>(to, ts, isStatus(From) ? status : 0, convertValue<From, To>(v));
}

void bufToBuf(Component& from, Component& to, const Slot& fs, const Slot& ts) {
  const buf_t* src = from.getBuf(fs);
  buf_t* dst = to.getBuf(ts);
  if (src->used == dst->used && std::memcmp(src->data, dst->data, src->used) == 0) return;
  Buf::copyFromBuf(dst, src);
  to.slotChanged(ts);
}

template <int From, int... To>
void fill(Link::Convert* table) {
  ((table[From * VT_COUNT + To] = &convert<From, To>), ...);
}

// The pair of value types a link between the two slots carries, or
// Link::NO_PAIR when a slot does not resolve or is an action.
uint8_t pairOf(const Slot& fs, const Slot& ts) {
  if (fs.isNull() || ts.isNull() || fs.isAction() || ts.isAction()) return Link::NO_PAIR;
  return static_cast<uint8_t>(fs.typeId() * VT_COUNT + ts.typeId());
}

}  // namespace

// Indexed by source type * VT_COUNT + target type, as Link::pair is.
Link::Convert Link::table_[Link::PAIRS];

void Link::initFunctions() {
  static_assert(PAIRS == VT_COUNT * VT_COUNT);
  std::memset(table_, 0, sizeof table_);
  fill<VT_BOOL, VT_BOOL, VT_BYTE, VT_SHORT, VT_INT, VT_LONG, VT_FLOAT, VT_DOUBLE, VT_STATUS_BOOL, VT_STATUS_INT,
       VT_STATUS_FLOAT, VT_STATUS_DOUBLE>(table_);
  fill<VT_BYTE, VT_BOOL, VT_BYTE, VT_SHORT, VT_INT, VT_LONG, VT_FLOAT, VT_DOUBLE, VT_STATUS_BOOL, VT_STATUS_INT,
       VT_STATUS_FLOAT, VT_STATUS_DOUBLE>(table_);
  // short -> byte, int -> byte and int -> short cut to the low bits like
  // the other integer pairs, so that every wider integer reaches a narrower one.
  fill<VT_SHORT, VT_BOOL, VT_BYTE, VT_SHORT, VT_INT, VT_LONG, VT_FLOAT, VT_DOUBLE, VT_STATUS_BOOL, VT_STATUS_INT,
       VT_STATUS_FLOAT, VT_STATUS_DOUBLE>(table_);
  fill<VT_INT, VT_BOOL, VT_BYTE, VT_SHORT, VT_INT, VT_LONG, VT_DOUBLE, VT_STATUS_BOOL, VT_STATUS_INT, VT_STATUS_DOUBLE>(table_);
  fill<VT_LONG, VT_BOOL, VT_LONG, VT_STATUS_BOOL>(table_);
  fill<VT_FLOAT, VT_BOOL, VT_FLOAT, VT_DOUBLE, VT_STATUS_BOOL, VT_STATUS_FLOAT, VT_STATUS_DOUBLE>(table_);
  fill<VT_DOUBLE, VT_BOOL, VT_DOUBLE, VT_STATUS_BOOL, VT_STATUS_DOUBLE>(table_);
  fill<VT_STATUS_BOOL, VT_BOOL, VT_BYTE, VT_SHORT, VT_INT, VT_LONG, VT_FLOAT, VT_DOUBLE, VT_STATUS_BOOL,
       VT_STATUS_INT, VT_STATUS_FLOAT, VT_STATUS_DOUBLE>(table_);
  fill<VT_STATUS_INT, VT_BOOL, VT_INT, VT_LONG, VT_DOUBLE, VT_STATUS_BOOL, VT_STATUS_INT, VT_STATUS_DOUBLE>(table_);
  fill<VT_STATUS_FLOAT, VT_BOOL, VT_FLOAT, VT_DOUBLE, VT_STATUS_BOOL, VT_STATUS_FLOAT, VT_STATUS_DOUBLE>(table_);
  fill<VT_STATUS_DOUBLE, VT_BOOL, VT_DOUBLE, VT_STATUS_BOOL, VT_STATUS_DOUBLE>(table_);
  table_[VT_BUF * VT_COUNT + VT_BUF] = &bufToBuf;
}

Link::Convert Link::function(int fromTypeId, int toTypeId) {
  if (fromTypeId < 0 || fromTypeId >= VT_COUNT || toTypeId < 0 || toTypeId >= VT_COUNT) return nullptr;
  return table_[fromTypeId * VT_COUNT + toTypeId];
}

void Link::resolve(const Component& from, const Component& to) {
  const Slot& fs = from.typeRecord().slot(fromSlot);
  const Slot& ts = to.typeRecord().slot(toSlot);
  pair = pairOf(fs, ts);
  if (pair == NO_PAIR) {
    route = ROUTE_NONE;
    return;
  }
  fromOffset = fs.offset;
  toOffset = ts.offset;
  route = ROUTE_TABLE;
  // exeParam must also flag a new execution order, a target whose class
  // overrides changed() must hear of the change, and a clamped slot must
  // keep its range: only the generic setters do all three. Deciding here,
  // once, keeps the copy below free of checks.
  if (fs.typeId() != ts.typeId() || &ts == &Component::SLOT_EXE_PARAM || to.typeRecord().hasChangeHook() ||
      ts.clampRange != nullptr) {
    return;
  }
  switch (ts.typeId()) {
    case VT_STATUS_DOUBLE: route = ROUTE_STATUS_DOUBLE; break;
    case VT_STATUS_BOOL: route = ROUTE_STATUS_BOOL; break;
    case VT_STATUS_INT: route = ROUTE_STATUS_INT; break;
    case VT_STATUS_FLOAT: route = ROUTE_STATUS_FLOAT; break;
    case VT_DOUBLE: route = ROUTE_DOUBLE; break;
    case VT_FLOAT: route = ROUTE_FLOAT; break;
    case VT_INT: route = ROUTE_INT; break;
    case VT_BOOL: route = ROUTE_BOOL; break;
    default: break;
  }
}

void Link::propagate() const {
  App& app = Sys::app;
  Component* from = app.lookup(fromComp);
  Component* to = app.lookup(toComp);
  if (from == nullptr || to == nullptr) return;
  const Slot& fs = from->typeRecord().slot(fromSlot);
  const Slot& ts = to->typeRecord().slot(toSlot);
  const uint8_t p = pairOf(fs, ts);
  if (p == NO_PAIR) return;
  if (const Convert f = table_[p]) f(*from, *to, fs, ts);
}

}  // namespace core
