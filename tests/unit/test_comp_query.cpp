// COMPONENT_QUERY: the twelve kinds, how the subject is read, and every
// error answer. The reply is captured from the communication stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/AppComm.h"
#include "comm/AppMsg.h"
#include "comm/CommService.h"
#include "comm/CommStack.h"
#include "comm/MsgBuff.h"
#include "comm/QnxIpcStack.h"
#include "core/App.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/PlatformService.h"
#include "core/Sys.h"
#include "support/AllTypesComponent.h"

namespace {

using Bytes = std::vector<uint8_t>;
using core::Component;

constexpr uint8_t TAG = 9;

// Keeps the messages of the frames the engine sends.
class CapturingStack final : public core::CommStack {
 public:
  bool isCommActive() override { return true; }
  // Runs the frame back through a receiver, so tests compare message bytes rather than framing. A
  // frame that does not decode completely is dropped and then shows up in query() as a missing
  // reply.
  void sendMessage(core::MsgBuff& frame) override {
    core::MsgBuff decoder;
    decoder.reset();
    decoder.rcvBytes(frame.buf, 0, frame.len);
    if (decoder.state == core::MsgBuff::COMPLETE) messages.emplace_back(decoder.buf, decoder.buf + decoder.len);
  }
  std::vector<Bytes> messages;
};

// Text on the wire is one length byte and the characters without a terminator. The length is cut
// to a byte, so the text must not exceed 255 characters.
Bytes str(const std::string& s) {
  Bytes b(1, static_cast<uint8_t>(s.size()));
  for (char ch : s) b.push_back(static_cast<uint8_t>(ch));
  return b;
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Ids, indexes and totals travel as two bytes, high byte first: 600 becomes 0x02, 0x58.
Bytes id2(uint16_t id) { return {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)}; }

class CompQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Link::initFunctions();
    // 16 is a starting size and not a limit: later tests add hundreds of components to this App.
    ASSERT_TRUE(app.initApp(16));
    // The service is added first and so takes id 1, which the child-list case below relies on. The
    // App itself has id 0.
    ASSERT_FALSE(app.add(app, "comm", core::CommService::TYPE).isNull());
    saved_ = core::comm;
    core::comm = &stack;
    a = &app.add(app, "a", core::Folder::TYPE);
    b = &app.add(*a, "b", core::Folder::TYPE);
    c = &app.add(app, "c", core::Folder::TYPE);
    ASSERT_FALSE(c->isNull());
  }
  void TearDown() override {
    core::comm = saved_;
    app.cleanupApp();
  }

  // Runs the query with `payload` after the header. Returns the handler's
  // result; `answer` gets the reply's bytes after the header when it sent
  // one.
  int query(const Bytes& payload, Bytes* answer = nullptr) {
    // The payload starts with the query byte. Its low seven bits are the kind, and bit 7 says that
    // the subject follows as text instead of an id: 0x83 is kind 3 by path, 3 the same kind by id.
    const Bytes msg = cat({1, core::MsgType::COMPONENT_QUERY, TAG}, payload);
    core::AppMsg in(msg.data(), static_cast<int>(msg.size()));
    EXPECT_EQ(in.decodeHeader(), 0);
    stack.messages.clear();
    const int r = core::appComm.processCompQuery(in);
    // Result 0 must come with exactly one reply, any other result with none; a handler that did
    // both or neither fails here for every test that uses this helper.
    if (r == 0) {
      EXPECT_EQ(stack.messages.size(), 1u);
      if (stack.messages.size() == 1) {
        const Bytes& reply = stack.messages[0];
        // 0x8B is the request type 11 with the response bit 0x80 set, and the tag is the request's
        // own.
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 3), (Bytes{1, 0x8B, TAG}));
        if (answer != nullptr) *answer = Bytes(reply.begin() + 3, reply.end());
      }
    } else {
      EXPECT_TRUE(stack.messages.empty()) << "an error leaves the reply to the dispatcher";
    }
    return r;
  }
  // A chain of `n` folders under the App named `name`; the deepest one.
  Component& chain(int n, const std::string& name) {
    // A pointer, since it moves down to each new folder in turn; with n of 0 the App itself is
    // returned.
    Component* at = &app;
    for (int i = 0; i < n; ++i) at = &app.add(*at, name.c_str(), core::Folder::TYPE);
    return *at;
  }

  core::App& app = core::Sys::app;
  CapturingStack stack;
  Component* a = nullptr;
  Component* b = nullptr;
  Component* c = nullptr;

 private:
  core::CommStack* saved_ = nullptr;
};

TEST_F(CompQueryTest, PathsAreDotSeparatedChildNamesFromTheApp) {
  struct Case {
    Bytes path;  // the string's bytes, length byte included
    int result;
    const char* what;
  };
  // Result 17 means that no component matches the path, 8 that a name is too long, and 5 that the
  // message is malformed. In {5, 'a', '.', 'b'} the length promises five bytes and three follow.
  const Case cases[] = {
      {str("a.b"), 0, "child b of top-level a"},
      {str(std::string("a\0b", 3)), 0, "a 0 byte also ends a name"},
      {str("a.b."), 0, "a trailing separator"},
      {str("a/b"), 17, "'/' is no separator here"},
      {str("c.b"), 17, "b is not a child of c"},
      {str("b"), 17, "b is not a child of the App"},
      {str(".a"), 17, "an empty name matches nothing"},
      {str("a." + std::string(33, 'x')), 8, "a name of 33 characters"},
      {str(std::string(32, 'x')), 17, "32 characters are read"},
      {{0}, 5, "an empty path"},
      {{5, 'a', '.', 'b'}, 5, "a length past the end"},
      {{}, 5, "no length byte"},
  };
  for (const Case& k : cases) {
    Bytes answer;
    EXPECT_EQ(query(cat({0x83}, k.path), &answer), k.result) << k.what;
    if (k.result == 0) {
      // The answer repeats the kind without bit 7, so a query sent as 0x83 is answered with 3.
      EXPECT_EQ(answer, cat({3}, id2(b->id))) << k.what;
    }
  }
}

TEST_F(CompQueryTest, ComponentKindsByIdAnswerTheTable) {
  struct Case {
    uint8_t kind;
    uint16_t id;
    Bytes answer;  // after the kind byte
  };
  // A child list is a count byte and two-byte ids, so a folder without children answers a single
  // 0. The App has no parent and answers 0xFFFF.
  const Case cases[] = {
      {0, b->id, str("core.sys::Folder")},
      {0, 0, str("core.sys::App")},
      {1, b->id, str("b")},
      {2, b->id, str("App.a.b")},
      {2, 0, str("App")},
      {3, c->id, id2(c->id)},
      {4, 0, cat(cat(cat({3}, id2(1)), id2(a->id)), id2(c->id))},  // comm, a, c in child-list order
      {4, b->id, {0}},
      {5, b->id, id2(a->id)},
      {5, 0, id2(0xFFFF)},
  };
  for (const Case& k : cases) {
    Bytes answer;
    ASSERT_EQ(query(cat({k.kind}, id2(k.id)), &answer), 0) << "kind " << int(k.kind);
    EXPECT_EQ(answer, cat({k.kind}, k.answer)) << "kind " << int(k.kind) << " of " << k.id;
  }
  EXPECT_EQ(query(cat({1}, id2(99))), 1) << "no component with that id";
  EXPECT_EQ(query({1, 0}), 5) << "one id byte";
  EXPECT_EQ(query({}), 5) << "no query byte";
}

TEST_F(CompQueryTest, TypeKindsNeedANameAndFindTheFirstInstance) {
  Bytes answer;
  ASSERT_EQ(query(cat({0x86}, str("core.sys::Folder")), &answer), 0);
  EXPECT_EQ(answer, cat({6}, id2(static_cast<uint16_t>(core::Folder::TYPE.size))));
  ASSERT_EQ(query(cat({0x87}, str("core.sys::Folder")), &answer), 0);
  // Folders a, b and c all match; a was added first and has the lowest id.
  EXPECT_EQ(answer, cat({7}, id2(a->id))) << "the first in id order";
  // A 98-byte name is taken when its last byte is 0.
  std::string padded = "core.sys::Folder";
  // The type name has 16 characters, so this appends 82 zero bytes. They count towards the length
  // byte but not towards the name that is looked up.
  padded.resize(98, '\0');
  ASSERT_EQ(query(cat({0x86}, str(padded)), &answer), 0);

  struct Case {
    Bytes payload;
    int result;
    const char* what;
  };
  std::string unpadded = padded;
  // Changes only the last byte, so the length stays 98 while the final 0 is gone.
  unpadded[97] = 'x';
  // Kinds 6 and 7 accept a name only, kinds 10 and 11 refuse one, and both mistakes give 5. A kind
  // above 11 gives 24 whether or not bit 7 is set: 0xFF without that bit is 127.
  const Case cases[] = {
      {cat({0x87}, str("core.sys::PlatformService")), 28, "no instance"},
      {cat({0x86}, str("core.sys::Nope")), 15, "unknown type"},
      {cat({0x86}, str(unpadded)), 8, "98 bytes without a final 0"},
      {cat({0x86}, str(std::string(99, 'x'))), 8, "99 bytes"},
      {{0x86, 10, 'c', 'o'}, 5, "a name past the end"},
      {{0x86}, 5, "no name"},
      {cat({0x06}, str("core.sys::Folder")), 5, "a type query without bit 7"},
      {{0x0C}, 24, "kind 12, the first one past the last"},
      {{0x8A}, 5, "the kits by text"},
      {{0x8B}, 5, "the upload refusal by text"},
      {{0xFF}, 24, "kind 127"},
  };
  for (const Case& k : cases) EXPECT_EQ(query(k.payload), k.result) << k.what;
}

TEST_F(CompQueryTest, PathAnswerHoldsAtMostTwelveComponentsAnd255Bytes) {
  Component& deep11 = chain(11, "d");  // the App and 11 below it: 12
  Bytes answer;
  ASSERT_EQ(query(cat({2}, id2(deep11.id)), &answer), 0);
  std::string expect = "App";
  for (int i = 0; i < 11; ++i) expect += ".d";
  EXPECT_EQ(answer, cat({2}, str(expect)));
  // One level deeper makes 13 components with the App, which is refused by number although the
  // text would be only 27 bytes long.
  Component& deep12 = app.add(deep11, "d", core::Folder::TYPE);
  EXPECT_EQ(query(cat({2}, id2(deep12.id))), 22);

  // Twelve components of long names make more than 255 bytes, which the
  // length byte cannot count.
  Component& wide = chain(11, std::string(31, 'w'));
  EXPECT_EQ(query(cat({2}, id2(wide.id))), 23);
}

TEST_F(CompQueryTest, MoreThan255ChildrenDoNotFitTheCountByte) {
  // 254 children and the one named "last" make 255, the highest value a count byte holds.
  for (int i = 0; i < 254; ++i) {
    ASSERT_FALSE(app.add(*b, ("k" + std::to_string(i)).c_str(), core::Folder::TYPE).isNull());
  }
  Component& last = app.add(*b, "last", core::Folder::TYPE);
  Bytes answer;
  ASSERT_EQ(query(cat({4}, id2(b->id)), &answer), 0);
  // The kind byte, the count byte and 255 two-byte ids: 512 bytes. Since ids come in child-list
  // order, the final two belong to the child added last.
  ASSERT_EQ(answer.size(), 2u + 255 * 2);
  EXPECT_EQ(answer[1], 255);
  EXPECT_EQ(Bytes(answer.end() - 2, answer.end()), id2(last.id));
  ASSERT_FALSE(app.add(*b, "one-more", core::Folder::TYPE).isNull());
  EXPECT_EQ(query(cat({4}, id2(b->id))), 23);
}

TEST_F(CompQueryTest, LinksAnswerBothDirectionsWithTheirSlots) {
  using S = testing_support::AllTypesSlots;
  const auto slot = [](int id) -> const core::Slot& { return testing_support::allTypesSlot(id); };
  Component& src = app.add(*a, "src", testing_support::ALL_TYPES_TYPE);
  Component& mid = app.add(*a, "mid", testing_support::ALL_TYPES_TYPE);
  Component& dst = app.add(app, "dst", testing_support::ALL_TYPES_TYPE);
  // Gives mid two links in and one out, with different slots at the two ends of one of them, so
  // that swapped slot bytes would be noticed.
  ASSERT_NE(app.addLink(src, slot(S::D), mid, slot(S::D)), nullptr);
  ASSERT_NE(app.addLink(src, slot(S::SD), mid, slot(S::IN_D)), nullptr);
  ASSERT_NE(app.addLink(mid, slot(S::I), dst, slot(S::I)), nullptr);

  Bytes answer;
  // The two bytes after the subject are the index of the first outgoing link wanted.
  ASSERT_EQ(query(cat(cat({8}, id2(mid.id)), id2(0)), &answer), 0);
  // Two in (newest first), one out.
  const Bytes in = cat(cat({2}, cat(id2(src.id), {S::SD, S::IN_D})), cat(id2(src.id), {S::D, S::D}));
  // Incoming links have a count byte in front. Outgoing ones have a two-byte total and then the
  // number in this reply, here 1 and 1, because they may be split over several replies.
  EXPECT_EQ(answer, cat(cat({8}, in), cat(cat(id2(1), {1}), cat(id2(dst.id), {S::I, S::I}))));
  // The same by path; a component without links answers empty lists.
  ASSERT_EQ(query(cat(cat({0x88}, str("a.mid")), id2(0)), &answer), 0);
  EXPECT_EQ(answer[1], 2);
  ASSERT_EQ(query(cat(cat({8}, id2(c->id)), id2(0)), &answer), 0);
  EXPECT_EQ(answer, (Bytes{8, 0, 0, 0, 0}));
  // Asking past the end gives the total and no links.
  ASSERT_EQ(query(cat(cat({8}, id2(src.id)), id2(5)), &answer), 0);
  // src has two links out, so the total stays 2 although index 5 is past them; the last 0 is the
  // number of links that follow.
  EXPECT_EQ(answer, (Bytes{8, 0, 0, 2, 0}));

  EXPECT_EQ(query(cat({8}, id2(mid.id))), 5) << "no start index";
  EXPECT_EQ(query(cat(cat({8}, id2(99)), id2(0))), 1) << "no such component";
  EXPECT_EQ(query(cat(cat({0x88}, str("a.nope")), id2(0))), 17) << "no such path";
}

TEST_F(CompQueryTest, ManyLinksOutComeInPagesFromTheIndexAsked) {
  using S = testing_support::AllTypesSlots;
  Component& src = app.add(app, "src", testing_support::ALL_TYPES_TYPE);
  constexpr int TARGETS = 700;
  std::vector<uint16_t> targets;
  for (int i = 0; i < TARGETS; ++i) {
    Component& t = app.add(*b, ("t" + std::to_string(i)).c_str(), testing_support::ALL_TYPES_TYPE);
    ASSERT_FALSE(t.isNull());
    ASSERT_NE(app.addLink(src, testing_support::allTypesSlot(S::D), t, testing_support::allTypesSlot(S::D)), nullptr);
    targets.push_back(t.id);
  }
  std::vector<uint16_t> seen;
  int pages = 0;
  // The page limit ends the loop should the replies stop making progress.
  while (static_cast<int>(seen.size()) < TARGETS && pages < 10) {
    Bytes answer;
    // The number of links collected so far is the index of the next one, so pages neither overlap
    // nor leave gaps.
    ASSERT_EQ(query(cat(cat({8}, id2(src.id)), id2(static_cast<uint16_t>(seen.size()))), &answer), 0);
    ASSERT_EQ(answer[1], 0) << "no links in";
    // The total does not depend on the start index and has to be the same on each page.
    ASSERT_EQ((answer[2] << 8) | answer[3], TARGETS);
    const int count = answer[4];
    ASSERT_GT(count, 0);
    // Five bytes come first: the kind, the incoming count, two for the total and one for the
    // number in this page.
    ASSERT_EQ(answer.size(), 5u + 4u * count) << "the count says how many follow";
    // query() strips the three header bytes, so they are added back before comparing with the
    // message limit.
    ASSERT_LE(answer.size() + 3, static_cast<size_t>(core::wire::MAX_MESSAGE));
    // Takes the target id, the first two of the four bytes, and skips the two slots.
    for (int i = 0; i < count; ++i) seen.push_back(static_cast<uint16_t>((answer[5 + 4 * i] << 8) | answer[6 + 4 * i]));
    ++pages;
  }
  EXPECT_GT(pages, 1) << "700 links do not fit one reply";
  EXPECT_EQ(seen, targets) << "every link once, in id order";
}

}  // namespace

namespace {

TEST_F(CompQueryTest, AFolderOfAnySizeIsListedInPagesOfChildren) {
  constexpr int CHILDREN = 600;
  std::vector<uint16_t> ids;
  for (int i = 0; i < CHILDREN; ++i) {
    Component& k = app.add(*b, ("k" + std::to_string(i)).c_str(), core::Folder::TYPE);
    ASSERT_FALSE(k.isNull());
    ids.push_back(k.id);
  }
  EXPECT_EQ(query(cat({4}, id2(b->id))), 23) << "the one-reply form stays as it was";

  std::vector<uint16_t> seen;
  int pages = 0;
  while (static_cast<int>(seen.size()) < CHILDREN && pages < 10) {
    Bytes answer;
    // Kind 9 is the child list with a start index. As with the links, what has been collected so
    // far is where the next page begins.
    ASSERT_EQ(query(cat(cat({9}, id2(b->id)), id2(static_cast<uint16_t>(seen.size()))), &answer), 0);
    ASSERT_GE(answer.size(), 4u);
    EXPECT_EQ(answer[0], 9);
    ASSERT_EQ((answer[1] << 8) | answer[2], CHILDREN);
    const int count = answer[3];
    ASSERT_GT(count, 0);
    // The kind, a two-byte total and a count byte come before the ids.
    ASSERT_EQ(answer.size(), 4u + 2u * count) << "the count says how many follow";
    for (int i = 0; i < count; ++i) seen.push_back(static_cast<uint16_t>((answer[4 + 2 * i] << 8) | answer[5 + 2 * i]));
    ++pages;
  }
  // 600 children come as 255, 255 and 90.
  EXPECT_EQ(pages, 3) << "255 a page";
  EXPECT_EQ(seen, ids) << "every child once, in child-list order";

  Bytes answer;
  // Indexes start at 0, so an index equal to the total is the first one past the end. It is
  // answered with an empty page and not with an error.
  ASSERT_EQ(query(cat(cat({9}, id2(b->id)), id2(CHILDREN)), &answer), 0);
  EXPECT_EQ(answer, cat(cat({9}, id2(CHILDREN)), {0})) << "past the end: the total and no ids";
  ASSERT_EQ(query(cat(cat({0x89}, str("a")), id2(0)), &answer), 0);
  EXPECT_EQ(answer, cat(cat(cat({9}, id2(1)), {1}), id2(b->id))) << "by path";
  ASSERT_EQ(query(cat(cat({9}, id2(c->id)), id2(0)), &answer), 0);
  EXPECT_EQ(answer, (Bytes{9, 0, 0, 0})) << "no children";

  EXPECT_EQ(query(cat({9}, id2(b->id))), 5) << "no start index";
  EXPECT_EQ(query(cat(cat({9}, id2(9999)), id2(0))), 1) << "no such component";
  EXPECT_EQ(query(cat(cat({0x89}, str("a.nope")), id2(0))), 17) << "no such path";
}

}  // namespace

namespace {

TEST_F(CompQueryTest, TheKitsComeWithTheirChecksums) {
  Bytes answer;
  // The kits belong to no component, so the query byte stands alone.
  ASSERT_EQ(query({10}, &answer), 0);
  ASSERT_GE(answer.size(), 2u);
  EXPECT_EQ(answer[0], 10);
  const core::Kit& sys = core::Sys::findKit("core.sys");
  // A failed lookup returns a reference to NULL_KIT, so it is recognised by address.
  ASSERT_FALSE(&sys == &core::Kit::NULL_KIT);
  // Walk the list: every entry a name and a checksum, and core.sys among them.
  size_t at = 2;
  int kits = 0;
  bool sawSys = false;
  // An entry is a length byte, the name and a four-byte checksum, high byte first. Entries vary in
  // size, so the next one is found only by stepping over this one, and its end is checked before
  // its bytes are read.
  while (at < answer.size()) {
    const size_t len = answer[at];
    ASSERT_LE(at + 1 + len + 4, answer.size());
    const std::string name(answer.begin() + static_cast<long>(at) + 1, answer.begin() + static_cast<long>(at + 1 + len));
    // The top byte is widened to unsigned before the shift, because a value from 0x80 up shifted
    // by 24 would not fit a signed int. The lower three fit.
    const uint32_t checksum = static_cast<uint32_t>(answer[at + 1 + len]) << 24 | answer[at + 2 + len] << 16 |
                              answer[at + 3 + len] << 8 | answer[at + 4 + len];
    EXPECT_EQ(checksum, core::Sys::findKit(name.c_str()).checksum) << name;
    sawSys = sawSys || name == "core.sys";
    at += 1 + len + 4;
    ++kits;
  }
  EXPECT_EQ(at, answer.size());
  // The count byte must agree with the entries found by walking to the end of the reply.
  EXPECT_EQ(kits, answer[1]);
  EXPECT_TRUE(sawSys);
}

}  // namespace
