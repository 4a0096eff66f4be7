/*
 * The properties file of polcopy: "key=value" lines, kept in file order in
 * fixed 256-byte fields. Portable C (no Windows headers), so the parser is
 * also fuzzed natively.
 *
 * Lines end at each line feed; empty lines and lines that start with '#',
 * a blank or a carriage return are ignored, as are lines without a key
 * before their first '='. The value is the text after the '=' without its
 * last character (the carriage return of the CRLF line end the file is
 * written with). A key or value longer than 255 characters is refused,
 * never cut.
 */
#ifndef POLCOPY_PROPERTIES_H
#define POLCOPY_PROPERTIES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PROPERTY_FIELD_SIZE 256 /* 255 characters and the terminator */

typedef struct Property {
  char key[PROPERTY_FIELD_SIZE];
  char value[PROPERTY_FIELD_SIZE];
  struct Property* next;
} Property;

typedef struct Properties {
  Property* first;
  Property* last;
  int count;
} Properties;

typedef enum PropertiesResult {
  PROPERTIES_OK = 0,
  PROPERTIES_KEY_TOO_LONG,
  PROPERTIES_VALUE_TOO_LONG,
  PROPERTIES_NO_MEMORY
} PropertiesResult;

/* Where parsing stopped: the 1-based line (counting every line feed) and,
 * for a too long value, its key. */
typedef struct PropertiesError {
  int line;
  char key[PROPERTY_FIELD_SIZE];
} PropertiesError;

/* Appends the pairs of `text` (`size` bytes, no terminator needed) to
 * `props`, which starts as {NULL, NULL, 0}. On a refusal the pairs before
 * it stay in `props` and `error` says where. */
PropertiesResult parseProperties(const char* text, size_t size, Properties* props, PropertiesError* error);

/* The value of the first pair named exactly `key`, or NULL. */
const char* lookupProperty(const Properties* props, const char* key);

void freeProperties(Properties* props);

#ifdef __cplusplus
}
#endif

#endif
