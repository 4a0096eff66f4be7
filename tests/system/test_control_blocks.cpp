// The control blocks inside the real engine: applications mixing blocks of
// several kits, loaded from a file or built from the host, scanned by the
// engine and watched over the host protocol.
//
// Slot ids are written out here as the wire knows them (they are binding
// on the wire), not taken from the generated headers, so a slot table that
// moved would show. Every wait for a scan result polls with a deadline;
// nothing relies on a fixed sleep.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AppHostTest.h"

namespace {

using namespace vyntest;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kPollPause{20};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Wire type ids.
constexpr uint8_t T_BOOL = 1;
constexpr uint8_t T_BYTE = 2;
constexpr uint8_t T_INT = 4;
constexpr uint8_t T_DOUBLE = 7;
constexpr uint8_t T_SBOOL = 8;
constexpr uint8_t T_SINT = 9;
constexpr uint8_t T_SDOUBLE = 11;

constexpr uint8_t NULL_ST = 0x40;
constexpr uint8_t FAULT_ST = 0x02;

// Message error codes.
constexpr int INVALID_TYPE_FOR_PROP = 3;
constexpr int PROP_NOT_WRITEABLE = 10;

// App slots.
constexpr uint16_t APP = 0;
constexpr uint8_t APP_LOG_LEVEL = 9;
constexpr uint8_t APP_SAVE = 29;
constexpr uint8_t APP_RESTART = 31;

// Block slots (after meta and exeParam).
constexpr uint8_t CONST_OUT = 2;
constexpr uint8_t NUMCONST_SET = 3;
constexpr uint8_t NUMCONST_SET_NULL = 4;
constexpr uint8_t ENUMCONST_SET = 4;
constexpr uint8_t BLOCK_OUT = 2;       // out of the comparators, the gates and the arithmetic blocks
constexpr uint8_t TOINT_OUT = 3;       // NumericToInt
constexpr uint8_t ENUMTOBOOL_OUT = 3;  // EnumToBoolean
constexpr uint8_t SELECT_OUT = 2;
constexpr uint8_t SELECT_IN1 = 3;
constexpr uint8_t COUNTER_OUT = 2;
constexpr uint8_t COUNTER_IN = 3;
constexpr uint8_t ADD_IN1 = 3;
constexpr uint8_t SUB_IN1 = 3;
constexpr uint8_t SUB_IN2 = 4;
constexpr uint8_t ROUND_OUT = 2;
constexpr uint8_t ROUND_IN = 3;
constexpr uint8_t ROUND_DECIMAL_PLACES = 4;
constexpr uint8_t RESET_OUT = 2;
constexpr uint8_t RESET_IN = 3;
constexpr uint8_t RESET_INPUT_HIGH = 5;
constexpr uint8_t RESET_OUTPUT_LOW = 6;
constexpr uint8_t RESET_OUTPUT_HIGH = 7;
constexpr uint8_t LIMITER_OUT = 2;
constexpr uint8_t LIMITER_LOW = 4;
constexpr uint8_t LIMITER_HIGH = 5;
constexpr uint8_t HYST_IN = 2;
constexpr uint8_t HYST_OUT = 3;
constexpr uint8_t HYST_RISING = 4;
constexpr uint8_t HYST_FALLING = 5;
constexpr uint8_t SWITCH_OUT = 2;
constexpr uint8_t LATCH_OUT = 2;

// ---- values ------------------------------------------------------------------

host::Value sdouble(uint8_t status, double v) { return value(T_SDOUBLE, status, v); }
host::Value plainDouble(double v) { return value(T_DOUBLE, 0, v); }
host::Value plainInt(int v) { return value(T_INT, 0, v); }
host::Value noArgument() { return host::Value{}; }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- the engine and its host ------------------------------------------------------

class ControlBlocksTest : public AppHostTest {
 protected:
  void add(const std::string& name, const std::string& typeName, uint16_t& id) {
    const host::Outcome o = calls_->addComponent(".", name, typeName, id);
    ASSERT_TRUE(o.ok()) << "add " << name << " " << typeName << ": error " << o.error;
  }
  void link(const std::string& from, const std::string& fromSlot, const std::string& to, const std::string& toSlot) {
    const host::Outcome o = calls_->link(true, from, fromSlot, to, toSlot);
    ASSERT_TRUE(o.ok()) << "link " << from << "." << fromSlot << " -> " << to << "." << toSlot << ": error " << o.error;
  }
  host::Value readSlot(uint16_t comp, uint8_t slot) {
    std::vector<host::PropValue> values;
    const host::Outcome o = calls_->read(comp, {slot}, values);
    EXPECT_TRUE(o.ok() && values.size() == 1) << "read " << comp << "." << int(slot) << ": error " << o.error;
    return values.size() == 1 ? values[0].value : host::Value{};
  }
};

// ---- an application file across the kits -------------------------------------------

using testing_support::appFileText;
using testing_support::appProps;
using testing_support::linkEntry;
using testing_support::servicesFolder;

enum : uint16_t { TEMP = 5, LIMIT, LEVEL, MODE, WARM, COOL, TEMP_INT, IS_MODE, SEL, PICK_INT, ANY, COUNT, RND, SUM };

// Two numeric constants compared (warm), inverted (cool), truncated to an
// integer (tempInt), picked by an enumeration constant (sel, isMode),
// counted on each rise of the comparison (count), rounded (rnd) and
// summed with values of four other kinds (sum); a tiny level fed into a
// boolean gate (any); and a link of a pair that has no conversion (a
// status double into a status int), which carries nothing.
std::string mixedApp() {
  const std::vector<std::string> comps = {
      servicesFolder(),
      comp(TEMP, "temp", "control.constants", "NumericConst", R"({ "name": "out", "value": 23.7, "status": 0 })"),
      comp(LIMIT, "limit", "control.constants", "NumericConst", R"({ "name": "out", "value": 22.0, "status": 0 })"),
      comp(LEVEL, "level", "control.constants", "NumericConst", R"({ "name": "out", "value": 5e-07, "status": 0 })"),
      comp(MODE, "mode", "control.constants", "EnumConst", R"({ "name": "out", "value": 2, "status": 0 })"),
      comp(WARM, "warm", "control.logic", "GreaterThan"),
      comp(COOL, "cool", "control.logic", "Not"),
      comp(TEMP_INT, "tempInt", "control.conversion", "NumericToInt"),
      comp(IS_MODE, "isMode", "control.conversion", "EnumToBoolean", R"({ "name": "activeValues", "value": "1,2" })"),
      comp(SEL, "sel", "control.selects", "NumericSelect"),
      comp(PICK_INT, "pickInt", "control.selects", "IntegerSelect"),
      comp(ANY, "any", "control.logic", "Or"),
      comp(COUNT, "count", "control.util", "Counter"),
      comp(RND, "rnd", "control.math", "Round"),
      comp(SUM, "sum", "control.math", "Add"),
  };
  const std::vector<std::string> links = {
      linkEntry("5.out", "9.inA"),         linkEntry("6.out", "9.inB"),   linkEntry("9.out", "10.in"),
      linkEntry("5.out", "11.in"),         linkEntry("8.out", "12.in"),   linkEntry("8.out", "13.select"),
      linkEntry("5.out", "13.in2"),        linkEntry("6.out", "13.in3"),  linkEntry("6.out", "14.in1"),
      linkEntry("7.out", "15.inA"),        linkEntry("9.out", "16.in"),   linkEntry("5.out", "17.in"),
      linkEntry("9.out", "18.in1"),        linkEntry("16.out", "18.in2"), linkEntry("11.out", "18.in3"),
      linkEntry("0.scanPeriod", "18.in4"),
  };
  return appFileText(comps, appProps("blocks", 50),
                     {"control.constants", "control.logic", "control.conversion", "control.selects", "control.util",
                      "control.math"},
                     links);
}

TEST_F(ControlBlocksTest, LoadedApplicationCarriesValuesAcrossKitsAndConversions) {
  ASSERT_NO_FATAL_FAILURE(writeAppFile(mixedApp()));
  ASSERT_NO_FATAL_FAILURE(startEngine());
  EXPECT_EQ(engine_.outputCount("Cannot load app"), 0u) << engine_.out();
  EXPECT_EQ(engine_.outputCount("Schema mismatch"), 0u) << "the kit checksums are the engine's";
  std::string typeName;
  ASSERT_TRUE(calls_->typeName(SUM, typeName).ok());
  EXPECT_EQ(typeName, "control.math::Add");

  // As loaded: temp 23.7 above limit 22, mode 2, level 5e-7. The status
  // double level is below the status-to-status threshold of the bool
  // conversion, so the gate sees false; the Add sees the comparison as
  // 1.0, the counter's plain double, the status int of tempInt and the
  // App's plain int scan period, each with status 0.
  const std::vector<Want> asLoaded = {
      {"warm.out", WARM, BLOCK_OUT, value(T_SBOOL, 0, 1)},
      {"cool.out", COOL, BLOCK_OUT, value(T_SBOOL, 0, 0)},
      {"tempInt.out", TEMP_INT, TOINT_OUT, value(T_SINT, 0, 23)},
      {"isMode.out", IS_MODE, ENUMTOBOOL_OUT, value(T_SBOOL, 0, 1)},
      {"sel.out (in2: temp)", SEL, SELECT_OUT, sdouble(0, 23.7)},
      {"pickInt.in1 (no status double to status int conversion)", PICK_INT, SELECT_IN1, value(T_SINT, NULL_ST, 0)},
      {"any.out", ANY, BLOCK_OUT, value(T_SBOOL, 0, 0)},
      {"count.in", COUNT, COUNTER_IN, value(T_BOOL, 0, 1)},
      {"count.out", COUNT, COUNTER_OUT, plainDouble(1)},
      {"rnd.out", RND, ROUND_OUT, sdouble(0, 24)},
      {"sum.in1 (status bool)", SUM, ADD_IN1, sdouble(0, 1)},
      {"sum.in2 (double)", SUM, ADD_IN1 + 1, sdouble(0, 1)},
      {"sum.in3 (status int)", SUM, ADD_IN1 + 2, sdouble(0, 23)},
      {"sum.in4 (int)", SUM, ADD_IN1 + 3, sdouble(0, 50)},
      {"sum.out", SUM, BLOCK_OUT, sdouble(0, 75)},
  };
  expectSettles("as loaded", asLoaded);

  // The host sets the constants: temp falls below the limit, mode picks
  // in3 (the limit) and leaves isMode's list, the level passes the
  // threshold.
  invoke(TEMP, NUMCONST_SET, plainDouble(21));
  invoke(LEVEL, NUMCONST_SET, plainDouble(0.5));
  invoke(MODE, ENUMCONST_SET, plainInt(3));
  const std::vector<Want> cooler = {
      {"warm.out", WARM, BLOCK_OUT, value(T_SBOOL, 0, 0)},
      {"cool.out", COOL, BLOCK_OUT, value(T_SBOOL, 0, 1)},
      {"tempInt.out", TEMP_INT, TOINT_OUT, value(T_SINT, 0, 21)},
      {"isMode.out", IS_MODE, ENUMTOBOOL_OUT, value(T_SBOOL, 0, 0)},
      {"sel.out (in3: limit)", SEL, SELECT_OUT, sdouble(0, 22)},
      {"any.out", ANY, BLOCK_OUT, value(T_SBOOL, 0, 1)},
      {"count.in", COUNT, COUNTER_IN, value(T_BOOL, 0, 0)},
      {"count.out (a fall counts nothing)", COUNT, COUNTER_OUT, plainDouble(1)},
      {"rnd.out", RND, ROUND_OUT, sdouble(0, 21)},
      {"sum.out", SUM, BLOCK_OUT, sdouble(0, 0 + 1 + 21 + 50)},
  };
  expectSettles("temp 21, level 0.5, mode 3", cooler);

  // A second rise of the comparison is counted.
  invoke(TEMP, NUMCONST_SET, plainDouble(25));
  const std::vector<Want> warmAgain = {
      {"warm.out", WARM, BLOCK_OUT, value(T_SBOOL, 0, 1)},
      {"count.out", COUNT, COUNTER_OUT, plainDouble(2)},
      {"rnd.out", RND, ROUND_OUT, sdouble(0, 25)},
      {"sum.out", SUM, BLOCK_OUT, sdouble(0, 1 + 2 + 25 + 50)},
  };
  expectSettles("temp 25", warmAgain);

  // temp null: the null status travels through every link and block that
  // depends on it; the Add leaves the null inputs out.
  invoke(TEMP, NUMCONST_SET_NULL, noArgument());
  invoke(MODE, ENUMCONST_SET, plainInt(2));
  const std::vector<Want> tempNull = {
      {"temp.out", TEMP, CONST_OUT, sdouble(NULL_ST, 0)},
      {"warm.out", WARM, BLOCK_OUT, value(T_SBOOL, NULL_ST, 0)},
      {"cool.out", COOL, BLOCK_OUT, value(T_SBOOL, NULL_ST, 0)},
      {"tempInt.out", TEMP_INT, TOINT_OUT, value(T_SINT, NULL_ST, 0)},
      {"isMode.out", IS_MODE, ENUMTOBOOL_OUT, value(T_SBOOL, 0, 1)},
      {"sel.out (in2: temp, as stored)", SEL, SELECT_OUT, sdouble(NULL_ST, 0)},
      {"count.out", COUNT, COUNTER_OUT, plainDouble(2)},
      {"rnd.out", RND, ROUND_OUT, sdouble(NULL_ST, 0)},
      {"sum.in1", SUM, ADD_IN1, sdouble(NULL_ST, 0)},
      {"sum.in3", SUM, ADD_IN1 + 2, sdouble(NULL_ST, 0)},
      {"sum.out", SUM, BLOCK_OUT, sdouble(0, 2 + 50)},
  };
  expectSettles("temp null, mode 2", tempNull);
  EXPECT_TRUE(engine_.running());
}

// ---- blocks built from the host, saved and run again ---------------------------------

struct Ids {
  uint16_t in = 0, scale = 0, lim = 0, hyst = 0, pick = 0, sr = 0;
};

// A constant scaled from 0..10 onto 100..0, limited to 20..80, fed into a
// hysteresis (on at 60, off at 40) that switches between the limited value
// and the constant and sets a latch.
std::vector<Want> chainAt(const Ids& c, double in, double scaled, double limited, bool on, double picked,
                          bool latched) {
  return {
      {"in.out", c.in, CONST_OUT, sdouble(0, in)},
      {"scale.out", c.scale, RESET_OUT, sdouble(0, scaled)},
      {"lim.out", c.lim, LIMITER_OUT, sdouble(0, limited)},
      {"hyst.in", c.hyst, HYST_IN, plainDouble(limited)},
      {"hyst.out", c.hyst, HYST_OUT, value(T_BOOL, 0, on)},
      {"pick.out", c.pick, SWITCH_OUT, sdouble(0, picked)},
      {"sr.out", c.sr, LATCH_OUT, value(T_BOOL, 0, latched)},
  };
}

TEST_F(ControlBlocksTest, HostBuiltBlocksRunAndRunAgainFromTheSavedFile) {
  ASSERT_NO_FATAL_FAILURE(startEngine());
  Ids c;
  ASSERT_NO_FATAL_FAILURE(add("in", "control.constants::NumericConst", c.in));
  ASSERT_NO_FATAL_FAILURE(add("scale", "control.math::Reset", c.scale));
  ASSERT_NO_FATAL_FAILURE(add("lim", "control.util::Limiter", c.lim));
  ASSERT_NO_FATAL_FAILURE(add("hyst", "control.util::Hysteresis", c.hyst));
  ASSERT_NO_FATAL_FAILURE(add("pick", "control.util::NumericSwitch", c.pick));
  ASSERT_NO_FATAL_FAILURE(add("sr", "control.latches::SetResetLatch", c.sr));
  EXPECT_EQ(std::set<uint16_t>({c.in, c.scale, c.lim, c.hyst, c.pick, c.sr}).size(), 6u);

  write(c.scale, RESET_INPUT_HIGH, plainDouble(10));
  write(c.scale, RESET_OUTPUT_LOW, plainDouble(100));
  write(c.lim, LIMITER_LOW, plainDouble(20));
  write(c.lim, LIMITER_HIGH, plainDouble(80));
  write(c.hyst, HYST_RISING, plainDouble(60));
  write(c.hyst, HYST_FALLING, plainDouble(40));
  ASSERT_NO_FATAL_FAILURE(link("in", "out", "scale", "in"));
  ASSERT_NO_FATAL_FAILURE(link("scale", "out", "lim", "in"));
  ASSERT_NO_FATAL_FAILURE(link("lim", "out", "hyst", "in"));
  ASSERT_NO_FATAL_FAILURE(link("hyst", "out", "pick", "inSwitch"));
  ASSERT_NO_FATAL_FAILURE(link("lim", "out", "pick", "inTrue"));
  ASSERT_NO_FATAL_FAILURE(link("in", "out", "pick", "inFalse"));
  ASSERT_NO_FATAL_FAILURE(link("hyst", "out", "sr", "set"));

  // The constant starts null: the range scaler passes null with NaN, the
  // limiter and the switch give null, the hysteresis reads the limiter's
  // value 0 with the status dropped.
  const std::vector<Want> constantNull = {
      {"scale.out", c.scale, RESET_OUT, sdouble(NULL_ST, kNaN)}, {"lim.out", c.lim, LIMITER_OUT, sdouble(NULL_ST, 0)},
      {"hyst.out", c.hyst, HYST_OUT, value(T_BOOL, 0, 0)},       {"pick.out", c.pick, SWITCH_OUT, sdouble(NULL_ST, 0)},
      {"sr.out", c.sr, LATCH_OUT, value(T_BOOL, 0, 0)},
  };
  expectSettles("constant null", constantNull);

  invoke(c.in, NUMCONST_SET, plainDouble(2.5));
  expectSettles("in 2.5", chainAt(c, 2.5, 75, 75, true, 75, true));
  // Down to 9: the limiter holds 20, the hysteresis falls, the switch
  // takes the constant, the latch stays set.
  invoke(c.in, NUMCONST_SET, plainDouble(9));
  expectSettles("in 9", chainAt(c, 9, 10, 20, false, 9, true));

  // Message lines, so that the end of the run shows; then save.
  write(APP, APP_LOG_LEVEL, value(T_BYTE, 0, 3));
  invoke(APP, APP_SAVE, noArgument());
  const std::string saved = readFile(home_.dir() + "/app.vyn");
  rapidjson::Document doc;
  ASSERT_FALSE(doc.Parse(saved.c_str()).HasParseError()) << saved;
  ASSERT_TRUE(doc.HasMember("kits") && doc["kits"].IsArray() && doc.HasMember("links") && doc["links"].IsArray());
  std::set<std::string> kits;
  for (const auto& k : doc["kits"].GetArray()) {
    kits.insert(std::string(k["name"].GetString()) + " " + std::to_string(k["checksum"].GetUint()));
  }
  for (const char* k : {"control.constants 3119265283", "control.math 4282624208", "control.util 2632832932",
                        "control.latches 916448132"}) {
    EXPECT_EQ(kits.count(k), 1u) << k << "\n" << saved;
  }
  std::set<std::string> links;
  for (const auto& l : doc["links"].GetArray()) {
    links.insert(std::string(l["from"].GetString()) + " " + l["to"].GetString());
  }
  auto ref = [](uint16_t id, const char* slot) { return std::to_string(id) + "." + slot; };
  const std::set<std::string> wantLinks = {
      ref(c.in, "out") + " " + ref(c.scale, "in"),     ref(c.scale, "out") + " " + ref(c.lim, "in"),
      ref(c.lim, "out") + " " + ref(c.hyst, "in"),     ref(c.hyst, "out") + " " + ref(c.pick, "inSwitch"),
      ref(c.lim, "out") + " " + ref(c.pick, "inTrue"), ref(c.in, "out") + " " + ref(c.pick, "inFalse"),
      ref(c.hyst, "out") + " " + ref(c.sr, "set")};
  EXPECT_EQ(links, wantLinks) << saved;

  // A new run from the saved file: the components keep their ids, the
  // configuration and the constant's value come back, and the scans give
  // the same results. The latch starts released in a new run.
  invoke(APP, APP_RESTART, noArgument());
  ASSERT_TRUE(engine_.waitForOutput("Sys::main return runApp() : RESTART")) << engine_.out();
  expectSettles("after the restart", chainAt(c, 9, 10, 20, false, 9, false));
  uint16_t pickId = 0;
  ASSERT_TRUE(calls_->componentId("pick", pickId).ok());
  EXPECT_EQ(pickId, c.pick);
  EXPECT_EQ(engine_.outputCount("Cannot load app"), 1u) << "only the first run, which had no file\n" << engine_.out();
  invoke(c.in, NUMCONST_SET, plainDouble(2.5));
  expectSettles("in 2.5 after the restart", chainAt(c, 2.5, 75, 75, true, 75, true));
}

// ---- configuration limits, faults and refused writes -----------------------------------

TEST_F(ControlBlocksTest, HostSeesClampsFaultsAndLinkedInputs) {
  ASSERT_NO_FATAL_FAILURE(startEngine());
  uint16_t rnd = 0, rs = 0, sub = 0;
  ASSERT_NO_FATAL_FAILURE(add("rnd", "control.math::Round", rnd));
  ASSERT_NO_FATAL_FAILURE(add("rs", "control.math::Reset", rs));
  ASSERT_NO_FATAL_FAILURE(add("sub", "control.math::Subtract", sub));
  ASSERT_NO_FATAL_FAILURE(link("rs", "out", "sub", "in1"));

  // decimalPlaces is limited to -1..3: a host write is clamped as the
  // setter clamps, and the block rounds accordingly.
  write(rnd, ROUND_IN, sdouble(0, 2.71828));
  write(rnd, ROUND_DECIMAL_PLACES, plainInt(5));
  expectSettles("5 places", {{"rnd.out at 5 places (as 3)", rnd, ROUND_OUT, sdouble(0, 2.718)}});
  EXPECT_EQ(readSlot(rnd, ROUND_DECIMAL_PLACES).i, 3);
  write(rnd, ROUND_DECIMAL_PLACES, plainInt(-4));
  EXPECT_EQ(readSlot(rnd, ROUND_DECIMAL_PLACES).i, -1);
  write(rnd, ROUND_IN, sdouble(0, 14.9));
  expectSettles("-4 places", {{"rnd.out of 14.9 at -4 places (as -1)", rnd, ROUND_OUT, sdouble(0, 10)}});
  write(rnd, ROUND_IN, sdouble(0, 15));
  expectSettles("-4 places", {{"rnd.out of 15 at -4 places (as -1)", rnd, ROUND_OUT, sdouble(0, 20)}});
  // A value of another type than the slot's is refused and changes nothing.
  EXPECT_EQ(calls_->write(rnd, ROUND_DECIMAL_PLACES, plainDouble(2)).error, INVALID_TYPE_FOR_PROP);
  EXPECT_EQ(readSlot(rnd, ROUND_DECIMAL_PLACES).i, -1);

  // Unconfigured, the range scaler reports fault; the fault reaches the
  // subtraction through the link and joins the null of its other input.
  write(rs, RESET_IN, sdouble(0, 5));
  const std::vector<Want> unconfigured = {
      {"rs.out (empty input range)", rs, RESET_OUT, sdouble(FAULT_ST, 0)},
      {"sub.in1", sub, SUB_IN1, sdouble(FAULT_ST, 0)},
      {"sub.out (fault and null)", sub, BLOCK_OUT, sdouble(FAULT_ST | NULL_ST, kNaN)},
  };
  expectSettles("unconfigured range", unconfigured);
  write(sub, SUB_IN2, sdouble(0, 1));
  expectSettles("sub.in2 valid", {{"sub.out (fault)", sub, BLOCK_OUT, sdouble(FAULT_ST, kNaN)}});
  // Configured 0..10 onto 0..100, the fault clears.
  write(rs, RESET_INPUT_HIGH, plainDouble(10));
  write(rs, RESET_OUTPUT_HIGH, plainDouble(100));
  const std::vector<Want> configured = {
      {"rs.out", rs, RESET_OUT, sdouble(0, 50)},
      {"sub.out", sub, BLOCK_OUT, sdouble(0, 49)},
  };
  expectSettles("range configured", configured);
  // An input status other than null passes the range scaler unchanged and
  // makes the subtraction invalid.
  write(rs, RESET_IN, sdouble(0x10, 5));
  const std::vector<Want> otherStatus = {
      {"rs.out (status passed)", rs, RESET_OUT, sdouble(0x10, 50)},
      {"sub.out", sub, BLOCK_OUT, sdouble(0x10, kNaN)},
  };
  expectSettles("input status 0x10", otherStatus);

  // A linked input belongs to its link: the host cannot write it.
  EXPECT_EQ(calls_->write(sub, SUB_IN1, sdouble(0, 7)).error, PROP_NOT_WRITEABLE);
  expectSettles("write refused", {{"sub.in1 (still the link's)", sub, SUB_IN1, sdouble(0x10, 50)}});
}

// ---- HVAC: a thermostat feeding a staging sequencer and a floating actuator -----------------

enum : uint16_t { H_TIME = 5, H_TEMP, H_SP, H_TSTAT, H_SEQ, H_SCALE, H_VALVE };

// Slots of the HVAC blocks and the time service, as the wire knows them.
constexpr uint8_t SP_EFF_SP = 14, SP_COOL_ACTIVE = 15, SP_HEAT_ACTIVE = 16;
constexpr uint8_t TSTAT_SP = 4, TSTAT_OUT = 6, TSTAT_RAISE = 7, TSTAT_LOWER = 8;
constexpr uint8_t SEQ_CURRENT_ON = 9, SEQ_OUT1 = 10, SEQ_OUT2 = 11;
constexpr uint8_t RL_IN = 3, RL_LAST_VALID_IN = 4, RL_POSITION = 5, RL_RAISE = 6, RL_LOWER = 7, RL_FUNCTION = 8,
                  RL_RESET = 13;
constexpr int RL_STATIC = 1, RL_RESET_LOWER = 5;
constexpr uint8_t TIME_NANOS = 2, TIME_YEAR = 6;
constexpr uint8_t MINMAX_MIN = 2, MINMAX_MAX = 3, TIMEAVG_OUT = 2;
constexpr uint8_t T_LONG = 5;

// The zone temperature (temp) feeds a setpoint selection (occupied 24/21)
// and a heating thermostat (band 1) whose setpoint is the selection's
// effective one. The heating call stages a two-stage sequencer (0 ... 1)
// and, scaled from 0 ... 1 onto 20 ... 60 %, commands a floating actuator
// with a drive time of 1 s. A CurrentTime service runs with the others.
std::string hvacApp() {
  const std::string services = servicesFolder({comp(H_TIME, "CurrentTime", "control.timing", "CurrentTime")});
  const std::vector<std::string> comps = {
      services,
      comp(H_TEMP, "temp", "control.constants", "NumericConst", R"({ "name": "out", "value": 20.0, "status": 0 })"),
      comp(H_SP, "sp", "control.hvac", "SetPoint",
           R"({ "name": "occCoolSp", "value": 24.0 }, { "name": "occHeatSp", "value": 21.0 },
              { "name": "occupancy", "value": 1 })"),
      comp(H_TSTAT, "tstat", "control.hvac", "Tstat",
           R"({ "name": "diff", "value": 1.0 }, { "name": "isHeating", "value": true })"),
      comp(H_SEQ, "seq", "control.hvac", "SequenceLinear",
           R"({ "name": "inMax", "value": 1.0 }, { "name": "numOuts", "value": 2 })"),
      comp(H_SCALE, "scale", "control.math", "Reset",
           R"({ "name": "inputHighLimit", "value": 1.0 }, { "name": "outputLowLimit", "value": 20.0 },
              { "name": "outputHighLimit", "value": 60.0 })"),
      comp(H_VALVE, "valve", "control.hvac", "RaiseLower", R"({ "name": "driveTimeMs", "value": 1000 })"),
  };
  const std::vector<std::string> links = {
      linkEntry("6.out", "7.cv"),   linkEntry("6.out", "8.cv"),    linkEntry("7.effSp", "8.sp"),
      linkEntry("8.raise", "9.in"), linkEntry("8.out", "10.in"),   linkEntry("10.out", "11.in"),
  };
  return appFileText(comps, appProps("hvac", 20), {"control.constants", "control.hvac", "control.math", "control.timing"},
                     links);
}

TEST_F(ControlBlocksTest, ThermostatStagesAndDrivesAFloatingActuator) {
  ASSERT_NO_FATAL_FAILURE(writeAppFile(hvacApp()));
  ASSERT_NO_FATAL_FAILURE(startEngine());
  EXPECT_EQ(engine_.outputCount("Cannot load app"), 0u) << engine_.out();
  EXPECT_EQ(engine_.outputCount("RaiseLower: No CurrentTime found."), 0u) << engine_.out();
  std::string typeName;
  ASSERT_TRUE(calls_->typeName(H_VALVE, typeName).ok());
  EXPECT_EQ(typeName, "control.hvac::RaiseLower");

  // The time service publishes the wall clock.
  const host::Value nanos = readSlot(H_TIME, TIME_NANOS);
  EXPECT_EQ(nanos.typeId, T_LONG);
  EXPECT_GT(nanos.i, 0);
  EXPECT_GE(readSlot(H_TIME, TIME_YEAR).i, 2024);

  // 20 degrees, occupied: heating (below the middle 22.5) at 21; the band
  // of 1 puts 20 below it, so the heating call is on. Both stages follow
  // it; the actuator closes (the reset of start, 2 s) and then rises to
  // the scaled command, 60 %.
  const std::vector<Want> heating = {
      {"sp.heatActive", H_SP, SP_HEAT_ACTIVE, value(T_BOOL, 0, 1)},
      {"sp.effSp", H_SP, SP_EFF_SP, plainDouble(21)},
      {"tstat.sp (linked)", H_TSTAT, TSTAT_SP, plainDouble(21)},
      {"tstat.raise", H_TSTAT, TSTAT_RAISE, value(T_SBOOL, 0, 1)},
      {"tstat.out", H_TSTAT, TSTAT_OUT, value(T_SBOOL, 0, 1)},
      {"seq.currentOn", H_SEQ, SEQ_CURRENT_ON, value(T_BYTE, 0, 2)},
      {"seq.out1", H_SEQ, SEQ_OUT1, value(T_BOOL, 0, 1)},
      {"seq.out2", H_SEQ, SEQ_OUT2, value(T_BOOL, 0, 1)},
      {"valve.in", H_VALVE, RL_IN, plainDouble(60)},
      {"valve.lastValidIn", H_VALVE, RL_LAST_VALID_IN, plainDouble(60)},
      {"valve.virtualPosition", H_VALVE, RL_POSITION, plainDouble(60)},
      {"valve.function", H_VALVE, RL_FUNCTION, plainInt(RL_STATIC)},
      {"valve.raise", H_VALVE, RL_RAISE, value(T_BOOL, 0, 0)},
  };
  expectSettles("20 degrees", heating);

  // 25 degrees: cooling (effSp 24) and above the band, so the cooling call
  // comes on and the heating call goes: no stage, the actuator lowers to
  // 20 % (400 ms).
  invoke(H_TEMP, NUMCONST_SET, plainDouble(25));
  const std::vector<Want> cooling = {
      {"sp.coolActive", H_SP, SP_COOL_ACTIVE, value(T_BOOL, 0, 1)},
      {"tstat.sp (linked)", H_TSTAT, TSTAT_SP, plainDouble(24)},
      {"tstat.lower", H_TSTAT, TSTAT_LOWER, value(T_SBOOL, 0, 1)},
      {"tstat.raise", H_TSTAT, TSTAT_RAISE, value(T_SBOOL, 0, 0)},
      {"tstat.out", H_TSTAT, TSTAT_OUT, value(T_SBOOL, 0, 0)},
      {"seq.currentOn", H_SEQ, SEQ_CURRENT_ON, value(T_BYTE, 0, 0)},
      {"seq.out1", H_SEQ, SEQ_OUT1, value(T_BOOL, 0, 0)},
      {"valve.virtualPosition", H_VALVE, RL_POSITION, plainDouble(20)},
      {"valve.function", H_VALVE, RL_FUNCTION, plainInt(RL_STATIC)},
      {"valve.lower", H_VALVE, RL_LOWER, value(T_BOOL, 0, 0)},
  };
  expectSettles("25 degrees", cooling);

  // The host resets the actuator: it closes for 2 s and comes back to 20 %.
  invoke(H_VALVE, RL_RESET, noArgument());
  EXPECT_EQ(readSlot(H_VALVE, RL_FUNCTION).i, RL_RESET_LOWER);
  EXPECT_EQ(readSlot(H_VALVE, RL_LOWER).i, 1);
  expectSettles("after the reset", {{"valve.virtualPosition", H_VALVE, RL_POSITION, plainDouble(20)},
                                    {"valve.function", H_VALVE, RL_FUNCTION, plainInt(RL_STATIC)}});
  EXPECT_TRUE(engine_.running());
}

TEST_F(ControlBlocksTest, HostBuildsTheTimeAndStatisticsBlocks) {
  ASSERT_NO_FATAL_FAILURE(startEngine());
  uint16_t k = 0, time = 0, mm = 0, avg = 0, id = 0;
  ASSERT_NO_FATAL_FAILURE(add("k", "control.constants::NumericConst", k));
  ASSERT_NO_FATAL_FAILURE(add("time", "control.timing::CurrentTime", time));
  ASSERT_NO_FATAL_FAILURE(add("mm", "control.math::MinMaxOverTime", mm));
  ASSERT_NO_FATAL_FAILURE(add("avg", "control.math::TimeAverage", avg));
  for (const char* t : {"RaiseLower", "ReheatSequence", "SequenceLinear", "SetPoint", "Tstat"}) {
    ASSERT_NO_FATAL_FAILURE(add(std::string("h") + t, std::string("control.hvac::") + t, id));
    std::string typeName;
    ASSERT_TRUE(calls_->typeName(id, typeName).ok());
    EXPECT_EQ(typeName, std::string("control.hvac::") + t);
  }
  ASSERT_NO_FATAL_FAILURE(link("k", "out", "mm", "in"));
  ASSERT_NO_FATAL_FAILURE(link("k", "out", "avg", "in"));

  // The service added from the host works in the free time.
  const auto deadline = Clock::now() + DEADLINE;
  while (readSlot(time, TIME_NANOS).i == 0) {
    ASSERT_LT(Clock::now(), deadline) << "the time service never refreshed";
    std::this_thread::sleep_for(kPollPause);
  }
  EXPECT_GE(readSlot(time, TIME_YEAR).i, 2024);

  // The application is steady at once (timeToSteadyState 0): the
  // statistics follow the constant.
  invoke(k, NUMCONST_SET, plainDouble(5));
  expectSettles("k 5", {{"mm.minOut", mm, MINMAX_MIN, sdouble(0, 5)},
                        {"mm.maxOut", mm, MINMAX_MAX, sdouble(0, 5)},
                        {"avg.out", avg, TIMEAVG_OUT, sdouble(0, 5)}});
  invoke(k, NUMCONST_SET, plainDouble(9));
  expectSettles("k 9", {{"mm.maxOut", mm, MINMAX_MAX, sdouble(0, 9)}});
  invoke(k, NUMCONST_SET, plainDouble(2));
  expectSettles("k 2", {{"mm.minOut", mm, MINMAX_MIN, sdouble(0, 2)},
                        {"mm.maxOut", mm, MINMAX_MAX, sdouble(0, 9)}});
}

}  // namespace
