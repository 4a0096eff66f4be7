/*
 * polcopy: installs policy files by copying every file of one folder into
 * another. Both folders are named in "jce.properties" in the current
 * working directory:
 *
 *   src=<source folder>
 *   dest=<destination folder>
 *
 * The file is written with CRLF line ends: the character before each line
 * feed is taken to be the carriage return and dropped from the value.
 * Lines that start with '#', a blank or a line end, and lines without a
 * key before an '=', are ignored; the first "src" and "dest" count.
 *
 * Output (standard output): "Src:  <src>", "Dest: <dest>", a blank line,
 * then "Copy: <from> to <to>" per entry and "Error: <system text>" after
 * each failed copy. Sub-folders are not descended into: a folder entry
 * fails to copy and is reported like any other failure.
 *
 * Exit code:
 *    1  every entry was copied (also when there was none)
 *   -1  at least one entry failed; the others were still copied
 *   -2  nothing was copied: no properties file, "src" or "dest" missing,
 *       a key or value longer than its 255-character field, a source
 *       folder whose search pattern does not fit in MAX_PATH, or a source
 *       folder that cannot be enumerated
 *
 * Keys and values are kept in fixed 256-byte fields and paths in MAX_PATH
 * buffers. Text that does not fit is never cut: a too long key or value
 * refuses the whole file (a cut folder name could name another folder),
 * and an entry whose built source or destination path does not fit is
 * reported as a failed copy.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "Properties.h"

#define PROPERTIES_FILE "jce.properties"

#define RESULT_OK 1
#define RESULT_COPY_FAILED (-1)
#define RESULT_NOTHING_DONE (-2)

/* Reads the properties file. 0 with the pairs in `props` (none when the
 * file cannot be read); -1, after saying why, when a pair was refused. */
static int readProperties(Properties* props) {
  FILE* fp = fopen(PROPERTIES_FILE, "rb");
  struct _stat64 st;
  char* text;
  size_t got;
  PropertiesError error;
  PropertiesResult rc;
  if (fp == NULL) return 0;
  if (_fstat64(_fileno(fp), &st) != 0 || st.st_size < 0 || (unsigned long long)st.st_size > 64u * 1024 * 1024) {
    fclose(fp);
    return 0;
  }
  text = (char*)malloc((size_t)st.st_size + 1);
  if (text == NULL) {
    fclose(fp);
    return 0;
  }
  got = fread(text, 1, (size_t)st.st_size, fp);
  fclose(fp);
  text[got] = '\0';
  rc = parseProperties(text, got, props, &error);
  free(text);
  switch (rc) {
    case PROPERTIES_OK:
      return 0;
    case PROPERTIES_KEY_TOO_LONG:
      printf("Error: %s line %d: key longer than %d characters\n", PROPERTIES_FILE, error.line,
             PROPERTY_FIELD_SIZE - 1);
      break;
    case PROPERTIES_VALUE_TOO_LONG:
      printf("Error: %s line %d: value of \"%s\" longer than %d characters\n", PROPERTIES_FILE, error.line,
             error.key, PROPERTY_FIELD_SIZE - 1);
      break;
    case PROPERTIES_NO_MEMORY:
      printf("Error: out of memory reading %s\n", PROPERTIES_FILE);
      break;
  }
  return -1;
}

/* Writes "<folder>\<name>" into `out` (MAX_PATH bytes). 0, or -1 when it
 * does not fit. */
static int buildPath(char* out, const char* folder, const char* name) {
  const int n = snprintf(out, MAX_PATH, "%s\\%s", folder, name);
  return n >= 0 && n < MAX_PATH ? 0 : -1;
}

static void printSystemError(DWORD err) {
  char* text = NULL;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, err,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPSTR)&text, 0, NULL);
  if (n == 0 || text == NULL) {
    printf("Error: system error %lu\n", (unsigned long)err);
  } else {
    printf("Error: %s", text);
  }
  if (text != NULL) LocalFree(text);
}

/* Copies every entry of `src` into `dest`; the run's result code. */
static int copyFolder(const char* src, const char* dest) {
  char pattern[MAX_PATH];
  char from[MAX_PATH];
  char to[MAX_PATH];
  WIN32_FIND_DATAA entry;
  HANDLE find;
  int result = RESULT_OK;

  if (buildPath(pattern, src, "*.*") != 0) {
    printf("Error: source folder longer than %d characters with \\*.*\n", MAX_PATH - 1);
    return RESULT_NOTHING_DONE;
  }
  find = FindFirstFileA(pattern, &entry);
  if (find == INVALID_HANDLE_VALUE) {
    /* A folder with no entries at all (a drive's root) is empty, not
     * missing. */
    const DWORD err = GetLastError();
    const DWORD attrs = GetFileAttributesA(src);
    const int isFolder = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return err == ERROR_FILE_NOT_FOUND && isFolder ? RESULT_OK : RESULT_NOTHING_DONE;
  }
  do {
    if (strcmp(entry.cFileName, ".") == 0 || strcmp(entry.cFileName, "..") == 0) continue;
    if (buildPath(from, src, entry.cFileName) != 0 || buildPath(to, dest, entry.cFileName) != 0) {
      printf("Copy: %s\\%s to %s\\%s\n", src, entry.cFileName, dest, entry.cFileName);
      printf("Error: path longer than %d characters\n", MAX_PATH - 1);
      result = RESULT_COPY_FAILED;
      continue;
    }
    printf("Copy: %s to %s\n", from, to);
    if (!CopyFileA(from, to, FALSE)) {
      result = RESULT_COPY_FAILED;
      printSystemError(GetLastError());
    }
  } while (FindNextFileA(find, &entry));
  FindClose(find);
  return result;
}

int main(void) {
  Properties props = {NULL, NULL, 0};
  const char* src;
  const char* dest;
  int result;

  if (readProperties(&props) != 0) {
    freeProperties(&props);
    return RESULT_NOTHING_DONE;
  }
  src = lookupProperty(&props, "src");
  dest = lookupProperty(&props, "dest");
  if (src == NULL || dest == NULL) {
    freeProperties(&props);
    return RESULT_NOTHING_DONE;
  }
  printf("Src:  %s\n", src);
  printf("Dest: %s\n", dest);
  printf("\n");
  result = copyFolder(src, dest);
  freeProperties(&props);
  fflush(stdout);
  return result;
}
