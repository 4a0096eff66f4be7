// A test fixture for the App's file operations: each test runs in a fresh
// temporary working directory with both file stores, a fake Env, the
// console copy of the log off, and an empty App whose file is "app.vyn".
// Everything is put back and the directory removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "comm/CatalogData.h"
#include "core/App.h"
#include "core/Flags.h"
#include "core/Link.h"
#include "core/Log.h"
#include "core/ModUtil.h"
#include "core/Sys.h"
#include "platform/FakeEnv.h"
#include "core/FileStore.h"
#include "base/PlatUtil.h"

namespace testing_support {

class AppWorkDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    char tmpl[] = "/tmp/vynapp.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    core::FileStore::resetForTests();
    core::initFileStores(core::catalogFile());
    savedConsole_ = core::Log::optionalConsole;
    core::Log::optionalConsole = false;
    core::appLog().setLevel(4);
    core::Link::initFunctions();
    app.cleanupApp();
    ASSERT_TRUE(app.initSlotData());
    ASSERT_TRUE(app.initApp(10));
    app.setFileName("app.vyn");
    app.running = false;
    core::ModUtil::clearAppFileTag();
  }

  void TearDown() override {
    app.cleanupApp();
    app.initSlotData();
    core::Flags::trackCov = true;
    core::appLog().setLevel(4);
    core::Log::optionalConsole = savedConsole_;
    core::FileStore::resetForTests();
    EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
    std::filesystem::remove_all(dir_);
  }

  core::App& app = core::Sys::app;
  platform::FakeEnv fake;
  platform::ScopedEnv scoped{&fake};

 private:
  std::string oldCwd_;
  std::string dir_;
  bool savedConsole_ = true;
};

}  // namespace testing_support
