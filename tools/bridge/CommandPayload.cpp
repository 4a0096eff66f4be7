/*
 * Turns the JSON payload of a command into a typed value, or a one-line reason for refusing it.
 * The payload is parsed, an object is taken apart into value, status and id, and the value is then
 * brought into text form according to its JSON type. That text goes through vynctl::parseValue, so
 * range and form are checked in one place for every kind of input. A target of type 0, an action
 * without an argument, leaves before that step.
 */
#include "CommandPayload.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "SlotText.h"
#include "ValueText.h"

namespace bridge {

namespace {

// Serves both the id, echoed as JSON, and numbers, which parseValue takes as text. A string keeps
// its quotes and escapes here.
std::string jsonText(const rapidjson::Value& v) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  v.Accept(w);
  return sb.GetString();
}

}  // namespace

bool parseCommandPayload(const std::string& payload, const CommandTarget& target, Command& out, std::string& error) {
  // Clears whatever an earlier command left, so an old id cannot appear in this one's reply.
  out = Command{};
  out.value.typeId = target.typeId;
  size_t first = payload.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    if (target.typeId == 0) return true;
    error = "an empty payload; expected a value";
    return false;
  }
  // The iterative parser keeps its state on the heap: a payload nested a
  // million deep costs memory in proportion, not the stack. The document's
  // pool allocator frees it without walking it.
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseNanAndInfFlag | rapidjson::kParseIterativeFlag>(payload.data(), payload.size());
  if (doc.HasParseError()) {
    error = std::string("the payload is not JSON: ") + rapidjson::GetParseError_En(doc.GetParseError()) +
            " at offset " + std::to_string(doc.GetErrorOffset());
    return false;
  }
  const rapidjson::Value* value = &doc;
  // -1 means that no status was given, which differs from a given 0; parseValue receives it as it
  // is.
  int status = -1;
  if (doc.IsObject()) {
    // In an object only a "value" member supplies the value. For {} the pointer stays null, which
    // an action without an argument accepts and a slot refuses.
    value = nullptr;
    for (const auto& member : doc.GetObject()) {
      const auto* it = &member;
      const std::string key(it->name.GetString(), it->name.GetStringLength());
      if (key == "id") {
        if (!it->value.IsString() && !it->value.IsNumber()) {
          error = "\"id\" must be a string or a number";
          return false;
        }
        std::string id = jsonText(it->value);
        // The limit counts JSON text, quotes and escapes included: a string id of 254 plain
        // characters makes 256 bytes and just passes.
        if (id.size() > MAX_ID_BYTES) {
          error = "\"id\" is longer than " + std::to_string(MAX_ID_BYTES) + " bytes";
          return false;
        }
        out.idJson = std::move(id);
      } else if (key == "value") {
        value = &it->value;
      } else if (key == "status") {
        // The byte, names joined by ',' or the list of names as published.
        std::string names;
        if (it->value.IsString()) {
          names.assign(it->value.GetString(), it->value.GetStringLength());
        } else if (it->value.IsArray()) {
          for (const auto& n : it->value.GetArray()) {
            if (!n.IsString()) {
              error = "\"status\" as a list holds status names";
              return false;
            }
            names += (names.empty() ? "" : ",") + std::string(n.GetString(), n.GetStringLength());
          }
          // An empty list is how the bridge publishes a value with no status set, so it has to be
          // accepted back.
          if (names.empty()) names = "ok";
        } else if (!it->value.IsInt() || it->value.GetInt() < 0 || it->value.GetInt() > 255) {
          error = "\"status\" must be a number from 0 to 255, status names or a list of them";
          return false;
        } else {
          names = std::to_string(it->value.GetInt());
        }
        uint8_t bits = 0;
        if (!vynctl::parseStatus(names, bits, error)) {
          // Drops the first word of parseStatus's message in favour of the member's name. Without
          // a blank, find gives npos, npos + 1 wraps to 0 and the whole message is kept.
          error = "\"status\": " + error.substr(error.find(' ') + 1);
          return false;
        }
        status = bits;
      } else {
        // The parser was not asked to validate encoding, so the key can hold malformed bytes;
        // hence validUtf8 before it goes into the message.
        error = "unknown member \"" + vynctl::validUtf8(key) + "\" (expected value, status, id)";
        return false;
      }
    }
  }
  if (target.typeId == 0) {
    if (value != nullptr && !value->IsNull()) {
      error = "this action takes no argument";
      return false;
    }
    if (status >= 0) {
      error = "this action takes no status";
      return false;
    }
    return true;
  }
  if (value == nullptr || value->IsNull()) {
    error = "no value";
    return false;
  }
  std::string text;
  if (value->IsString()) {
    text.assign(value->GetString(), value->GetStringLength());
    // Type 12 takes a string as its text. For the other types a string must be one of the slot's
    // names, or, where the slot has none, "nan", "inf" or "-inf", which standard JSON cannot write
    // as numbers. "21.5" in quotes is refused.
    const bool numeric = target.typeId != 12;
    if (numeric && !target.names.empty()) {
      const vynctl::EnumEntry* e = vynctl::findEnumName(target.names, text);
      if (e == nullptr) {
        error = "\"" + vynctl::validUtf8(text) + "\" is not a name of this slot's values (" +
                vynctl::enumRangeText(target.names) + ")";
        return false;
      }
      // From here a name is handled as its number, so parseValue sees the same kind of text either
      // way.
      text = std::to_string(e->value);
    } else if (numeric && text != "nan" && text != "inf" && text != "-inf") {
      error = "a string where a " + vynctl::typeIdName(target.typeId) + " value is expected";
      return false;
    }
  } else if (value->IsBool()) {
    // Types 1 and 8 are the ones that take true and false; the number branch below refuses them in
    // turn, so 1 does not pass for true.
    if (target.typeId != 1 && target.typeId != 8) {
      error = "true or false where a " + vynctl::typeIdName(target.typeId) + " value is expected";
      return false;
    }
    text = value->GetBool() ? "true" : "false";
  } else if (value->IsNumber()) {
    if (target.typeId == 12 || target.typeId == 1 || target.typeId == 8) {
      error = "a number where a " + vynctl::typeIdName(target.typeId) + " value is expected";
      return false;
    }
    text = jsonText(*value);
  } else {
    error = "the value must be a number, true/false or a string";
    return false;
  }
  if (!vynctl::parseValue(text, target.typeId, target.isText, status, out.value, error)) return false;
  // Counts bytes, not characters: with a length of 8, eight bytes pass and nine are refused. A
  // negative length means no limit is known.
  if (target.typeId == 12 && target.length >= 0 && out.value.bytes.size() > static_cast<size_t>(target.length)) {
    error = "the text is longer than the slot's " + std::to_string(target.length) + " bytes";
    return false;
  }
  return true;
}

}  // namespace bridge
