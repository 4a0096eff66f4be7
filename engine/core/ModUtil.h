// Loading, writing and removing the mods file.
//
// Files, in the working directory through the POSIX store: "mod.vyn" (the
// current mods), "mod.tmp" (being written), "mod.bak" (the previous
// mods, read when "mod.vyn" is missing) and "mod.bad" (the last file that
// did not load, set aside). A write is durable and never
// leaves a moment without a complete "mod.vyn": the new text goes to
// "mod.tmp" and is synced, "mod.bak" becomes a second name of the current
// "mod.vyn", and one rename puts "mod.tmp" in its place.
//
// A mods file records changes made after one particular application file
// was loaded or saved, and names that file by a tag (its "app" key, a hash
// of the file's bytes that is the same on every machine). Files written
// before the hash took its bytes in a fixed order carry, from a big-endian
// machine, the value of the other order: that value is accepted too.
// A mods file whose tag names another application file is stale (left by a
// crash between the save of the application file and the removal of the
// mods files, or older than an application file put in place from outside)
// and is not applied. A file without a tag is applied.
//
// Results are core::Err codes. Engine thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/JsonText.h"

namespace core {

struct ModEntry;
class File;
class FileReplace;

constexpr const char* MOD_VYN = "mod.vyn";
constexpr const char* MOD_TMP = "mod.tmp";
constexpr const char* MOD_BAK = "mod.bak";
constexpr const char* MOD_BAD = "mod.bad";

class ModUtil final {
 public:
  ModUtil() = delete;

  // Restores the mods of "mod.vyn" (else "mod.bak") into Sys::app. 0 also
  // when neither exists; CANNOT_OPEN_FILE when the file cannot be read or
  // parsed (then nothing of it is applied); UNEXPECTED_EOF for an entry with
  // a negative id (the entries before it are applied). A file that fails is
  // renamed "mod.bad" (replacing an older one) with an error line naming
  // why, so that the next load does not meet it again; when it was
  // "mod.vyn" and nothing of it was applied, "mod.bak" is applied instead
  // when it loads. The result is still the bad file's.
  static int loadMods();
  // Writes the modified properties of Sys::app. 0; CANNOT_OPEN_FILE when
  // "mod.tmp" cannot be opened; CANNOT_MALLOC when memory runs out;
  // MOD_FILE_ERROR when the text cannot be written and synced, the backup
  // or the final rename fails, or the folder's sync after it. Only a
  // complete, synced file ever becomes "mod.vyn". Each failed step is
  // logged with its file and error, except while the writes keep failing:
  // then only the first failure is logged, and the next success says so.
  static int saveMods();
  // Removes "mod.bak", then "mod.vyn" (each when it exists).
  static void removeModsFiles();
  // Keeps the current "mod.vyn" as "mod.bak" (see keepBackup).
  static void shuffleFiles();
  // Applies the entries in order. An entry is matched to the component with
  // its id when that component has the entry's name, else by the name taken
  // as a path from the App (App::findComponent); unmatched entries and
  // unknown slot names are skipped.
  static int loadComps(ModEntry* list);

  // The tag of an application file's text: `key`, the 63-bit hash written
  // as "app", and `bigEndianKey`, the value older engines wrote for the
  // same text on a big-endian machine, also accepted when reading.
  struct AppFileTag {
    uint64_t key = 0;
    uint64_t bigEndianKey = 0;
  };
  // The tag of the application file now in use: set by the App after it
  // loaded or saved the file, cleared when no file matches the App.
  static void setAppFileTag(const AppFileTag& tag);
  static void clearAppFileTag();
  static AppFileTag appFileTag(const char* text, size_t size);
  // For tests: forgets that the last write failed.
  static void resetWriteFailure();
  // The tag of a text that comes in pieces: add() each piece in order.
  class AppFileTagger {
   public:
    void add(const char* text, size_t size) {
      little_.add(text, size);
      big_.add(text, size);
    }
    AppFileTag tag() const;

   private:
    json::TextHash little_{false};
    json::TextHash big_{true};
  };

 private:
  static int writeMods(FileReplace& replace);
  // Reads and applies one mods file; on failure *why says what is wrong.
  static int loadModsFile(File& f, const char** why);
};

}  // namespace core
