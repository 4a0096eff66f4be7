// The JSON rules of the application and mods files: numbers decided on
// their text, the writer's number forms, the parser's limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/ConfigProps.h"
#include "core/JsonText.h"

namespace {

namespace json = core::json;

// Checks the JSON layer in both directions: numbers to text and back, whole documents against the
// parser's limits, and configuration properties written out and read in. This helper formats one
// double and also requires the returned length to match the terminated string, so tests built on
// it check both. The random test passes its text on to the number reader. Integer or double is
// decided by the spelling and not by the value, which is why the tests compare kinds as well as
// numbers.
std::string formatted(double v) {
  char buf[json::NUMBER_BUF_SIZE];
  const int n = json::formatDouble(v, buf);
  EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
  return buf;
}

TEST(JsonNumbers, DoublesAreWrittenInTheirShortestExactForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Fifteen significant digits are tried first and trailing zeros dropped, so 50.0 becomes plain
  // 50. As with %g, an exponent below -4 or not below the precision switches to scientific form:
  // 0.00001 has -5 and 1e15 has 15. NaN and the infinities have no JSON number and become null.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},        {-0.0, "0"},
      {nan, "null"},     {inf, "null"},
      {-inf, "null"},    {0.00001, "1e-05"},
      {2.5, "2.5"},      {50.0, "50"},
      {-123.456, "-123.456"},
      {0.1, "0.1"},      {1e15, "1e+15"},
      {1.0 / 3.0, "0.33333333333333331"},  // 15 digits do not read back
      {5e-324, "4.94065645841247e-324"},  // the only double near it
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatted(c.value), c.text) << c.value;
}

// The writer must print what "%1.15g" (or "%1.17g") prints and read back
// to the same bits, over values of every magnitude.
TEST(JsonNumbers, WrittenDoublesMatchPrintfAndReadBackExactly) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    // Random bits, not random values: the exponents are then about equally likely, subnormals
    // included. The fixed seed repeats the same sequence in each run.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Zero is left out because -0.0 is written as 0 while printf gives -0; non-finite values are
    // written as null and have no number to read back.
    if (!std::isfinite(v) || v == 0.0) continue;
    char want[64];
    std::snprintf(want, sizeof want, "%1.15g", v);
    if (std::strtod(want, nullptr) != v) std::snprintf(want, sizeof want, "%1.17g", v);
    const std::string got = formatted(v);
    ASSERT_EQ(got, want);
    json::Number n;
    ASSERT_TRUE(json::readNumber(got.data(), got.size(), &n));
    // A whole value may be written without point or exponent, for instance 123.0 as 123. It then
    // reads back as an integer, so n.d is not compared.
    const bool integral = got.find_first_of(".eE") == std::string::npos;
    ASSERT_EQ(n.isDouble, !integral) << got;
    if (!integral) {
      ASSERT_EQ(std::memcmp(&n.d, &v, sizeof v), 0) << got;
    }
  }
}

TEST(JsonNumbers, TheTextDecidesBetweenIntegerAndDouble) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  // isDouble selects which of the last two columns is compared; the other is left at 0. As an
  // integer, -0 loses its sign.
  const struct {
    const char* text;
    bool isDouble;
    int64_t i;
    double d;
  } cases[] = {
      {"50", false, 50, 0},
      {"-7", false, -7, 0},
      {"-0", false, 0, 0},
      {"50.0", true, 0, 50.0},
      {"1e2", true, 0, 100.0},
      {"1E-2", true, 0, 0.01},
      {"0.30000000000000004", true, 0, 0.30000000000000004},
      {"9223372036854775807", false, max, 0},
      {"9223372036854775808", false, max, 0},  // saturated
      {"-9223372036854775809", false, min, 0},
  };
  for (const auto& c : cases) {
    json::Number n;
    ASSERT_TRUE(json::readNumber(c.text, std::strlen(c.text), &n)) << c.text;
    EXPECT_EQ(n.isDouble, c.isDouble) << c.text;
    if (c.isDouble) {
      EXPECT_EQ(n.d, c.d) << c.text;
    } else {
      EXPECT_EQ(n.i, c.i) << c.text;
    }
  }
  const std::string longest(63, '1');
  json::Number n;
  EXPECT_TRUE(json::readNumber(longest.data(), longest.size(), &n));
  // The limit is on the length of the text, not on its magnitude: 63 digits already overflow int64
  // and are accepted, one more is refused.
  EXPECT_FALSE(json::readNumber((longest + "1").data(), 64, &n));
  EXPECT_FALSE(json::readNumber("", 0, &n));

  char buf[json::NUMBER_BUF_SIZE];
  // One sign and 19 digits make 20. The smallest int64 is the hard input, since its negation does
  // not fit the type.
  EXPECT_EQ(json::formatInt(min, buf), 20);
  EXPECT_STREQ(buf, "-9223372036854775808");
}

TEST(JsonNumbers, ParsedDocumentsKeepStringsIntegersAndDoublesApart) {
  char text[] = R"({"s": "12", "i": 12, "d": 12.0, "e": 1e3, "n": null, "b": true})";
  core::JsonDocument doc;
  ASSERT_TRUE(json::parse(text, doc));
  EXPECT_TRUE(doc["s"].IsString());
  EXPECT_TRUE(doc["i"].IsInt64());
  EXPECT_FALSE(doc["i"].IsDouble());
  EXPECT_EQ(doc["i"].GetInt64(), 12);
  EXPECT_TRUE(doc["d"].IsDouble());
  EXPECT_TRUE(doc["e"].IsDouble());
  EXPECT_EQ(doc["e"].GetDouble(), 1000.0);
  EXPECT_TRUE(doc["n"].IsNull());
}

TEST(JsonNumbers, ParserRefusesWhatIsNotOneBoundedJsonValue) {
  const std::string deepOk(json::JSON_MAX_DEPTH, '[');
  const std::string tooDeep(json::JSON_MAX_DEPTH + 1, '[');
  const std::string okText = deepOk + std::string(json::JSON_MAX_DEPTH, ']');
  // The closing brackets match, so depth is the sole difference between the accepted and the
  // refused text.
  const std::string deepText = tooDeep + std::string(json::JSON_MAX_DEPTH + 1, ']');
  const std::string longNumber = "[" + std::string(64, '7') + "]";
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {okText, true},
      {deepText, false},
      {std::string(200000, '['), false},  // no recursion, no crash
      {longNumber, false},
      {"[" + std::string(63, '7') + "]", true},
      {"{} x", false},
      {"{}  \n", true},
      {"", false},
      {"{\"a\": NaN}", false},
      {"{\"a\": 1,}", false},
      {"{\"a\": 01}", false},
  };
  for (const auto& c : cases) {
    // parse takes a writable buffer, so the constant case is copied first.
    std::string copy = c.text;
    core::JsonDocument doc;
    EXPECT_EQ(json::parse(copy.data(), doc), c.ok) << c.text.substr(0, 40);
  }
}

TEST(JsonNumbers, PropertyObjectsAreWrittenByKind) {
  core::ConfigProps p[6] = {};
  const char* names[] = {"i", "b", "d", "s", "si", "sd"};
  for (int i = 0; i < 6; ++i) p[i].setName(names[i]);
  p[0].kind = core::PROP_INT;
  p[0].value.i = -1;
  p[1].kind = core::PROP_BOOL;
  p[1].value.b = true;
  p[2].kind = core::PROP_DOUBLE;
  p[2].value.d = 0.00001;
  p[3].kind = core::PROP_STRING;
  // Length 4 counts a, quote, b and backslash. The quote and the backslash are escaped on output,
  // so six characters appear between the quotes.
  p[3].setText("a\"b\\", 4);
  p[4].kind = core::PROP_STATUS_INT;
  p[4].value.i = 65535;
  p[4].status = 0x40;
  p[5].kind = core::PROP_STATUS_DOUBLE;
  p[5].value.d = std::nan("");
  p[5].status = 2;

  json::TextOut out;
  json::Writer w(out);
  w.startArray();
  for (const auto& r : p) w.property(r);
  w.endArray();
  ASSERT_FALSE(out.failed());
  const std::string text(out.data(), out.size());
  EXPECT_EQ(text,
            "[\n"
            "\t{\n\t\t\"name\": \"i\",\n\t\t\"value\": -1\n\t},\n"
            "\t{\n\t\t\"name\": \"b\",\n\t\t\"value\": true\n\t},\n"
            "\t{\n\t\t\"name\": \"d\",\n\t\t\"value\": 1e-05\n\t},\n"
            "\t{\n\t\t\"name\": \"s\",\n\t\t\"value\": \"a\\\"b\\\\\"\n\t},\n"
            "\t{\n\t\t\"name\": \"si\",\n\t\t\"value\": 65535,\n\t\t\"status\": 64\n\t},\n"
            "\t{\n\t\t\"name\": \"sd\",\n\t\t\"value\": null,\n\t\t\"status\": 2\n\t}\n"
            "]");
  // No list owner holds this array, so the text allocated by setText is released by hand.
  std::free(p[3].text);
}

TEST(JsonNumbers, PropertyValuesAndStatusReadBackByJsonType) {
  char text[] = R"([{"name": "a", "value": 50},
                    {"name": "b", "value": 2.5, "status": 3},
                    {"name": "c", "value": null},
                    {"name": "d", "value": [1], "status": "x"},
                    {"name": "e", "value": "txt", "status": 1.5}])";
  core::JsonDocument doc;
  ASSERT_TRUE(json::parse(text, doc));
  // Item d shows the difference: its status "x" gives a status kind with status 0 in the first
  // mode and is ignored in the second. Item e's 1.5 counts as 1 in the first and is dropped in the
  // second, leaving a plain string. Null and array values become integers.
  const struct {
    bool anyStatus;
    int kind[5];
    int status[5];
  } modes[] = {
      // The application file takes any "status"; the mods file an integer.
      {true, {core::PROP_INT, core::PROP_STATUS_DOUBLE, core::PROP_INT, core::PROP_STATUS_INT, 7}, {0, 3, 0, 0, 1}},
      {false, {core::PROP_INT, core::PROP_STATUS_DOUBLE, core::PROP_INT, core::PROP_INT, core::PROP_STRING},
       {0, 3, 0, 0, 0}},
  };
  for (const auto& m : modes) {
    for (int i = 0; i < 5; ++i) {
      const core::JsonValue& item = doc[i];
      core::ConfigPropsList p(core::ConfigProps::create());
      const core::JsonValue* status = json::member(item, "status");
      ASSERT_TRUE(json::readProperty(item["name"], item["value"], status, m.anyStatus, p.get()));
      EXPECT_EQ(p->kind, m.kind[i]) << i;
      EXPECT_EQ(p->status, m.status[i]) << i;
    }
  }
  core::ConfigPropsList a(core::ConfigProps::create());
  json::readProperty(doc[0]["name"], doc[0]["value"], nullptr, true, a.get());
  EXPECT_EQ(a->value.i, 50);
  EXPECT_STREQ(a->name, "a");
  core::ConfigPropsList e(core::ConfigProps::create());
  // The text has a status for this item, but a null pointer is passed for it, so the value alone
  // is read.
  json::readProperty(doc[4]["name"], doc[4]["value"], nullptr, true, e.get());
  EXPECT_STREQ(e->text, "txt");
}

}  // namespace
