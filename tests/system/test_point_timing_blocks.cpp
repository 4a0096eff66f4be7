// Writable points, timing blocks and the PID loop inside the real engine:
// an application file loaded by the engine, whose priority levels the host
// writes and whose actions it invokes over the protocol, reading back the
// outputs, the source levels and what the linked delay and loop make of
// them; then saved and restarted, which keeps the linkable levels and drops
// the emergency and manual ones.
//
// Slot ids are written out as the wire knows them. Every wait for a scan
// result polls with a deadline; nothing relies on a fixed sleep.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AppHostTest.h"

namespace {

using namespace vyntest;


constexpr uint8_t T_BOOL = 1;
constexpr uint8_t T_BYTE = 2;
constexpr uint8_t T_INT = 4;
constexpr uint8_t T_DOUBLE = 7;
constexpr uint8_t T_SBOOL = 8;
constexpr uint8_t T_SINT = 9;
constexpr uint8_t T_SDOUBLE = 11;
constexpr uint8_t NULL_ST = 0x40;
constexpr int OPERATION_FAILED = 16;

constexpr uint16_t APP = 0;
constexpr uint8_t APP_LOG_LEVEL = 9;
constexpr uint8_t APP_SAVE = 29;
constexpr uint8_t APP_RESTART = 31;

// Component ids of the application file.
enum : uint16_t { ROOM = 5, SETPOINT, FAN, FAN_DELAY, LOOP, MODE, RUNTIME };

// Slots of the points (after meta and exeParam).
constexpr uint8_t PT_SOURCE_LEVEL = 2;
constexpr uint8_t PT_OUT = 3;  // Numeric and Boolean
constexpr uint8_t NUM_IN10 = 13;
constexpr uint8_t NUM_EMERGENCY_SET = 21, NUM_EMERGENCY_AUTO = 22, NUM_MANUAL_SET = 23, NUM_MANUAL_AUTO = 24,
                  NUM_SET = 25;
constexpr uint8_t BOOL_ACTIVE = 27, BOOL_INACTIVE = 28, BOOL_AUTO = 29, BOOL_SET = 30, BOOL_EMERGENCY_INACTIVE = 25,
                  BOOL_EMERGENCY_AUTO = 26;
constexpr uint8_t ENUM_OUT = 4, ENUM_MANUAL_SET = 24, ENUM_SET = 26;
constexpr uint8_t DELAY_OUT = 2, DELAY_OUT_NOT = 3;
constexpr uint8_t LOOP_OUT = 5;
constexpr uint8_t TIMER_OUT = 2, TIMER_LEFT = 5, TIMER_RESET = 6, TIMER_START = 7;

host::Value sdouble(uint8_t status, double v) { return value(T_SDOUBLE, status, v); }
host::Value sbool(uint8_t status, bool v) { return value(T_SBOOL, status, v ? 1 : 0); }
host::Value level(int n) { return value(T_INT, 0, n); }

using testing_support::linkEntry;

// A room temperature constant; a setpoint command (fallback 21); a fan
// command with its on-delay of 1 s; a loop heating the room towards the
// commanded setpoint (proportional only: 2 x error + 50); an operating mode
// and a run-time countdown.
std::string pointsApp() {
  const std::vector<std::string> comps = {
      testing_support::servicesFolder(),
      comp(ROOM, "room", "control.constants", "NumericConst", R"({ "name": "out", "value": 18.0, "status": 0 })"),
      comp(SETPOINT, "setpoint", "control.points", "NumericWritable",
           R"({ "name": "fallback", "value": 21.0, "status": 0 })"),
      comp(FAN, "fan", "control.points", "BooleanWritable"),
      comp(FAN_DELAY, "fanDelay", "control.timing", "BooleanDelay", R"({ "name": "onDelay", "value": 1 })"),
      comp(LOOP, "loop", "control.hvac", "LoopPoint",
           R"({ "name": "proportionalConstant", "value": 2.0 }, { "name": "bias", "value": 50.0 },
              { "name": "direct", "value": false }, { "name": "exTime", "value": 0 })"),
      comp(MODE, "mode", "control.points", "EnumWritable", R"({ "name": "enumRange", "value": "off,heat,cool" })"),
      comp(RUNTIME, "runtime", "control.timing", "Timer", R"({ "name": "time", "value": 600 })"),
  };
  const std::vector<std::string> links = {linkEntry("6.out", "9.setpoint"), linkEntry("5.out", "9.controlledVariable"),
                                           linkEntry("7.out", "8.in")};
  return testing_support::appFileText(comps, testing_support::appProps("points", 50),
                                      {"control.constants", "control.points", "control.timing", "control.hvac"}, links);
}

class PointTimingBlocksTest : public AppHostTest {};

TEST_F(PointTimingBlocksTest, HostCommandsPointsAtTheirLevelsAndTheLinkedBlocksFollow) {
  ASSERT_NO_FATAL_FAILURE(writeAppFile(pointsApp()));
  ASSERT_NO_FATAL_FAILURE(startEngine());
  EXPECT_EQ(engine_.outputCount("Cannot load app"), 0u) << engine_.out();
  std::string typeName;
  ASSERT_TRUE(calls_->typeName(LOOP, typeName).ok());
  EXPECT_EQ(typeName, "control.hvac::LoopPoint");

  expectSettles("as loaded", {
      {"setpoint.out (fallback)", SETPOINT, PT_OUT, sdouble(0, 21)},
      {"setpoint.sourceLevel", SETPOINT, PT_SOURCE_LEVEL, level(17)},
      {"loop.out = 2 x (21 - 18) + 50", LOOP, LOOP_OUT, sdouble(0, 56)},
      {"fan.out (null fallback)", FAN, PT_OUT, sbool(NULL_ST, false)},
      {"fanDelay.out (nothing timed yet)", FAN_DELAY, DELAY_OUT, sbool(NULL_ST, false)},
      {"mode.out", MODE, ENUM_OUT, value(T_SINT, NULL_ST, 0)},
      {"runtime.out", RUNTIME, TIMER_OUT, value(T_BOOL, 0, 0)},
  });

  // The host writes a linkable level, then the emergency and manual
  // actions take over in their order and hand back.
  write(SETPOINT, NUM_IN10, sdouble(0, 23));
  expectSettles("in10", {{"setpoint.out", SETPOINT, PT_OUT, sdouble(0, 23)},
                         {"setpoint.sourceLevel", SETPOINT, PT_SOURCE_LEVEL, level(10)},
                         {"loop.out", LOOP, LOOP_OUT, sdouble(0, 60)}});
  invoke(SETPOINT, NUM_EMERGENCY_SET, value(T_DOUBLE, 0, 25));
  invoke(SETPOINT, NUM_MANUAL_SET, value(T_DOUBLE, 0, 22));
  expectSettles("emergency over manual", {{"setpoint.out", SETPOINT, PT_OUT, sdouble(0, 25)},
                                          {"setpoint.sourceLevel", SETPOINT, PT_SOURCE_LEVEL, level(1)},
                                          {"loop.out", LOOP, LOOP_OUT, sdouble(0, 64)}});
  invoke(SETPOINT, NUM_EMERGENCY_AUTO, host::Value{});
  expectSettles("manual", {{"setpoint.out", SETPOINT, PT_OUT, sdouble(0, 22)},
                           {"setpoint.sourceLevel", SETPOINT, PT_SOURCE_LEVEL, level(8)},
                           {"loop.out", LOOP, LOOP_OUT, sdouble(0, 58)}});
  invoke(SETPOINT, NUM_MANUAL_AUTO, host::Value{});
  invoke(SETPOINT, NUM_SET, value(T_DOUBLE, 0, 19));
  expectSettles("in10 again, new fallback below it", {{"setpoint.out", SETPOINT, PT_OUT, sdouble(0, 23)},
                                                      {"setpoint.sourceLevel", SETPOINT, PT_SOURCE_LEVEL, level(10)}});

  // Levels 1, 6 and 8 refuse links; a linkable level takes one.
  for (const char* slot : {"in1", "in6", "in8"}) {
    const host::Outcome o = calls_->link(true, "room", "out", "setpoint", slot);
    EXPECT_FALSE(o.ok()) << slot;
    EXPECT_EQ(o.error, OPERATION_FAILED) << slot;
  }

  // The fan command through its on-delay.
  invoke(FAN, BOOL_ACTIVE, host::Value{});
  expectSettles("fan on", {{"fan.out", FAN, PT_OUT, sbool(0, true)},
                           {"fan.sourceLevel", FAN, PT_SOURCE_LEVEL, level(8)},
                           {"fanDelay.out, 1 s later", FAN_DELAY, DELAY_OUT, sbool(0, true)},
                           {"fanDelay.outNot", FAN_DELAY, DELAY_OUT_NOT, sbool(0, false)}});
  invoke(FAN, BOOL_EMERGENCY_INACTIVE, host::Value{});
  expectSettles("fan emergency off", {{"fan.out", FAN, PT_OUT, sbool(0, false)},
                                      {"fan.sourceLevel", FAN, PT_SOURCE_LEVEL, level(1)},
                                      {"fanDelay.out (no off-delay)", FAN_DELAY, DELAY_OUT, sbool(0, false)}});
  invoke(FAN, BOOL_EMERGENCY_AUTO, host::Value{});
  invoke(FAN, BOOL_AUTO, host::Value{});
  invoke(FAN, BOOL_SET, value(T_BOOL, 0, 1));
  expectSettles("fan on its fallback", {{"fan.out", FAN, PT_OUT, sbool(0, true)},
                                        {"fan.sourceLevel", FAN, PT_SOURCE_LEVEL, level(17)}});
  invoke(FAN, BOOL_INACTIVE, host::Value{});
  expectSettles("fan manual off", {{"fan.out", FAN, PT_OUT, sbool(0, false)},
                                   {"fan.sourceLevel", FAN, PT_SOURCE_LEVEL, level(8)}});

  invoke(MODE, ENUM_MANUAL_SET, value(T_INT, 0, 2));
  invoke(MODE, ENUM_SET, value(T_INT, 0, 1));
  expectSettles("mode manual", {{"mode.out", MODE, ENUM_OUT, value(T_SINT, 0, 2)},
                                {"mode.sourceLevel", MODE, PT_SOURCE_LEVEL, level(8)}});

  invoke(RUNTIME, TIMER_START, host::Value{});
  expectSettles("countdown", {{"runtime.out", RUNTIME, TIMER_OUT, value(T_BOOL, 0, 1)}});
  std::vector<host::PropValue> left;
  ASSERT_TRUE(calls_->read(RUNTIME, {TIMER_LEFT}, left).ok());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_GE(left[0].value.i, 590);
  EXPECT_LE(left[0].value.i, 600);
  invoke(RUNTIME, TIMER_RESET, host::Value{});
  expectSettles("countdown reset", {{"runtime.out", RUNTIME, TIMER_OUT, value(T_BOOL, 0, 0)},
                                    {"runtime.left", RUNTIME, TIMER_LEFT, value(T_INT, 0, 0)}});

  // Every type of the three kits is created from the host, and a new point
  // linked at level 16 follows the room.
  uint16_t newPoint = 0;
  for (const char* type : {"control.points::BooleanWritable", "control.points::EnumWritable",
                           "control.points::NumericWritable", "control.timing::BooleanDelay",
                           "control.timing::NumericDelay", "control.timing::OneShot", "control.timing::PowerOnDelay",
                           "control.timing::Timer", "control.hvac::LoopPoint"}) {
    const std::string name = std::string("new") + (std::strchr(type, ':') + 2);
    uint16_t id = 0;
    const host::Outcome o = calls_->addComponent(".", name, type, id);
    ASSERT_TRUE(o.ok()) << type << ": error " << o.error;
    std::string typeName;
    ASSERT_TRUE(calls_->typeName(id, typeName).ok());
    EXPECT_EQ(typeName, type);
    if (name == "newNumericWritable") newPoint = id;
  }
  ASSERT_TRUE(calls_->link(true, "room", "out", "newNumericWritable", "in16").ok());
  expectSettles("new point", {{"newNumericWritable.out", newPoint, PT_OUT, sdouble(0, 18)},
                              {"newNumericWritable.sourceLevel", newPoint, PT_SOURCE_LEVEL, level(16)}});

  // Saved and run again: the linkable level and the fallbacks stay, the
  // manual levels go.
  write(APP, APP_LOG_LEVEL, value(T_BYTE, 0, 3));  // the run's end is logged at level message
  invoke(APP, APP_SAVE, host::Value{});
  invoke(APP, APP_RESTART, host::Value{});
  ASSERT_TRUE(engine_.waitForOutput("Sys::main return runApp() : RESTART")) << engine_.out();
  expectSettles("after the restart", {
      {"setpoint.out", SETPOINT, PT_OUT, sdouble(0, 23)},
      {"setpoint.sourceLevel", SETPOINT, PT_SOURCE_LEVEL, level(10)},
      {"loop.out", LOOP, LOOP_OUT, sdouble(0, 60)},
      {"fan.out (its fallback)", FAN, PT_OUT, sbool(0, true)},
      {"fan.sourceLevel", FAN, PT_SOURCE_LEVEL, level(17)},
      {"mode.out (its fallback)", MODE, ENUM_OUT, value(T_SINT, 0, 1)},
      {"mode.sourceLevel", MODE, PT_SOURCE_LEVEL, level(17)},
      {"newNumericWritable.out (linked)", newPoint, PT_OUT, sdouble(0, 18)},
  });
  EXPECT_TRUE(engine_.running());
}

}  // namespace
