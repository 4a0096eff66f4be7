// Saves an application and its mods file again and again until it is
// killed. Usage: crash_saver <folder> <first generation> [once]
// One byte on standard output tells that the set-up is done.
//
// Generation g: every folder F0..F199 gets meta = g and the application
// file is saved; then the folder "Gen" gets meta = g and the mods file is
// written. With "once" it stops after the first generation.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/App.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/Log.h"
#include "core/ModUtil.h"
#include "core/Sys.h"
#include "core/FileStore.h"

namespace {

// The POSIX store, with a pause after each step of a durable save.
class SlowStore final : public core::FileStore {
 public:
  int size(core::File& f) override { return core::sysfs.size(f); }
  bool open(core::File& f, const char* mode) override { return core::sysfs.open(f, mode); }
  bool flush(core::File& f) override { return core::sysfs.flush(f); }
  bool close(core::File& f) override { return pause(core::sysfs.close(f)); }
  int tell(core::File& f) override { return core::sysfs.tell(f); }
  bool seek(core::File& f, int pos) override { return core::sysfs.seek(f, pos); }
  bool removeFile(core::File& f) override { return pause(core::sysfs.removeFile(f)); }
  int read(core::File& f) override { return core::sysfs.read(f); }
  int readBytes(core::File& f, unsigned char* buf, int off, int len) override {
    return core::sysfs.readBytes(f, buf, off, len);
  }
  bool write(core::File& f, unsigned char b) override { return core::sysfs.write(f, b); }
  bool writeBytes(core::File& f, const unsigned char* buf, int off, int len) override {
    return pause(core::sysfs.writeBytes(f, buf, off, len));
  }
  bool changeName(core::File& f, const char* to) override { return pause(core::sysfs.changeName(f, to)); }
  bool accept(const char*) override { return false; }
  bool sync(core::File& f) override { return pause(core::sysfs.sync(f)); }
  bool linkTo(core::File& f, const char* to) override { return pause(core::sysfs.linkTo(f, to)); }
  bool syncFolder(core::File& f) override { return pause(core::sysfs.syncFolder(f)); }

 private:
  static bool pause(bool result) {
    usleep(300);
    return result;
  }
};

SlowStore slowStore;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || chdir(argv[1]) != 0) return 2;
  long g = std::atol(argv[2]);
  const bool once = argc > 3 && std::strcmp(argv[3], "once") == 0;

  core::Log::optionalConsole = false;
  core::appLog().setLevel(1);
  core::FileStore::insert(&slowStore);
  core::Link::initFunctions();
  core::App& app = core::Sys::app;
  if (!app.initSlotData() || !app.initApp(256)) return 3;
  app.setFileName("app.vyn");
  core::Component& gen = app.add(app, "Gen", core::Folder::TYPE);
  constexpr int kFolders = 200;
  core::Component* folders[kFolders];
  for (int i = 0; i < kFolders; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "F%d", i);
    folders[i] = &app.add(app, name, core::Folder::TYPE);
    if (folders[i]->isNull()) return 3;
  }
  for (int i = 0; i + 1 < 50; ++i) {
    app.addLink(*folders[i], core::Component::SLOT_META, *folders[i + 1], core::Component::SLOT_EXE_PARAM);
  }
  // Tell the test that the saves begin now.
  if (write(STDOUT_FILENO, "r", 1) != 1) return 4;
  for (;; ++g) {
    for (core::Component* f : folders) f->setInt(core::Component::SLOT_META, static_cast<int>(g));
    app.save();
    gen.setInt(core::Component::SLOT_META, static_cast<int>(g));
    core::ModUtil::saveMods();
    if (once) return 0;
  }
}
