// COMPONENT_REQ and LINK_REQ from the host.
#include <gtest/gtest.h>

#include <string>

#include "comm/CommService.h"
#include "core/App.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/Sys.h"
#include "support/AllTypesComponent.h"
#include "support/CapturingStack.h"

namespace {

using core::Component;
using testing_support::appendString;
using testing_support::Bytes;

// Drives tree and link edits through raw host messages against a tree that holds only the App (id
// 0) and CommService (id 1), so the first component a test adds gets id 2. The helpers build the
// header with a fixed tag, 0x21 for components and 0x22 for links, then append the strings in the
// order given.
class HostEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Link::initFunctions();
    ASSERT_TRUE(app.initApp(10));
    ASSERT_FALSE(app.add(app, "CommService", core::CommService::TYPE).isNull());  // id 1
  }
  void TearDown() override { app.cleanupApp(); }

  // The extra bytes go after the last string. They let a test send a message that is longer than
  // its action needs.
  Bytes componentReq(uint8_t action, std::initializer_list<std::string> strings, Bytes extra = {}) {
    Bytes m = {1, 8, 0x21, action};
    for (const auto& s : strings) appendString(m, s);
    m.insert(m.end(), extra.begin(), extra.end());
    return stack.request(m);
  }
  Bytes linkReq(uint8_t action, std::initializer_list<std::string> strings) {
    Bytes m = {1, 9, 0x22, action};
    for (const auto& s : strings) appendString(m, s);
    return stack.request(m);
  }
  // Builds the expected refusal: type 8 becomes 0xC8 and type 9 becomes 0xC9, followed by the tag,
  // a zero byte and the code.
  static Bytes error(uint8_t type, uint8_t tag, int code) {
    return {1, static_cast<uint8_t>(type | 0xC0), tag, 0, static_cast<uint8_t>(code)};
  }

  core::App& app = core::Sys::app;
  testing_support::CapturingStack stack;
};

TEST_F(HostEditTest, AddRenameDelete) {
  // Action 0 adds and takes name, parent path and type name, with \".\" for the App. The reply
  // ends with the new id as two bytes, here 0x00, 0x02.
  EXPECT_EQ(componentReq(0, {"f", ".", "core.sys::Folder"}), (Bytes{1, 0x88, 0x21, 0x00, 0x02}));
  EXPECT_EQ(componentReq(0, {"g", "f", "core.sys::Folder"}), (Bytes{1, 0x88, 0x21, 0x00, 0x03}));
  EXPECT_EQ(&app.findComponent("f/g"), app.lookup(3));
  // Action 2 renames. The component keeps its id, so the reply names 3 again and lookup(3) finds
  // the new name.
  EXPECT_EQ(componentReq(2, {"f/g", "h"}), (Bytes{1, 0x88, 0x21, 0x00, 0x03}));
  EXPECT_STREQ(app.lookup(3)->name, "h");
  EXPECT_EQ(componentReq(1, {"f"}), (Bytes{1, 0x88, 0x21, 0x00, 0x02}));
  EXPECT_EQ(app.lookup(2), nullptr);
  EXPECT_EQ(app.lookup(3), nullptr) << "the subtree goes with it";
}

TEST_F(HostEditTest, ComponentReqErrors) {
  // This folder with id 2 is what the duplicate, rename and delete cases below refer to.
  componentReq(0, {"f", ".", "core.sys::Folder"});
  const struct {
    const char* name;
    uint8_t action;
    std::initializer_list<std::string> strings;
    Bytes extra;
    int code;
  } cases[] = {
      {"33-character name", 0, {std::string(33, 'n'), ".", "core.sys::Folder"}, {}, 14},
      {"name with a dot", 0, {"a.b", ".", "core.sys::Folder"}, {}, 27},
      {"empty name", 0, {"", ".", "core.sys::Folder"}, {}, 27},
      {"unknown parent", 0, {"x", "nope", "core.sys::Folder"}, {}, 17},
      {"unknown type", 0, {"x", ".", "core.sys::Nope"}, {}, 15},
      {"a value type", 0, {"x", ".", "core.sys::int"}, {}, 15},
      {"type name too long", 0, {"x", ".", std::string(98, 't')}, {}, 8},
      {"duplicate name", 0, {"f", ".", "core.sys::Folder"}, {}, 16},
      {"a second App", 0, {"Extra", ".", "core.sys::App"}, {}, 16},
      {"a second App in a folder", 0, {"Extra", "f", "core.sys::App"}, {}, 16},
      {"a second CommService", 0, {"Comm2", "f", "core.comm::CommService"}, {}, 16},
      {"missing type", 0, {"x", "."}, {}, 5},
      {"delete with an extra byte", 1, {"f"}, {0x00}, 5},
      {"delete unknown", 1, {"nope"}, {}, 17},
      {"delete the App", 1, {"."}, {}, 16},
      {"rename to a colon", 2, {"f", "a:b"}, {}, 16},
      {"rename too long", 2, {"f", std::string(34, 'r')}, {}, 8},
      {"unknown action", 7, {"f"}, {}, 21},
      {"no first string", 0, {}, {}, 5},
  };
  // The cases share one tree. That works because a refused request must change nothing, which the
  // two checks after the loop confirm.
  for (const auto& tc : cases) {
    EXPECT_EQ(componentReq(tc.action, tc.strings, tc.extra), error(8, 0x21, tc.code)) << tc.name;
  }
  EXPECT_NE(app.lookup(2), nullptr) << "the failed delete deleted nothing";
  // The three are the App, CommService and the folder f.
  EXPECT_EQ(app.getComponentCount(), 3) << "no refused add left a component";
}

TEST_F(HostEditTest, AddDepthLimit) {
  std::string path = ".";
  Component* parent = &app;
  for (int depth = 1; depth <= 11; ++depth) {
    parent = &app.add(*parent, ("d" + std::to_string(depth)).c_str(), core::Folder::TYPE);
    // A path starts with the first folder's name and not with \".\", so the third round gives
    // d1/d2/d3.
    path = depth == 1 ? "d1" : path + "/d" + std::to_string(depth);
    if (depth == 10) {
      EXPECT_EQ(componentReq(0, {"x", path, "core.sys::Folder"}).size(), 5u) << "10 levels below succeeds";
    }
  }
  // After the loop, path names d11. One more level below it is past the limit, and the add is
  // refused with 22.
  EXPECT_EQ(componentReq(0, {"y", path, "core.sys::Folder"}), error(8, 0x21, 22));
}

TEST_F(HostEditTest, LinkAddAndDelete) {
  Component& a = app.add(app, "a", testing_support::ALL_TYPES_TYPE);
  Component& b = app.add(app, "b", testing_support::ALL_TYPES_TYPE);
  // The strings are source component, source slot, target component and target slot. The success
  // reply is the bare header without an id.
  EXPECT_EQ(linkReq(0, {"a", "d", "b", "inD"}), (Bytes{1, 0x89, 0x22}));
  ASSERT_NE(b.linksIn, nullptr);
  EXPECT_EQ(b.linksIn->fromComp, a.id);
  EXPECT_EQ(linkReq(0, {"a", "sd", "b", "inD"}), error(9, 0x22, 16)) << "one link per target slot";
  EXPECT_EQ(linkReq(1, {"a", "d", "b", "inD"}), (Bytes{1, 0x89, 0x22}));
  EXPECT_EQ(b.linksIn, nullptr);
  // The same delete a second time finds no such link and gets 19.
  EXPECT_EQ(linkReq(1, {"a", "d", "b", "inD"}), error(9, 0x22, 19));
  EXPECT_EQ(linkReq(5, {"a", "d", "b", "inD"}), error(9, 0x22, 21));
  // Action 5 alone gave 21 just above. With an unknown component the code is 17, which shows that
  // the action is judged after the lookups.
  EXPECT_EQ(linkReq(5, {"nope", "d", "b", "inD"}), error(9, 0x22, 17)) << "names are resolved first";
  EXPECT_EQ(linkReq(0, {"a", "nope", "b", "inD"}), error(9, 0x22, 18));
}

TEST_F(HostEditTest, LinkReqMalformedStrings) {
  // The message ends right after a source slot length byte of 40: 8 | 5.
  Bytes m = {1, 9, 0x22, 0};
  appendString(m, "a");
  m.push_back(40);
  // The codes of both faults are combined bit by bit: 8 (1000) for the length above the limit and
  // 5 (0101) for the message that ended give 13 (1101).
  EXPECT_EQ(stack.request(m), error(9, 0x22, 13));
  // Only the action: the first string's length byte is missing.
  EXPECT_EQ(stack.request({1, 9, 0x22, 0}), error(9, 0x22, 5));
  // A source path whose bytes run past the end (5): the next string is read
  // right after its length byte, so 'a' (97) becomes a too-long slot name (8).
  EXPECT_EQ(stack.request({1, 9, 0x22, 0, 9, 'a'}), error(9, 0x22, 13));
  // Nothing follows the 9, so there is no byte that could be taken for a second, too large length.
  // Only 5 is told.
  EXPECT_EQ(stack.request({1, 9, 0x22, 0, 9}), error(9, 0x22, 5));
  // A target slot name that is too long ends the reading with 8.
  Bytes longTarget = {1, 9, 0x22, 0};
  for (const char* s : {"a", "d", "b"}) appendString(longTarget, s);
  appendString(longTarget, std::string(40, 's'));
  // All 40 characters are in the message, so it does not run out and the 5 is not mixed in.
  EXPECT_EQ(stack.request(longTarget), error(9, 0x22, 8));
}

}  // namespace
