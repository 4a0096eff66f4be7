#include "HostProtocol.h"

#include <cstring>


namespace host {

namespace {

using namespace core::wire;

// Upper bound of a whole request, header included; the stream's writes report nonzero when they
// fail, which the calls with long payloads turn into INVALID.
constexpr int REQUEST_CAPACITY = MAX_MESSAGE;
constexpr size_t MAX_STRING_LEN = MAX_STRING;

// A request under construction: the header with a placeholder tag (the
// client sets the real one), then the payload.
class Request final {
 public:
  // The stream writes into buf_ from position 0, so size() counts the three header bytes too.
  explicit Request(uint8_t type) : out_(buf_, 0, REQUEST_CAPACITY) {
    out_.writeU1(1);
    out_.writeU1(type);
    // Must stay the third byte: the client puts its fresh tag there, and the payload starts right
    // behind it at byte 3.
    out_.writeU1(0);
  }
  core::NetByteStream& out() { return out_; }
  const uint8_t* data() const { return buf_; }
  int size() const { return out_.size(); }

 private:
  // Declared before out_, which is built on it. The stream refers to this object's own buffer, so
  // a Request should stay where it was built: a copied stream would still refer to the old buffer.
  uint8_t buf_[REQUEST_CAPACITY];
  core::NetByteStream out_;
};

// For arguments that can't be encoded; returned before exchange(), so the engine never sees the
// half-built request.
Outcome invalid() {
  Outcome o;
  o.result = Result::INVALID;
  return o;
}

// Appends a string (length byte, bytes); false when it is longer than a
// length byte can tell or does not fit.
bool writeString(core::NetByteStream& out, const std::string& s) {
  // Checked before the cast below: a length of 256 would become 0 and the bytes after it would be
  // read as the next field. On false the stream may already hold the length byte, so the caller
  // has to drop the whole request.
  if (s.size() > MAX_STRING_LEN) return false;
  return out.writeU1(static_cast<uint8_t>(s.size())) == 0 &&
         (s.empty() || out.writeBytes(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size())) == 0);
}

// Reads a string (length byte, bytes); false when bytes run out.
bool readString(core::NetByteStream& in, std::string& s) {
  uint8_t len;
  // The length is compared with what is left before any byte is copied, so a cut reply can't lead
  // to a read past its end.
  if (in.readU1(len) || in.remaining() < len) return false;
  s.assign(reinterpret_cast<const char*>(in.data() + in.pos()), len);
  // assign() above copies straight from the buffer without moving the stream, so the position is
  // advanced by hand; with the bytes 2, 'a', 'b' it ends 3 further on.
  in.setPos(in.pos() + len);
  return true;
}

// A reader over a reply, positioned at byte `at`.
core::NetByteStream readerAt(const Message& reply, int at) {
  // The cast is needed because the stream takes a non-const buffer; it is only read here. The
  // stream refers to the reply's own bytes, so the reply must outlive it and must not be resized
  // meanwhile.
  core::NetByteStream in(const_cast<uint8_t*>(reply.bytes.data()), static_cast<int>(reply.bytes.size()), 0);
  in.setPos(at);
  return in;
}

// Reads `count` object property values.
bool readPropValues(core::NetByteStream& in, int count, std::vector<PropValue>& values) {
  for (int i = 0; i < count; ++i) {
    PropValue p;
    uint8_t typeId;
    // The type byte comes before the value because it tells readValue() how to decode what
    // follows. A value is appended only once complete; on false the earlier ones stay in the list.
    if (in.readU2(p.comp) || in.readU1(p.slot) || in.readU1(typeId) || readValue(in, typeId, p.value)) return false;
    values.push_back(std::move(p));
  }
  return true;
}

}  // namespace

// Accepts only an exact fit: after the stated number of values no byte may be left. On false,
// values may hold those decoded before the fault, so use it only on true.
bool parseCovMessage(const Message& m, std::vector<PropValue>& values) {
  values.clear();
  if (m.bytes.size() < 4 || m.bytes[0] != 1 || m.type() != core::MsgType::COV) return false;
  core::NetByteStream in = readerAt(m, 3);
  uint8_t count;
  return in.readU1(count) == 0 && readPropValues(in, count, values) && in.remaining() == 0;
}

Outcome EngineCalls::exchange(const uint8_t* msg, int len, Message& reply) {
  Outcome o;
  if (waitTurn_ && !turnTaken_.exchange(true)) {
    waitTurn_();
    o.result = client_.request(msg, static_cast<size_t>(len), reply, timeoutMs_, passTurn_);
  } else {
    o.result = client_.request(msg, static_cast<size_t>(len), reply, timeoutMs_);
  }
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
  core::NetByteStream in = readerAt(reply, 3);
  uint8_t kind;
  // The reply repeats the query kind before the id, and reading stops at the first mismatch or
  // missing byte.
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
  core::NetByteStream in = readerAt(reply, 3);
  uint8_t kind;
  uint8_t len;
  // Room for the longest length a byte can state, 255, so readBytes() can't overrun it.
  char text[256];
  o.badReply = in.readU1(kind) || kind != QUERY_TYPE_NAME || in.readU1(len) ||
               in.readBytes(reinterpret_cast<uint8_t*>(text), len);
  if (!o.badReply) name.assign(text, len);
  return o;
}

Outcome EngineCalls::read(uint16_t comp, const std::vector<uint8_t>& slots, std::vector<PropValue>& values) {
  values.clear();
  Request req(core::MsgType::READ);
  // The count travels in one byte.
  if (slots.size() > 255) {
    Outcome o;
    o.result = Result::INVALID;
    return o;
  }
  // An empty list asks for the whole component: one entry whose slot is ALL_SLOTS, instead of a
  // count of 0.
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
  core::NetByteStream in = readerAt(reply, 3);
  uint8_t count;
  // On a bad reply values may hold the entries decoded so far.
  o.badReply = in.readU1(count) || !readPropValues(in, count, values);
  return o;
}

Outcome EngineCalls::write(uint16_t comp, uint8_t slot, const Value& v) {
  Request req(core::MsgType::WRITE);
  // The count of values in this request; a single one follows as component, slot, type and value.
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
  // Type 0 means no argument: its type byte is sent with nothing behind it. Types above 7 are
  // refused here without asking the engine.
  if (arg.typeId > 7 || (arg.typeId != 0 && writeValue(req.out(), arg) != 0)) {
    Outcome o;
    o.result = Result::INVALID;
    return o;
  }
  Message reply;
  return exchange(req.data(), req.size(), reply);
}

// Shared by the queries that need only a component id. It checks that byte 3 repeats the kind, so
// on success callers can start reading at byte 4.
Outcome EngineCalls::queryById(uint8_t kind, uint16_t comp, Message& reply) {
  Request req(core::MsgType::COMPONENT_QUERY);
  req.out().writeU1(kind);
  req.out().writeU2(comp);
  Outcome o = exchange(req.data(), req.size(), reply);
  if (o.ok()) o.badReply = reply.bytes.size() < 4 || reply.bytes[3] != kind;
  return o;
}

Outcome EngineCalls::name(uint16_t comp, std::string& name) {
  Message reply;
  Outcome o = queryById(QUERY_NAME, comp, reply);
  if (!o.ok()) return o;
  core::NetByteStream in = readerAt(reply, 4);
  o.badReply = !readString(in, name);
  return o;
}

Outcome EngineCalls::path(uint16_t comp, std::string& dottedPath) {
  Message reply;
  Outcome o = queryById(QUERY_PATH, comp, reply);
  if (!o.ok()) return o;
  core::NetByteStream in = readerAt(reply, 4);
  o.badReply = !readString(in, dottedPath);
  return o;
}

Outcome EngineCalls::children(uint16_t comp, std::vector<uint16_t>& ids) {
  ids.clear();
  if (!oneReplyChildren_.load(std::memory_order_relaxed)) {
    Outcome o = childPages(comp, ids);
    if (o.error != core::MsgErr::INVALID_ACTION) return o;
    // An engine older than the paged form: it lists up to 255 in one reply.
    oneReplyChildren_.store(true, std::memory_order_relaxed);
    ids.clear();
  }
  Message reply;
  Outcome o = queryById(QUERY_CHILDREN, comp, reply);
  if (!o.ok()) return o;
  core::NetByteStream in = readerAt(reply, 4);
  uint8_t count;
  if (in.readU1(count)) {
    o.badReply = true;
    return o;
  }
  for (int i = 0; i < count; ++i) {
    uint16_t id;
    if (in.readU2(id)) {
      o.badReply = true;
      return o;
    }
    ids.push_back(id);
  }
  return o;
}

Outcome EngineCalls::kits(std::vector<KitChecksum>& kits) {
  kits.clear();
  Request req(core::MsgType::COMPONENT_QUERY);
  req.out().writeU1(QUERY_KITS);
  Message reply;
  Outcome o = exchange(req.data(), req.size(), reply);
  if (!o.ok()) return o;
  core::NetByteStream in = readerAt(reply, 3);
  uint8_t kind, count;
  o.badReply = in.readU1(kind) || kind != QUERY_KITS || in.readU1(count);
  for (int i = 0; !o.badReply && i < count; ++i) {
    KitChecksum k;
    o.badReply = !readString(in, k.name) || in.readU4(k.checksum);
    kits.push_back(std::move(k));
  }
  o.badReply = o.badReply || in.remaining() != 0;
  return o;
}

Outcome EngineCalls::uploadRefusal(std::string& code, std::string& why) {
  code.clear();
  why.clear();
  Request req(core::MsgType::COMPONENT_QUERY);
  req.out().writeU1(QUERY_UPLOAD_REFUSAL);
  Message reply;
  Outcome o = exchange(req.data(), req.size(), reply);
  if (!o.ok()) return o;
  core::NetByteStream in = readerAt(reply, 3);
  uint8_t kind;
  o.badReply = in.readU1(kind) || kind != QUERY_UPLOAD_REFUSAL || !readString(in, code) || !readString(in, why) ||
               in.remaining() != 0;
  return o;
}

Outcome EngineCalls::childPages(uint16_t comp, std::vector<uint16_t>& ids) {
  // Each reply holds at least one more child while any remain, so this
  // ends; the bound guards against an engine that keeps answering nothing.
  constexpr int MAX_PAGES = 65536 / 2 + 1;
  for (int page = 0; page < MAX_PAGES; ++page) {
    Request req(core::MsgType::COMPONENT_QUERY);
    req.out().writeU1(QUERY_CHILD_PAGE);
    req.out().writeU2(comp);
    req.out().writeU2(static_cast<uint16_t>(ids.size()));
    Message reply;
    Outcome o = exchange(req.data(), req.size(), reply);
    if (!o.ok()) return o;
    core::NetByteStream r = readerAt(reply, 3);
    uint8_t kind, count;
    uint16_t total;
    o.badReply = r.readU1(kind) || kind != QUERY_CHILD_PAGE || r.readU2(total) || r.readU1(count);
    for (int i = 0; !o.badReply && i < count; ++i) {
      uint16_t id;
      o.badReply = r.readU2(id) != 0;
      ids.push_back(id);
    }
    if (o.badReply) return o;
    if (ids.size() >= total) return o;
    if (count == 0) {
      o.badReply = true;  // fewer than the total and nothing more given
      return o;
    }
  }
  Outcome o;
  o.badReply = true;
  return o;
}

Outcome EngineCalls::links(uint16_t comp, std::vector<LinkEnd>& in, std::vector<LinkEnd>& out) {
  in.clear();
  out.clear();
  // Each reply holds at least one more link out while any remain, so this
  // ends; the bound guards against an engine that keeps answering nothing.
  constexpr int MAX_PAGES = 65536 / 4 + 1;
  for (int page = 0; page < MAX_PAGES; ++page) {
    Request req(core::MsgType::COMPONENT_QUERY);
    req.out().writeU1(core::wire::QUERY_LINKS);
    req.out().writeU2(comp);
    // The number of outgoing links already held is the offset of the next page. With a total of 5
    // and pages of 3 and 2, the requests carry 0 and then 3, and the call ends when 5 are held.
    req.out().writeU2(static_cast<uint16_t>(out.size()));
    Message reply;
    Outcome o = exchange(req.data(), req.size(), reply);
    if (!o.ok()) return o;
    core::NetByteStream r = readerAt(reply, 3);
    uint8_t kind, inCount, outCount;
    uint16_t total;
    // Incoming links are gathered per page and replace the former list, while outgoing ones
    // accumulate; appending both would repeat the incoming links once per page.
    std::vector<LinkEnd> pageIn;
    o.badReply = r.readU1(kind) || kind != core::wire::QUERY_LINKS || r.readU1(inCount);
    for (int i = 0; !o.badReply && i < inCount; ++i) {
      LinkEnd e;
      o.badReply = r.readU2(e.other) || r.readU1(e.fromSlot) || r.readU1(e.toSlot);
      pageIn.push_back(e);
    }
    o.badReply = o.badReply || r.readU2(total) || r.readU1(outCount);
    for (int i = 0; !o.badReply && i < outCount; ++i) {
      LinkEnd e;
      o.badReply = r.readU2(e.other) || r.readU1(e.fromSlot) || r.readU1(e.toSlot);
      out.push_back(e);
    }
    if (o.badReply) return o;
    in = std::move(pageIn);
    // The total is taken from the latest page, so a change on the engine between pages moves the
    // end accordingly.
    if (out.size() >= total) return o;
    if (outCount == 0) {
      o.badReply = true;  // fewer than the total and nothing more given
      return o;
    }
  }
  Outcome o;
  o.badReply = true;
  return o;
}

namespace {

// The component id of a COMPONENT_REQ response.
void readCompId(const Message& reply, Outcome& o, uint16_t& id) {
  // An outcome that already failed is passed through unchanged, which lets callers run this
  // straight after exchange() without a check of their own.
  if (!o.ok()) return;
  core::NetByteStream in = readerAt(reply, 3);
  o.badReply = in.readU2(id) != 0;
}

}  // namespace

Outcome EngineCalls::addComponent(const std::string& parentPath, const std::string& name,
                                  const std::string& typeName, uint16_t& id) {
  Request req(core::MsgType::COMPONENT_REQ);
  req.out().writeU1(COMP_ADD);
  // The order on the wire is name, parent, type, unlike the parameters, where the parent comes
  // first.
  if (!writeString(req.out(), name) || !writeString(req.out(), parentPath) || !writeString(req.out(), typeName)) {
    return invalid();
  }
  Message reply;
  Outcome o = exchange(req.data(), req.size(), reply);
  readCompId(reply, o, id);
  return o;
}

Outcome EngineCalls::removeComponent(const std::string& path, uint16_t& id) {
  Request req(core::MsgType::COMPONENT_REQ);
  req.out().writeU1(COMP_DELETE);
  if (!writeString(req.out(), path)) return invalid();
  Message reply;
  Outcome o = exchange(req.data(), req.size(), reply);
  readCompId(reply, o, id);
  return o;
}

Outcome EngineCalls::renameComponent(const std::string& path, const std::string& newName, uint16_t& id) {
  Request req(core::MsgType::COMPONENT_REQ);
  req.out().writeU1(COMP_RENAME);
  if (!writeString(req.out(), path) || !writeString(req.out(), newName)) return invalid();
  Message reply;
  Outcome o = exchange(req.data(), req.size(), reply);
  readCompId(reply, o, id);
  return o;
}

Outcome EngineCalls::link(bool add, const std::string& fromPath, const std::string& fromSlot,
                          const std::string& toPath, const std::string& toSlot) {
  Request req(core::MsgType::LINK_REQ);
  req.out().writeU1(add ? LINK_ADD : LINK_DELETE);
  if (!writeString(req.out(), fromPath) || !writeString(req.out(), fromSlot) || !writeString(req.out(), toPath) ||
      !writeString(req.out(), toSlot)) {
    return invalid();
  }
  Message reply;
  return exchange(req.data(), req.size(), reply);
}

Outcome EngineCalls::covRegister(uint8_t regType, uint16_t comp, const std::vector<uint8_t>& slots) {
  if (slots.size() > 255) return invalid();
  Request req(core::MsgType::COV_REG);
  req.out().writeU1(regType);
  // As in read(), an empty list stands for all slots of the component and is sent as one entry.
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
  return exchange(req.data(), req.size(), reply);
}

Outcome EngineCalls::transferInit(const std::string& file, uint8_t direction, uint8_t sessionId, int32_t size,
                                  uint16_t chunkSize, TransferSession& session) {
  Request req(core::MsgType::FILE_TRANS_INIT);
  if (!writeString(req.out(), file)) return invalid();
  req.out().writeU1(direction);
  req.out().writeU1(sessionId);
  // The signed size travels as its 32-bit pattern and is cast back below, so -1 goes out as
  // 0xFFFFFFFF and would return as -1.
  req.out().writeU4(static_cast<uint32_t>(size));
  req.out().writeU2(chunkSize);
  Message reply;
  Outcome o = exchange(req.data(), req.size(), reply);
  if (!o.ok()) return o;
  core::NetByteStream in = readerAt(reply, 3);
  uint32_t announced = 0;
  // The engine may answer with another chunk size than asked for, so callers must go on with
  // session.chunkSize; 0 or more than MAX_CHUNK is a bad reply. The session id must be the one
  // sent.
  o.badReply = in.readU1(session.sessionId) || in.readU4(announced) || in.readU2(session.chunkSize) ||
               session.sessionId != sessionId || session.chunkSize == 0 ||
               session.chunkSize > EngineCalls::MAX_CHUNK;
  session.size = static_cast<int32_t>(announced);
  return o;
}

Outcome EngineCalls::transferWrite(uint8_t sessionId, uint16_t sequence, const uint8_t* data, uint16_t len,
                                   bool& done) {
  Request req(core::MsgType::FILE_TRANS_WRITE);
  req.out().writeU1(sessionId);
  req.out().writeU2(sequence);
  req.out().writeU2(len);
  if (len > 0 && req.out().writeBytes(data, len) != 0) return invalid();
  Message reply;
  Outcome o = exchange(req.data(), req.size(), reply);
  if (!o.ok()) return o;
  core::NetByteStream in = readerAt(reply, 3);
  // Preset because done is assigned even from a cut reply, which then reads as not done. seq needs
  // no preset: it is compared only after it was read.
  uint8_t sid = 0, flag = 0;
  uint16_t seq;
  // Session and sequence must match the chunk just sent, so an answer about another chunk isn't
  // taken as its confirmation.
  o.badReply = in.readU1(sid) || in.readU2(seq) || in.readU1(flag) || sid != sessionId || seq != sequence;
  done = flag != 0;
  return o;
}

Outcome EngineCalls::transferRead(uint8_t sessionId, uint16_t sequence, std::vector<uint8_t>& data, bool& last) {
  Request req(core::MsgType::FILE_TRANS_READ);
  req.out().writeU1(sessionId);
  req.out().writeU2(sequence);
  Message reply;
  Outcome o = exchange(req.data(), req.size(), reply);
  if (!o.ok()) return o;
  core::NetByteStream in = readerAt(reply, 3);
  uint8_t sid = 0, flag = 0;
  uint16_t seq, count;
  // The stated count must equal the bytes left exactly. The data starts at byte 9 (header 3,
  // session 1, sequence 2, flag 1, count 2), so a reply of 109 bytes must state 100.
  o.badReply = in.readU1(sid) || in.readU2(seq) || in.readU1(flag) || in.readU2(count) || sid != sessionId ||
               seq != sequence || in.remaining() != count;
  if (o.badReply) return o;
  last = flag != 0;
  // Appends rather than replaces, so successive calls with the same vector build up the file; a
  // bad reply returns earlier and leaves data and last untouched.
  data.insert(data.end(), in.data() + in.pos(), in.data() + in.pos() + count);
  return o;
}

}  // namespace host
