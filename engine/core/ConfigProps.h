// Property records: one slot's name and value in a neutral form, the unit
// in which the application file and the mods file are written and read.
#pragma once

#include <cstdint>
#include <memory>

namespace core {

enum PropKind : int {
  PROP_INT = 0,
  PROP_BOOL = 1,
  PROP_DOUBLE = 2,
  PROP_STRING = 3,
  PROP_STATUS_INT = 4,
  PROP_STATUS_BOOL = 5,
  PROP_STATUS_DOUBLE = 6,
};

// One record of a singly linked list. Records are created zero-filled by
// create(); whoever builds a list frees it with freeList().
struct ConfigProps {
  static constexpr int NAME_SIZE = 64;  // 63 characters and the NUL

  union Value {
    int64_t i;
    double d;
    bool b;
  } value;
  int status;
  char* text;  // PROP_STRING: owned, freed with the record
  int kind;
  char name[NAME_SIZE];
  ConfigProps* next;

  // A zero-filled record, or nullptr when memory runs out.
  static ConfigProps* create();
  // Frees the record, its text and every record after it.
  static void freeList(ConfigProps* head);
  // Stores a copy of `text` (nullptr clears it); false when out of memory.
  bool setText(const char* text, size_t len);
  // Copies `n` into name, keeping at most 63 characters.
  void setName(const char* n);
};

struct ConfigPropsDeleter {
  void operator()(ConfigProps* p) const { ConfigProps::freeList(p); }
};
using ConfigPropsList = std::unique_ptr<ConfigProps, ConfigPropsDeleter>;

}  // namespace core
