/*
 * Parses key=value text into a linked list in file order, looks values up and frees the list.
 * parseProperties appends through addProperty, which reads props->last, so the caller must zero a
 * Properties before its first use. After an error the earlier entries remain, and freeProperties
 * releases them.
 */
#include "Properties.h"

#include <stdlib.h>
#include <string.h>

static PropertiesResult addProperty(Properties* props, const char* key, size_t keyLen, const char* value,
                                    size_t valueLen) {
  Property* p;
  if (keyLen >= PROPERTY_FIELD_SIZE) return PROPERTIES_KEY_TOO_LONG;
  if (valueLen >= PROPERTY_FIELD_SIZE) return PROPERTIES_VALUE_TOO_LONG;
  /* calloc zeroes the fields, and the lengths are below the field size, so both strings end in a
     zero byte. */
  p = (Property*)calloc(1, sizeof *p);
  if (p == NULL) return PROPERTIES_NO_MEMORY;
  memcpy(p->key, key, keyLen);
  memcpy(p->value, value, valueLen);
  if (props->last == NULL) {
    props->first = p;
  } else {
    props->last->next = p;
  }
  props->last = p;
  props->count++;
  return PROPERTIES_OK;
}

PropertiesResult parseProperties(const char* text, size_t size, Properties* props, PropertiesError* error) {
  size_t at = 0;
  int lineNo = 0;
  while (at < size) {
    const char* line = text + at;
    size_t end = at;
    size_t len;
    const char* eq;
    size_t keyLen;
    size_t valueLen;
    PropertiesResult rc;
    while (end < size && text[end] != '\n') end++;
    len = end - at;
    lineNo++;
    /* Set before the checks below so that a skipped line still moves on. */
    at = end + 1;
    /* A run of line feeds gives empty lines, which are skipped. */
    if (len == 0 || line[0] == '#' || line[0] == ' ' || line[0] == '\r') continue;
    eq = (const char*)memchr(line, '=', len);
    if (eq == NULL || eq == line) continue;
    keyLen = (size_t)(eq - line);
    /* For "name=ab" with CRLF, len is 8, keyLen 4 and valueLen 3, then 2. */
    valueLen = len - keyLen - 1;
    /* The last character is the carriage return of the CRLF line end. */
    if (valueLen > 0) valueLen--;
    rc = addProperty(props, line, keyLen, eq + 1, valueLen);
    if (rc != PROPERTIES_OK) {
      if (error != NULL) {
        error->line = lineNo;
        error->key[0] = '\0';
        /* A key too long for the field is reported as an empty string. */
        if (keyLen < PROPERTY_FIELD_SIZE) {
          memcpy(error->key, line, keyLen);
          error->key[keyLen] = '\0';
        }
      }
      return rc;
    }
  }
  return PROPERTIES_OK;
}

/* The first of duplicate keys wins. The result points into the list and is valid until
   freeProperties. */
const char* lookupProperty(const Properties* props, const char* key) {
  const Property* p;
  for (p = props->first; p != NULL; p = p->next) {
    if (strcmp(p->key, key) == 0) return p->value;
  }
  return NULL;
}

void freeProperties(Properties* props) {
  Property* p = props->first;
  while (p != NULL) {
    /* Read before the free, as the node is gone afterwards. */
    Property* next = p->next;
    free(p);
    p = next;
  }
  props->first = props->last = NULL;
  props->count = 0;
}
