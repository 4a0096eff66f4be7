// polcopy's properties parser over arbitrary bytes: it never reads or
// writes outside the input and its fields, every stored key and value fits
// its 255-character field, the list and its count agree, a refusal names
// a line within the input, and the first pair of each key is the one
// looked up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Properties props = {nullptr, nullptr, 0};
  PropertiesError error{};
  const PropertiesResult rc = parseProperties(reinterpret_cast<const char*>(data), size, &props, &error);
  if (rc != PROPERTIES_OK) {
    size_t lines = 1;
    for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
    if (error.line < 1 || static_cast<size_t>(error.line) > lines) abort();
  }
  int count = 0;
  for (const Property* p = props.first; p != nullptr; p = p->next) {
    ++count;
    if (strnlen(p->key, PROPERTY_FIELD_SIZE) >= PROPERTY_FIELD_SIZE) abort();
    if (strnlen(p->value, PROPERTY_FIELD_SIZE) >= PROPERTY_FIELD_SIZE) abort();
    if (p->key[0] == '#' || p->key[0] == ' ' || p->key[0] == '\r') abort();
    // The first pair of a key wins.
    const char* found = lookupProperty(&props, p->key);
    const Property* first = props.first;
    while (strcmp(first->key, p->key) != 0) first = first->next;
    if (found != first->value) abort();
    if (p->next == nullptr && p != props.last) abort();
  }
  if (count != props.count) abort();
  freeProperties(&props);
  return 0;
}
