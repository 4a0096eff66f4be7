#include "comm/WireMsg.h"

#include <cstdio>
#include <cstring>

namespace core {

namespace {

const char* digits(unsigned code) {
  thread_local char text[16];
  std::snprintf(text, sizeof text, "%u", code);
  return text;
}

}  // namespace

const char* MsgErrorToStr::errorToString(unsigned code) {
  switch (code) {
    case 1: return "INVALID_OBJECT_ID";
    case 2: return "INVALID_PROP_ID";
    case 3: return "INVALID_TYPE_FOR_PROP";
    case 4: return "INVALID_MSG_TYPE";
    case 5: return "INVALID_MSG_FORMAT";
    case 6: return "INVALID_TYPE";
    case 7: return "INVALID_DEBUG_OPCODE";
    case 8: return "INVALID_STRING_LEN";
    case 9: return "EXCEEDED_MAX_MSG_SIZE";
    case 10: return "PROP_NOT_WRITEABLE";
    case 11: return "PROP_NOT_READABLE";
    case 12: return "NO_MSG_BUFFERS";
    case 13: return "GENERAL_FAILURE";
    case 14: return "EXCEEDED_MAX_NAME_LEN";
    case 15: return "UNSUPPORTED_TYPE";
    case 16: return "OPERATION_FAILED";
    case 17: return "UNKNOWN_COMPONENT";
    case 18: return "UNKNOWN_SLOT";
    case 19: return "UNKNOWN_LINK";
    case 20: return "CANNOT_INVOKE";
    case 21: return "UNSUPPORTED_ACTION";
    case 22: return "PATH_TOO_DEEP";
    case 23: return "EXCEEDED_MAX_MSG_SZ";
    case 24: return "INVALID_ACTION";
    case 25: return "INVALID_COV_TYPE";
    case 26: return "UNSUPPORTED_VERSION";
    case 27: return "UNSUPPORTED_NAME";
    case 28: return "UNFOUND_TYPE";
    case 108: return "SESSION_IN_PROGRESS";
    case 109: return "CAN_NOT_HANDLE_SIZE";
    case 110: return "NO_SESSION_IN_PROGRESS";
    case 111: return "MAX_SZ_VIOLATION";
    case 112: return "INVALID_SESSION";
    case 113: return "INVALID_SEQUENCE";
    case 114: return "CAN_NOT_OPEN_FILE";
    case 115: return "INVALID_DIRECTION";
    case 116: return "INVALID_DATA_LENGTH";
    case 117: return "ILLEGAL_FILE";
    default: return digits(code);
  }
}

const char* msgTypeName(unsigned code) {
  switch (code) {
    case MsgType::READ: return "READ";
    case MsgType::WRITE: return "WRITE";
    case MsgType::COV_REG: return "COV_REG";
    case MsgType::COV: return "COV";
    case MsgType::FILE_TRANS_INIT: return "FILE_TRANS_INIT";
    case MsgType::FILE_TRANS_WRITE: return "FILE_TRANS_WRITE";
    case MsgType::INVOKE: return "INVOKE";
    case MsgType::COMPONENT_REQ: return "COMPONENT_REQ";
    case MsgType::LINK_REQ: return "LINK_REQ";
    case MsgType::FILE_TRANS_READ: return "FILE_TRANS_READ";
    case MsgType::COMPONENT_QUERY: return "COMPONENT_QUERY";
    case MsgType::HOST_OPTIONS: return "HOST_OPTIONS";
    case MsgType::HEART_BEAT: return "HEART_BEAT";
    case MsgType::DEVICE_DISCOVER: return "DEVICE_DISCOVER";
    case MsgType::DEBUG_: return "DEBUG_";
    default: return digits(code);
  }
}

// ---- NetByteStream --------------------------------------------------------

int NetByteStream::readU1(uint8_t& v) {
  if (remaining() < 1) return MsgErr::INVALID_MSG_FORMAT;
  v = data_[pos_++];
  return 0;
}

int NetByteStream::readU2(uint16_t& v) {
  if (remaining() < 2) return MsgErr::INVALID_MSG_FORMAT;
  v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
  pos_ += 2;
  return 0;
}

int NetByteStream::readU4(uint32_t& v) {
  if (remaining() < 4) return MsgErr::INVALID_MSG_FORMAT;
  v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | data_[pos_ + i];
  pos_ += 4;
  return 0;
}

int NetByteStream::readU8(uint64_t& v) {
  if (remaining() < 8) return MsgErr::INVALID_MSG_FORMAT;
  v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | data_[pos_ + i];
  pos_ += 8;
  return 0;
}

int NetByteStream::readF4(float& v) {
  uint32_t bits;
  if (int r = readU4(bits)) return r;
  std::memcpy(&v, &bits, 4);
  return 0;
}

int NetByteStream::readF8(double& v) {
  uint64_t bits;
  if (int r = readU8(bits)) return r;
  std::memcpy(&v, &bits, 8);
  return 0;
}

int NetByteStream::readBytes(uint8_t* dst, int n) {
  if (n < 0 || remaining() < n) return MsgErr::INVALID_MSG_FORMAT;
  if (n > 0) std::memcpy(dst, data_ + pos_, n);
  pos_ += n;
  return 0;
}

int NetByteStream::writeBytes(const uint8_t* src, int n) {
  if (n < 0 || !fits(n)) return MsgErr::EXCEEDED_MAX_MSG_SIZE;
  if (n > 0) std::memcpy(data_ + pos_, src, n);
  pos_ += n;
  if (pos_ > size_) size_ = pos_;
  return 0;
}

int NetByteStream::writeU1(uint8_t v) { return writeBytes(&v, 1); }

int NetByteStream::writeU2(uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return writeBytes(b, 2);
}

int NetByteStream::writeU4(uint32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  return writeBytes(b, 4);
}

int NetByteStream::writeU8(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return writeBytes(b, 8);
}

int NetByteStream::writeF4(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return writeU4(bits);
}

int NetByteStream::writeF8(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return writeU8(bits);
}

}  // namespace core
