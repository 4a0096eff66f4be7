#include "HostProtocol.h"

#include <cstring>

namespace host {

namespace {

using core::MsgErr::EXCEEDED_MAX_MSG_SIZE;
using core::MsgErr::INVALID_MSG_FORMAT;
using core::MsgErr::INVALID_TYPE;

constexpr int REQUEST_CAPACITY = core::AppMsgOut::CAPACITY;
constexpr uint8_t QUERY_BY_TEXT = 0x80;
constexpr uint8_t QUERY_TYPE_NAME = 0;
constexpr uint8_t QUERY_ID = 3;

// A request under construction: the header with a placeholder tag (the
// client sets the real one), then the payload.
class Request final {
 public:
  explicit Request(uint8_t type) : out_(buf_, 0, REQUEST_CAPACITY) {
    out_.writeU1(1);
    out_.writeU1(type);
    out_.writeU1(0);
  }
  core::NetByteStream& out() { return out_; }
  const uint8_t* data() const { return buf_; }
  int size() const { return out_.size(); }

 private:
  uint8_t buf_[REQUEST_CAPACITY];
  core::NetByteStream out_;
};

}  // namespace

int readValue(core::NetByteStream& in, uint8_t typeId, Value& v) {
  v = Value{};
  v.typeId = typeId;
  uint8_t b;
  uint16_t s;
  uint32_t w;
  uint64_t l;
  float f;
  double d;
  if (Value::isStatusType(typeId) && in.readU1(v.status)) return INVALID_MSG_FORMAT;
  switch (typeId) {
    case 1:
    case 8:
      if (in.readU1(b)) return INVALID_MSG_FORMAT;
      v.i = b != 0;
      return 0;
    case 2:
      if (in.readU1(b)) return INVALID_MSG_FORMAT;
      v.i = b;
      return 0;
    case 3:
      if (in.readU2(s)) return INVALID_MSG_FORMAT;
      v.i = s;
      return 0;
    case 4:
    case 9:
      if (in.readU4(w)) return INVALID_MSG_FORMAT;
      v.i = static_cast<int32_t>(w);
      return 0;
    case 5:
      if (in.readU8(l)) return INVALID_MSG_FORMAT;
      v.i = static_cast<int64_t>(l);
      return 0;
    case 6:
    case 10:
      if (in.readF4(f)) return INVALID_MSG_FORMAT;
      v.d = f;
      return 0;
    case 7:
    case 11:
      if (in.readF8(d)) return INVALID_MSG_FORMAT;
      v.d = d;
      return 0;
    case 12:
      if (in.readU2(s)) return INVALID_MSG_FORMAT;
      if (in.remaining() < s) return INVALID_MSG_FORMAT;
      v.bytes.resize(s);
      return s == 0 || in.readBytes(v.bytes.data(), s) == 0 ? 0 : INVALID_MSG_FORMAT;
    default:
      return INVALID_TYPE;
  }
}

int writeValue(core::NetByteStream& out, const Value& v) {
  int r = 0;
  if (Value::isStatusType(v.typeId)) r |= out.writeU1(v.status);
  switch (v.typeId) {
    case 1:
    case 8: r |= out.writeU1(v.i != 0 ? 1 : 0); break;
    case 2: r |= out.writeU1(static_cast<uint8_t>(v.i)); break;
    case 3: r |= out.writeU2(static_cast<uint16_t>(v.i)); break;
    case 4:
    case 9: r |= out.writeU4(static_cast<uint32_t>(v.i)); break;
    case 5: r |= out.writeU8(static_cast<uint64_t>(v.i)); break;
    case 6:
    case 10: r |= out.writeF4(static_cast<float>(v.d)); break;
    case 7:
    case 11: r |= out.writeF8(v.d); break;
    case 12:
      if (v.bytes.size() > 0xFFFF) return EXCEEDED_MAX_MSG_SIZE;
      r |= out.writeU2(static_cast<uint16_t>(v.bytes.size()));
      if (!v.bytes.empty()) r |= out.writeBytes(v.bytes.data(), static_cast<int>(v.bytes.size()));
      break;
    default: return INVALID_TYPE;
  }
  return r != 0 ? EXCEEDED_MAX_MSG_SIZE : 0;
}

Outcome EngineCalls::exchange(const uint8_t* msg, int len, Message& reply) {
  Outcome o;
  o.result = client_.request(msg, static_cast<size_t>(len), reply, timeoutMs_);
  if (o.result != Result::OK) return o;
  if (reply.isError()) {
    o.error = reply.errorCode();
    o.badReply = reply.bytes.size() < 5;
  } else if (reply.type() != (msg[1] | core::MsgType::RESPONSE_BIT)) {
    o.badReply = true;
  }
  return o;
}

Outcome EngineCalls::componentId(const std::string& dottedPath, uint16_t& id) {
  Request req(core::MsgType::COMPONENT_QUERY);
  if (dottedPath.empty() || dottedPath.size() > 255) {
    Outcome o;
    o.result = Result::INVALID;
    return o;
  }
  req.out().writeU1(QUERY_ID | QUERY_BY_TEXT);
  req.out().writeU1(static_cast<uint8_t>(dottedPath.size()));
  req.out().writeBytes(reinterpret_cast<const uint8_t*>(dottedPath.data()), static_cast<int>(dottedPath.size()));
  Message reply;
  Outcome o = exchange(req.data(), req.size(), reply);
  if (!o.ok()) return o;
  core::AppMsg in(reply.bytes.data(), static_cast<int>(reply.bytes.size()));
  in.setPos(3);
  uint8_t kind;
  o.badReply = in.readU1(kind) || kind != QUERY_ID || in.readU2(id);
  return o;
}

Outcome EngineCalls::typeName(uint16_t comp, std::string& name) {
  Request req(core::MsgType::COMPONENT_QUERY);
  req.out().writeU1(QUERY_TYPE_NAME);
  req.out().writeU2(comp);
  Message reply;
  Outcome o = exchange(req.data(), req.size(), reply);
  if (!o.ok()) return o;
  core::AppMsg in(reply.bytes.data(), static_cast<int>(reply.bytes.size()));
  in.setPos(3);
  uint8_t kind;
  uint8_t len;
  char text[256];
  o.badReply = in.readU1(kind) || kind != QUERY_TYPE_NAME || in.readU1(len) ||
               in.readBytes(reinterpret_cast<uint8_t*>(text), len);
  if (!o.badReply) name.assign(text, len);
  return o;
}

Outcome EngineCalls::read(uint16_t comp, const std::vector<uint8_t>& slots, std::vector<PropValue>& values) {
  values.clear();
  Request req(core::MsgType::READ);
  if (slots.size() > 255) {
    Outcome o;
    o.result = Result::INVALID;
    return o;
  }
  if (slots.empty()) {
    req.out().writeU1(1);
    req.out().writeU2(comp);
    req.out().writeU1(ALL_SLOTS);
  } else {
    req.out().writeU1(static_cast<uint8_t>(slots.size()));
    for (uint8_t s : slots) {
      req.out().writeU2(comp);
      req.out().writeU1(s);
    }
  }
  Message reply;
  Outcome o = exchange(req.data(), req.size(), reply);
  if (!o.ok()) return o;
  core::AppMsg in(reply.bytes.data(), static_cast<int>(reply.bytes.size()));
  in.setPos(3);
  uint8_t count;
  if (in.readU1(count)) {
    o.badReply = true;
    return o;
  }
  for (int i = 0; i < count; ++i) {
    PropValue p;
    uint8_t typeId;
    if (in.readU2(p.comp) || in.readU1(p.slot) || in.readU1(typeId) || readValue(in, typeId, p.value)) {
      o.badReply = true;
      return o;
    }
    values.push_back(std::move(p));
  }
  return o;
}

Outcome EngineCalls::write(uint16_t comp, uint8_t slot, const Value& v) {
  Request req(core::MsgType::WRITE);
  req.out().writeU1(1);
  req.out().writeU2(comp);
  req.out().writeU1(slot);
  req.out().writeU1(v.typeId);
  if (writeValue(req.out(), v) != 0) {
    Outcome o;
    o.result = Result::INVALID;
    return o;
  }
  Message reply;
  return exchange(req.data(), req.size(), reply);
}

Outcome EngineCalls::invoke(uint16_t comp, uint8_t slot, const Value& arg) {
  Request req(core::MsgType::INVOKE);
  req.out().writeU2(comp);
  req.out().writeU1(slot);
  req.out().writeU1(arg.typeId);
  if (arg.typeId > 7 || (arg.typeId != 0 && writeValue(req.out(), arg) != 0)) {
    Outcome o;
    o.result = Result::INVALID;
    return o;
  }
  Message reply;
  return exchange(req.data(), req.size(), reply);
}

}  // namespace host
