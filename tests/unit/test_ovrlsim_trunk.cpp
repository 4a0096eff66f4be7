// The simulated trunk from the driver's side: malformed commands and
// module messages are refused or answered as a silent module, never a
// crash.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "Control.h"
#include "Server.h"
#include "Trunk.h"
#include "platform/OvrlWire.h"

namespace ovrl = platform::ovrl;

namespace {

// Exercises the simulated trunk through its devctl command blocks, its text configuration, its
// control commands and the server's socket files. The fixture loads two modules, and send() packs
// raw message bytes into a block, which devctl overwrites with the reply. Tests that need other
// modules, or none, build their own trunk. A refused command shows in devctl's return value, while
// a silent module shows only in the reply's no-answer byte, so the two outcomes are checked
// separately.
class OvrlTrunk : public ::testing::Test {
 protected:
  void SetUp() override {
    // configure() returns an empty string on success. The xb34 is two halves under one UID, each
    // with its own address, so this trunk answers at 1, 2 and 3.
    ASSERT_EQ(trunk.configure("xb16 name=a uid=0102030405A6 address=1\n"
                              "xb34 name=b uid=1112131415B6 address=2 address2=3\n"),
              "");
  }
  // Sends a message; the reply's "no answer" byte (or -1 for a driver
  // failure).
  int send(std::initializer_list<int> bytes) {
    // Byte 0 holds the message length and the message starts at byte 1, so an 11-byte message
    // gives block[0] = 11. The unused tail stays zero.
    uint8_t block[ovrl::MSG_BLOCK_SIZE] = {};
    block[0] = uint8_t(bytes.size());
    int i = 1;
    for (int b : bytes) block[i++] = uint8_t(b);
    if (trunk.devctl(ovrl::CMD_SEND_REQUEST, block, sizeof(block)) != 0) return -1;
    // The reply is in the same block now. Even a silent module yields at least four bytes.
    EXPECT_GE(block[0], 4);
    return block[1 + ovrl::MSG_NOREPLY];
  }
  ovrlsim::Trunk trunk;
};

TEST_F(OvrlTrunk, MalformedMessagesGetNoAnswer) {
  // A message is address, count, type and reply flag, then data. The count leaves out the first
  // two bytes, so 11 bytes carry a count of 9. UIDs travel lowest byte first: 0102030405A6 is sent
  // as A6 05 04 03 02 01. Apart from the cases about length or count, the count is right, so
  // another check has to reject the message.
  struct { const char* what; std::initializer_list<int> msg; } cases[] = {
      {"empty", {}},
      {"one byte", {1}},
      {"three bytes", {1, 1, 3}},
      {"count disagrees with length", {1, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"reply flag set in a request", {1, 9, 5, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"unknown message type", {1, 9, 0x33, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"no module at the address", {9, 9, 5, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"address 0", {0, 9, 5, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"short build info", {1, 3, 5, 0, 0}},
      {"ping with another UID", {1, 9, 3, 0, 0xA6, 5, 4, 3, 2, 9, 10}},
      {"ping with another type", {1, 9, 3, 0, 0xA6, 5, 4, 3, 2, 1, 11}},
      {"bad input mode", {1, 9, 6, 0, 0, 2, 0x77, 0, 0, 0, 0}},
      {"modes without the mode count", {1, 9, 6, 0, 0, 0, 0x55, 0, 0, 0, 0}},
      {"defaults without their start", {1, 13, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"set address to 17", {0xBC, 9, 2, 0, 0xA6, 5, 4, 3, 2, 1, 17}},
      {"set address of an unknown UID", {0xBC, 9, 2, 0, 1, 1, 1, 1, 1, 1, 4}},
      {"short set address of an XB-34 half", {0xBC, 9, 2, 0, 0xB6, 0x15, 0x14, 0x13, 0x12, 0x11, 4}},
  };
  // Expecting exactly 1 also rules out -1: the driver must accept the malformed message and report
  // silence.
  for (auto& c : cases) EXPECT_EQ(send(c.msg), 1) << c.what;
  // And the well-formed ones are answered.
  EXPECT_EQ(send({1, 9, 3, 0, 0xA6, 5, 4, 3, 2, 1, 10}), 0);
  // Both halves of an xb34 share the UID, so its set-address message has one more byte, the half's
  // type. Here 12 picks the secondary half and moves it to address 7.
  EXPECT_EQ(send({0xBC, 10, 2, 0, 0xB6, 0x15, 0x14, 0x13, 0x12, 0x11, 7, 12}), 0);
  // A ping at address 7 with type 12 is answered only if the previous message really moved that
  // half.
  EXPECT_EQ(send({7, 9, 3, 0, 0xB6, 0x15, 0x14, 0x13, 0x12, 0x11, 12}), 0);
}

TEST_F(OvrlTrunk, MalformedDriverCommandsAreRefused) {
  uint8_t block[300] = {};
  EXPECT_EQ(trunk.devctl(0x12345678, block, 4), ENOTTY);
  EXPECT_EQ(trunk.devctl(ovrl::CMD_SEND_REQUEST, block, 250), EINVAL);  // wrong size
  // A 251-byte block has room for 250 message bytes after the length byte, so a length of 251
  // would run past its end.
  block[0] = 251;
  EXPECT_EQ(trunk.devctl(ovrl::CMD_SEND_REQUEST, block, 251), EINVAL);  // over 250 bytes
  // 17 is one above the highest module address, 16.
  ovrl::putU32(block, 17);
  EXPECT_EQ(trunk.devctl(ovrl::CMD_ENABLE_POLL, block, 4), EINVAL);
  // -1 travels as 0xFFFFFFFF and is accepted, so a plain unsigned check for values above 16 would
  // wrongly refuse it.
  ovrl::putU32(block, uint32_t(-1));
  EXPECT_EQ(trunk.devctl(ovrl::CMD_ENABLE_POLL, block, 4), 0);
  memset(block, 'x', 36);
  EXPECT_EQ(trunk.devctl(ovrl::CMD_SET_PARAM, block, 36), EINVAL);  // no NUL in the name
  // The size is right here, so the null pointer itself must be refused.
  EXPECT_EQ(trunk.devctl(ovrl::CMD_SEND_REQUEST, nullptr, 251), EINVAL);
}

TEST_F(OvrlTrunk, RandomMessagesNeverBreakTheTrunk) {
  // The fixed seed repeats the same messages on every run, so a failure can be reproduced.
  std::mt19937 rng(18);
  uint8_t block[ovrl::MSG_BLOCK_SIZE];
  for (int i = 0; i < 20000; ++i) {
    for (auto& b : block) b = uint8_t(rng());
    // Lengths run from 0 to 19, which covers empty and truncated messages as well as full ones.
    block[0] = uint8_t(rng() % 20);
    // Purely random counts would nearly all fail the length check. Lengths 0 and 1 wrap to 254 and
    // 255 here, which keeps them inconsistent.
    if (i % 3 == 0) block[2] = uint8_t(block[0] - 2);  // a consistent count
    // Half of the messages go to addresses 1 to 3, where the fixture's modules start out, so that
    // they get past the address lookup.
    if (i % 2 == 0) block[1] = uint8_t(1 + rng() % 3);
    int r = trunk.devctl(ovrl::CMD_SEND_REQUEST, block, sizeof(block));
    ASSERT_EQ(r, 0);
    ASSERT_GE(block[0], 4);
  }
  // The xb16 and the two xb34 halves: no message may add or remove a module.
  EXPECT_EQ(trunk.all().size(), 3u);
}

TEST(OvrlDiscover, PassesReportOnlineModulesWithoutAnAddressInWireOrder) {
  ovrlsim::Trunk t;
  ASSERT_EQ(t.configure("xb16 name=a uid=0102030405A6\n"
                        "xb16 name=x uid=0102030405C6 address=4\n"
                        "xb34 name=b uid=1112131415B6 late2=1\n"),
            "");
  // Byte 0 is the number of entries, and 11-byte entries follow. Within an entry the UID is at
  // offsets 4 to 9, lowest byte first, and the type at offset 10, so the second entry starts at 12
  // and its type is at 22.
  uint8_t table[ovrl::DISCOVER_SIZE];
  auto pass = [&]() {
    // The filler shows that each pass writes the unused entries too, instead of leaving old bytes
    // there.
    memset(table, 0xEE, sizeof(table));
    EXPECT_EQ(t.devctl(ovrl::CMD_DISCOVER, table, sizeof(table)), 0);
    std::vector<int> types;
    for (int i = 0; i < table[0]; ++i) types.push_back(table[1 + 11 * i + 10]);
    return types;
  };
  // The addressed module is left out; the held secondary joins a pass later.
  EXPECT_EQ(pass(), (std::vector<int>{10, 11}));
  EXPECT_EQ(table[1 + 4], 0xA6);
  EXPECT_EQ(table[1 + 9], 0x01);
  EXPECT_EQ(table[12 + 4], 0xB6);
  EXPECT_EQ(table[1 + 11 * 3], 0);  // unused entries are zero
  EXPECT_EQ(pass(), (std::vector<int>{10, 11, 12}));
  // Index 1 is the secondary half; the primary stays online and is still reported.
  t.setOnline("b", 1, false);
  EXPECT_EQ(pass(), (std::vector<int>{10, 11}));
  // A module that takes an address stops answering discover passes; a
  // swapped one is new and has none.
  uint8_t block[ovrl::MSG_BLOCK_SIZE] = {11, 0xBC, 9, 2, 0, 0xA6, 5, 4, 3, 2, 1, 7};
  ASSERT_EQ(t.devctl(ovrl::CMD_SEND_REQUEST, block, sizeof(block)), 0);
  ASSERT_EQ(block[1 + ovrl::MSG_NOREPLY], 0);
  // Module a now has address 7 and b's secondary is offline, which leaves b's primary.
  EXPECT_EQ(pass(), (std::vector<int>{11}));
  uint8_t uid[6] = {9, 9, 9, 9, 9, 9};
  ASSERT_TRUE(t.swap("x", uid));
  // Type 10 is now x, not a: its new UID comes first in the table.
  EXPECT_EQ(pass(), (std::vector<int>{10, 11}));
  EXPECT_EQ(t.modules("x")[0].address, 0);
  EXPECT_EQ(table[1 + 4], 9);
}

TEST_F(OvrlTrunk, BadConfigurationAndControlCommandsSayWhy) {
  ovrlsim::Trunk t;
  struct { const char* text; const char* error; } cases[] = {
      {"xb17 name=a uid=010203040506", "line 1: unknown model"},
      {"\n# c\nxb16 uid=010203040506", "line 3: name= is missing"},
      {"xb16 name=a uid=0102030405", "uid must be 12 hexadecimal digits"},
      {"xb16 name=a uid=010203040506 address=17", "address must be 1 to 16"},
      {"xb16 name=a uid=010203040506 version=1", "version must be MAJOR.MINOR"},
      {"xb16 name=a uid=010203040506 address2=3", "unknown key \"address2\""},
      {"xb16 name=a uid=010203040506\nxb34 name=a uid=010203040507", "line 2: module \"a\" exists"},
      {"xb16 name=a uid", "\"uid\" is not key=value"},
      {"xb16 name=a uid=010203040506 late=-1", "late must be 0 to 100"},
      {"xb16 name=a uid=010203040506 late2=1", "unknown key \"late2\""},
  };
  for (auto& c : cases) {
    std::string err = t.configure(c.text);
    EXPECT_NE(err.find(c.error), std::string::npos) << c.text << " -> " << err;
  }
  bool stop = false;
  // Code 2 is for arguments that are malformed or out of range, 1 for a well-formed command whose
  // target does not exist, and 0 for success. Input 9 of a gives 1 because the number is valid, as
  // on b, but a has no such input. The commands run in order on one trunk, and the checks after
  // the loop read the state they leave.
  struct { std::vector<std::string> args; int code; } cmds[] = {
      {{}, 2}, {{"frob"}, 2}, {{"set-input", "a", "0", "1"}, 2},
      {{"set-input", "a", "1", "4096"}, 2}, {{"set-input", "zz", "1", "1"}, 1},
      {{"set-input", "a", "9", "1"}, 1}, {{"offline", "a", "left"}, 2}, {{"remove", "zz"}, 1},
      {{"add", "xb16", "name=c"}, 2}, {{"set-input", "b", "16", "4095"}, 0},
      {{"offline", "b", "secondary"}, 0}, {{"show", "b"}, 0},
      {{"late", "b", "2", "secondary"}, 0}, {{"late", "b", "x"}, 2}, {{"late", "zz", "1"}, 1},
      {{"late", "b", "1", "left"}, 2}, {{"swap", "a", "0102"}, 2},
      {{"swap", "zz", "010203040506"}, 1}, {{"swap", "a", "0A0B0C0D0E0F"}, 0},
  };
  for (auto& c : cmds) {
    ovrlsim::ControlResult r = ovrlsim::runControl(trunk, c.args, &stop);
    EXPECT_EQ(r.code, c.code) << (c.args.empty() ? "" : c.args[0]) << ": " << r.text;
    EXPECT_FALSE(r.json.empty());
  }
  EXPECT_FALSE(stop);
  // Inputs 9 to 16 belong to the second half, so input 16 is its raw[7].
  EXPECT_EQ(trunk.modules("b")[1].raw[7], 4095);
  EXPECT_FALSE(trunk.modules("b")[1].online);
  EXPECT_EQ(trunk.modules("b")[1].discoverHold, 2);
  EXPECT_EQ(trunk.modules("b")[0].discoverHold, 0);
  EXPECT_EQ(ovrlsim::uidText(trunk.modules("a")[0].uid), "0A0B0C0D0E0F");
  // The fixture gave a address 1; the swap cleared it.
  EXPECT_EQ(trunk.modules("a")[0].address, 0);
}

TEST(OvrlServer, AnyUserMayOpenTheDeviceOnlyTheOwnerTheControlSocket) {
  char dir[] = "/tmp/ovrlsrvXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/ovrl1";
  // A known umask makes the modes below predictable. The device must come out as 0666 in spite of
  // it, while 0755 leaves write permission, which connecting needs on Linux, to the owner alone.
  mode_t old = umask(022);
  ovrlsim::Trunk trunk;
  {
    ovrlsim::Server server(trunk);
    ASSERT_EQ(server.listen(path), "");
    struct stat dev, ctl;
    ASSERT_EQ(stat(path.c_str(), &dev), 0);
    ASSERT_EQ(stat((path + ".ctl").c_str(), &ctl), 0);
    EXPECT_EQ(dev.st_mode & 0777, 0666u);
    EXPECT_EQ(ctl.st_mode & 0777, 0755u);
    // Requested before run(), so that run() returns instead of waiting for clients.
    server.requestStop();
    server.run();  // closes and removes both sockets
  }
  // The umask belongs to the whole process, so later tests would inherit it.
  umask(old);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  rmdir(dir);
}

TEST(OvrlControlWire, RequestsAndAnswersRoundTrip) {
  // The space and the empty last argument would be lost if arguments were merely joined and split
  // on blanks.
  std::vector<std::string> args = {"add", "xb16", "name=a b", ""};
  EXPECT_EQ(ovrlsim::decodeRequest(ovrlsim::encodeRequest(args)), args);
  ovrlsim::ControlResult r{1, "{\"x\":1}", "two\nlines\n"}, back;
  ASSERT_TRUE(ovrlsim::decodeAnswer(ovrlsim::encodeAnswer(r), &back));
  EXPECT_EQ(back.code, 1);
  EXPECT_EQ(back.json, r.json);
  EXPECT_EQ(back.text, r.text);
  EXPECT_FALSE(ovrlsim::decodeAnswer("garbage", &back));
}

}  // namespace
