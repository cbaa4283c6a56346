// Payload codec: variable trees to JSON and JSON payloads into variables, over the in-process
// variable store.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "GVPvariable.h"
#include "KalpInproc.h"
#include "PayloadCodec.h"
#include "Trace.h"

namespace {

using Node = std::shared_ptr<GVPvariable>;
using Bytes = std::vector<uint8_t>;

// Every top-level member below APPL.C. is one variable of the tests.
const char* kTree = R"({"variables": {
  "APPL.C.xOn":    {"type": "BOOL", "value": 0},
  "APPL.C.i8":     {"type": "SINT8", "value": 1},
  "APPL.C.i16":    {"type": "SINT16", "value": 1},
  "APPL.C.i32":    {"type": "SINT32", "value": 1},
  "APPL.C.i64":    {"type": "SINT64", "value": 1},
  "APPL.C.u8":     {"type": "UINT8", "value": 1},
  "APPL.C.u16":    {"type": "UINT16", "value": 1},
  "APPL.C.u32":    {"type": "UINT32", "value": 1},
  "APPL.C.u64":    {"type": "UINT64", "value": 1},
  "APPL.C.by":     {"type": "BYTE", "value": 1},
  "APPL.C.w":      {"type": "WORD", "value": 1},
  "APPL.C.dw":     {"type": "DWORD", "value": 1},
  "APPL.C.lw":     {"type": "LWORD", "value": 1},
  "APPL.C.k54":    {"type": 54, "value": 1},
  "APPL.C.k57":    {"type": 57, "value": 1},
  "APPL.C.rSpeed": {"type": "REAL", "value": 1.0},
  "APPL.C.lr":     {"type": "LREAL", "value": 1.0},
  "APPL.C.t":      {"type": "TIME", "value": 4294967301},
  "APPL.C.d":      {"type": "DATE", "value": 1},
  "APPL.C.tod":    {"type": "TIME_OF_DAY", "value": 1},
  "APPL.C.dt":     {"type": "DATE_AND_TIME", "value": 1},
  "APPL.C.s":      {"type": "STRING", "value": "init"},
  "APPL.C.t20":    {"type": 20},
  "APPL.C.t23":    {"type": 23},
  "APPL.C.aTemp":  {"type": "ARRAY", "elementType": "SINT16", "values": [100, 101, 102]},
  "APPL.C.aOne":   {"type": "ARRAY", "lowerBound": 1, "elementType": "SINT16", "values": [1, 2, 3]},
  "APPL.C.aEmpty": {"type": "ARRAY", "elements": []},
  "APPL.C.aa":     {"type": "ARRAY", "elements": [
                     {"type": "ARRAY", "elementType": "SINT16", "values": [1, 2]},
                     {"type": "ARRAY", "lowerBound": 5, "elementType": "SINT16", "values": [3, 4]}]},
  "APPL.C.aStr":   {"type": "ARRAY", "elementType": "STRING", "values": ["a", "b", "c", "d"]},
  "APPL.C.recs":   {"type": "ARRAY", "elements": [
                     {"type": "STRUCT", "members": {"v": {"type": "UINT8", "value": 1}}},
                     {"type": "STRUCT", "members": {"v": {"type": "UINT8", "value": 2}}}]},
  "APPL.C.st":     {"type": "STRUCT", "members": {
                     "xa": {"type": "UINT8", "value": 1}, "yb": {"type": "UINT8", "value": 2}}},
  "APPL.C.big":    {"type": "STRUCT", "members": {"x99999999999999999999y": {"type": "UINT8", "value": 1}}},
  "APPL.C.empty":  {"type": "STRUCT", "members": {}},
  "APPL.C.Motor":  {"type": "STRUCT", "members": {
                     "xOn": {"type": "BOOL", "value": 1},
                     "rSpeed": {"type": "LREAL", "value": 1.5},
                     "aTemp": {"type": "ARRAY", "elementType": "SINT16", "values": [20, 21, -3]},
                     "sName": {"type": "STRING", "value": "M1"}}}
}})";

// Copies the value's object representation, in the host's size and byte order, into a byte vector,
// so expectations compare directly with the bytes the in-process store holds for a variable of
// that type.
template <typename T>
Bytes bytesOf(T value) {
  Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// The text's bytes without a terminating NUL; reads of a STRING through raw() are compared against
// these, so the store's reads carry no NUL either, and an empty text gives an empty vector.
Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Element and member paths such as "aTemp[1]", "recs[0].v" or "Motor.xOn" are appended to the
// variable's name as they stand, below the APPL.C. prefix.
Bytes raw(const std::string& name) { return kalpinproc::getRaw("APPL.C." + name); }

// Reads several SINT16 elements of one array, each addressed by appending an index suffix such as
// "[0]" or "[1][5]". The elements' own indices are used, so for aOne, whose lower bound is 1,
// callers pass "[1]" to "[3]".
std::vector<int16_t> int16s(const std::string& array, const std::vector<std::string>& elements) {
  std::vector<int16_t> values;
  for (const auto& element : elements) {
    int16_t value;
    const Bytes bytes = raw(array + element);
    // Only the first two bytes of each read are used, so every addressed element must be a SINT16.
    std::memcpy(&value, bytes.data(), sizeof value);
    values.push_back(value);
  }
  return values;
}

// Lines traced while action runs at the given level (prefix stripped).
std::vector<std::string> tracedLines(uint32_t level, const std::function<void()>& action) {
  // The level in force before is kept so that it can be put back; the trace level is process-wide,
  // and a level left raised would add lines to later captures.
  const uint32_t previous = traceLevel.load();
  setTraceLevel(level);
  // Only standard error is captured, so the traces are expected there; the capture has to be ended
  // on every path out of this function.
  testing::internal::CaptureStderr();
  try {
    action();
  } catch (...) {
    testing::internal::GetCapturedStderr();
    setTraceLevel(previous);
    throw;
  }
  const std::string captured = testing::internal::GetCapturedStderr();
  setTraceLevel(previous);
  std::vector<std::string> lines;
  std::istringstream in(captured);
  // Each line loses everything up to and including its first "| ", so expectations name only the
  // message; a line without that separator is kept whole. As the received-name case expects, a "|
  // " inside a message stays, because only the first one is cut.
  for (std::string line; std::getline(in, line);) {
    const size_t bar = line.find("| ");
    lines.push_back(bar == std::string::npos ? line : line.substr(bar + 2));
  }
  return lines;
}

// Fixture of every test: each starts from the same freshly loaded tree, so values written by one
// test never reach the next.
class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The member pause is a static setting of GVPvariable; it is zero for the tests and set back
    // to 10 milliseconds in TearDown, so later suites see that value again.
    GVPvariable::setMemberPause(std::chrono::microseconds(0));
    // Reloading kTree resets every value the previous test wrote or set with setRaw.
    kalpinproc::loadTree(kTree);
  }
  void TearDown() override { GVPvariable::setMemberPause(std::chrono::milliseconds(10)); }

  // Each call builds a new node with its own change-test state, so tests that need separate
  // snapshots create one node per role; nodes of the same name still read and write the same
  // stored variable.
  static Node var(const std::string& name) { return std::make_shared<GVPvariable>("APPL.C.", name, false); }

  // Returns exactly GetSize() bytes of the buffer, so a NUL inside the payload would be kept
  // rather than ending the text.
  static std::string encode(const std::vector<Node>& variables) {
    rapidjson::StringBuffer buffer;
    // If toJSON appended instead, the returned text would start with "x" and every equality check
    // on a payload would fail.
    buffer.Put('x');  // toJSON clears what was there
    toJSON(variables, buffer);
    return std::string(buffer.GetString(), buffer.GetSize());
  }

  // Every top-level variable of the tree, in a fixed order.
  static std::vector<Node> all() {
    // The 33 names follow kTree's order with aStr left out; a payload encoded from these nodes
    // lists its members in this order, and a top-level JSON array fills the nodes in it.
    std::vector<Node> nodes;
    for (const char* name :
         {"xOn", "i8",  "i16",   "i32",  "i64",    "u8", "u16",  "u32", "u64", "by",    "w",
          "dw",  "lw",  "k54",   "k57",  "rSpeed", "lr", "t",    "d",   "tod", "dt",    "s",
          "t20", "t23", "aTemp", "aOne", "aEmpty", "aa", "recs", "st",  "big", "empty", "Motor"}) {
      nodes.push_back(var(name));
    }
    return nodes;
  }
};

// ---- variable tree to JSON -------------------------------------------------------------------

TEST_F(CodecTest, EncodesTheMotorExampleByteForByte) {
  // Array members are followed by LowerBound_ and UpperBound_ members at the same level; the upper
  // bound is the lower bound plus the element count minus one, here 0 + 3 - 1 = 2. BOOL 1 comes
  // out as true and LREAL 1.5 as 1.5.
  EXPECT_EQ(
      encode({var("Motor")}),
      R"({"Motor":{"xOn":true,"rSpeed":1.5,"aTemp":[20,21,-3],"LowerBound_aTemp":0,"UpperBound_aTemp":2,)"
      R"("sName":"M1"}})");
  // An empty node list still gives a well-formed empty object, and an empty STRUCT gives {} as its
  // value.
  EXPECT_EQ(encode({}), "{}");
  EXPECT_EQ(encode({var("empty"), var("xOn")}), R"({"empty":{},"xOn":false})");
}

TEST_F(CodecTest, EncodesEveryScalarKindExactly) {
  // One case: the variable to set, the raw bytes stored in it, and the exact JSON value expected,
  // or nullptr for the long text whose expectation is built in the loop.
  struct Case {
    const char* name;
    Bytes value;
    const char* json;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // clang-format off
  const std::vector<Case> cases = {
    {"xOn",    bytesOf<uint8_t>(2),                    "true"},
    {"xOn",    bytesOf<uint8_t>(0),                    "false"},
    {"i8",     bytesOf<int8_t>(-128),                  "-128"},
    {"i16",    bytesOf<int16_t>(-32768),               "-32768"},
    {"i32",    bytesOf<int32_t>(INT32_MIN),            "-2147483648"},
    {"i64",    bytesOf<int64_t>(INT64_MIN),            "-9223372036854775808"},
    {"u8",     bytesOf<uint8_t>(255),                  "255"},
    {"by",     bytesOf<uint8_t>(171),                  "171"},
    {"u16",    bytesOf<uint16_t>(65535),               "65535"},
    {"w",      bytesOf<uint16_t>(4660),                "4660"},
    {"u32",    bytesOf<uint32_t>(UINT32_MAX),          "4294967295"},
    {"dw",     bytesOf<uint32_t>(3735928559u),         "3735928559"},
    {"u64",    bytesOf<uint64_t>(UINT64_MAX),          "18446744073709551615"},
    {"lw",     bytesOf<uint64_t>(81985529216486895u),  "81985529216486895"},
    {"k54",    bytesOf<uint64_t>(UINT64_MAX - 1),      "18446744073709551614"},
    {"k57",    bytesOf<uint64_t>(7),                   "7"},
    {"t",      bytesOf<uint64_t>(0x100000005u),        "5"},           // low 32 bits only
    {"dt",     bytesOf<uint64_t>(UINT64_MAX),          "4294967295"},
    {"rSpeed", bytesOf<float>(0.1f),                   "0.10000000149011612"},
    {"rSpeed", bytesOf<float>(1.0f),                   "1.0"},
    {"rSpeed", bytesOf<float>(FLT_MAX),                "3.4028234663852886e38"},
    {"rSpeed", bytesOf<float>(-0.0f),                  "-0.0"},
    {"rSpeed", bytesOf<float>(inf),                    "null"},
    {"lr",     bytesOf<double>(1e-7),                  "1e-7"},
    {"lr",     bytesOf<double>(1.5e-7),                "1.5e-7"},
    {"lr",     bytesOf<double>(0.000001),              "0.000001"},
    {"lr",     bytesOf<double>(1e21),                  "1e21"},
    {"lr",     bytesOf<double>(1e22),                  "1e22"},
    {"lr",     bytesOf<double>(123456789012345678901.0), "123456789012345680000.0"},
    {"lr",     bytesOf<double>(-1234.5),               "-1234.5"},
    {"lr",     bytesOf<double>(5e-324),                "5e-324"},
    {"lr",     bytesOf<double>(DBL_MAX),               "1.7976931348623157e308"},
    // RapidJSON's own conversion would write ...628e175 here: one digit longer than needed.
    {"lr",     bytesOf<double>(-2.0203875408674627e175), "-2.0203875408674627e175"},
    {"lr",     bytesOf<double>(std::nan("")),          "null"},
    {"lr",     bytesOf<double>(-std::numeric_limits<double>::infinity()), "null"},
    {"s",      textBytes("q\"\\\b\f\n\r\t\x01\x1f\x7f\xc3\xa4/"),
                                                       "\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001F\x7f\xc3\xa4/\""},
    {"s",      textBytes(std::string(300, 'x')),       nullptr},       // cut at 256 bytes
    {"s",      textBytes(""),                          "\"\""},
  };
  // clang-format on
  for (const auto& c : cases) {
    // All cases run against one tree in list order, so each sets the variable's full bytes itself
    // instead of relying on what the previous case left.
    kalpinproc::setRaw(std::string("APPL.C.") + c.name, c.value);
    // For the 300-byte text the expected value is 256 'x' characters in quotes.
    const std::string json = c.json ? c.json : "\"" + std::string(256, 'x') + "\"";
    const std::string payload = encode({var(c.name)});
    // The variable's name is streamed on failure because many cases share a name.
    EXPECT_EQ(payload, std::string("{\"") + c.name + "\":" + json + "}") << c.name;
    rapidjson::Document document;
    // Beyond the exact text, each payload must also be accepted by RapidJSON's parser as one JSON
    // document.
    EXPECT_FALSE(document.Parse(payload.c_str()).HasParseError()) << payload;
  }
}

// The variables of type numbers 20 and 23 and the ARRAY with an empty element list all encode as
// null; only the two type numbers are traced at level 2, shown in hex (20 is 0x14, 23 is 0x17),
// and the empty array gets no trace. At level 1 the same encode traces nothing.
TEST_F(CodecTest, ValuesWithoutJsonFormAreNullAndUnknownTypesAreTraced) {
  std::string payload;
  // xOn is listed last so that its false shows the object goes on after members encoded as null.
  auto lines = tracedLines(2, [&] { payload = encode({var("t20"), var("aEmpty"), var("t23"), var("xOn")}); });
  EXPECT_EQ(payload, R"({"t20":null,"aEmpty":null,"t23":null,"xOn":false})");
  EXPECT_EQ(lines, (std::vector<std::string>{"nodeToJSON(): Type no. 0x14 is not implemented, yet.",
                                             "nodeToJSON(): Type no. 0x17 is not implemented, yet."}));
  EXPECT_TRUE(tracedLines(1, [&] { encode({var("t20")}); }).empty());
}

// aOne's lower bound 1 with three elements gives an upper bound of 3, and an array of STRUCTs
// writes each element as an object. In aa, the second inner array starts at 5 and holds two
// elements, so its upper bound is 5 + 2 - 1 = 6.
TEST_F(CodecTest, EncodesArraysWithTheirBounds) {
  EXPECT_EQ(encode({var("aOne")}), R"({"aOne":[1,2,3],"LowerBound_aOne":1,"UpperBound_aOne":3})");
  EXPECT_EQ(encode({var("recs")}), R"({"recs":[{"v":1},{"v":2}],"LowerBound_recs":0,"UpperBound_recs":1})");
  // Inside an array, an inner array's bound members come out as a string and a number.
  EXPECT_EQ(
      encode({var("aa")}),
      R"({"aa":[[1,2],"LowerBound_[0]",0,"UpperBound_[0]",1,[3,4],"LowerBound_[1]",5,"UpperBound_[1]",6],)"
      R"("LowerBound_aa":0,"UpperBound_aa":1})");
}

// Whether text is one JSON value in valid UTF-8, by RapidJSON's strict, validating parser.
bool isStrictUtf8Json(const std::string& text) {
  rapidjson::Document document;
  // Passing the length parses the whole text even past a NUL byte, and the validation flag turns
  // ill-formed UTF-8 into a parse error, which RapidJSON's default parse does not check.
  document.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
  return !document.HasParseError();
}

// Byte sequences that are not well-formed UTF-8 are written as U+FFFD (bytes EF BF BD), while
// well-formed sequences of two to four bytes pass through. A sequence cut short, such as E2 82
// before "z" or F0 9F 98 at the end, gives one replacement; an overlong form, a surrogate or a
// code point above U+10FFFF gives one per byte, so C0 AF gives two and F4 90 80 80 gives four.
// Escaping still applies to the text around the replacements.
TEST_F(CodecTest, StringsComeOutAsValidUtf8) {
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> cases = {
    // STRING bytes                      JSON string written
    {"plain ASCII",                      "plain ASCII"},
    {"\xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80"},   // 2, 3, 4 bytes
    {"a\x80z",                          "a\xef\xbf\xbdz"},                      // lone continuation byte
    {"a\xe2\x82z",                     "a\xef\xbf\xbdz"},                      // truncated sequence: one U+FFFD
    {"a\xf0\x9f\x98",                 "a\xef\xbf\xbd"},                       // truncated at the end
    {"\xc0\xaf",                       "\xef\xbf\xbd\xef\xbf\xbd"},             // overlong "/"
    {"\xe0\x80\xaf",                  "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // overlong, 3 bytes
    {"\xed\xa0\x80",                  "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // surrogate
    {"\xf4\x90\x80\x80",             "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // above U+10FFFF
    {"\xb0" "C",                        "\xef\xbf\xbd" "C"},                    // Latin-1 degree sign
    {"\xef\xbf\xbd\xff\n\"",       "\xef\xbf\xbd\xef\xbf\xbd\\n\\\""},   // escapes as before
    // Long ASCII texts are copied eight bytes at a time; one byte that needs an escape, or is
    // not ASCII, anywhere in them still gets its own form.
    {"0123456789abcdef/~\x7f",           "0123456789abcdef/~\x7f"},
    {"0123456\"89abcdef",                "0123456\\\"89abcdef"},
    {"01234567\\9abcdef",               "01234567\\\\9abcdef"},
    {"0123456789abcde\x1f",              "0123456789abcde\\u001F"},
    {"0123456789abcdef\t",               "0123456789abcdef\\t"},
    {"0123\xc3\xa4" "6789abcdef",        "0123\xc3\xa4" "6789abcdef"},
    {"01234567\xb0" "9abcdef",           "01234567\xef\xbf\xbd" "9abcdef"},
  };
  // clang-format on
  for (const auto& [stored, written] : cases) {
    // The stored bytes are shown on failure, since several inputs differ only in their invalid
    // bytes.
    SCOPED_TRACE(stored);
    // Each case overwrites the same STRING; none of the texts is long enough to be cut.
    kalpinproc::setRaw("APPL.C.s", textBytes(stored));
    const std::string payload = encode({var("s")});
    EXPECT_EQ(payload, "{\"s\":\"" + written + "\"}");
    // Besides the exact text, each payload must pass the UTF-8-validating parse.
    EXPECT_TRUE(isStrictUtf8Json(payload));
  }
}

// Under kLatin1 each stored byte is one character: 0xB0 is written as C2 B0, 0xE4 as C3 A4 and
// 0xFF as C3 BF, so the payload is valid UTF-8, and decoding turns each pair back into one byte.
TEST_F(CodecTest, Latin1StringsAreConvertedBothWays) {
  // The encoding is a global setting; it is set back to kUtf8 before this test's last part, so
  // later tests start from UTF-8.
  setStringEncoding(StringEncoding::kLatin1);
  kalpinproc::setRaw("APPL.C.s", textBytes("\xb0"
                                           "C \xe4\xff"));
  const std::string payload = encode({var("s")});
  EXPECT_EQ(payload,
            "{\"s\":\"\xc2\xb0"
            "C \xc3\xa4\xc3\xbf\"}");
  EXPECT_TRUE(isStrictUtf8Json(payload));

  const std::vector<Node> nodes = {var("s")};
  // The STRING is overwritten first, so the check after decoding shows the payload's text was
  // written and is not left over from the encode.
  kalpinproc::setRaw("APPL.C.s", textBytes("x"));
  // A round trip that stays within Latin-1 traces nothing, even at level 4.
  EXPECT_TRUE(tracedLines(4, [&] { payloadToVariables(payload, nodes); }).empty());
  EXPECT_EQ(raw("s"), textBytes("\xb0"
                                "C \xe4\xff"));
  // Outside Latin-1: "?" for each character (and for bytes that are not UTF-8), traced once.
  EXPECT_EQ(
      tracedLines(4, [&] { payloadToVariables("{\"s\":\"20\xe2\x82\xac \\ud83d\\ude00 \xff\"}", nodes); }),
      std::vector<std::string>{"JSONvalueintoIECnode(): character outside Latin-1 written as \"?\"."});
  // The euro sign (three UTF-8 bytes), the escaped surrogate pair (one character) and the lone
  // 0xFF byte each became one "?", so the text "20", euro, space, pair, space, 0xFF turned into
  // "20? ? ?" with the single trace line above.
  EXPECT_EQ(raw("s"), textBytes("20? ? ?"));
  // Back to the default, so the last check and the following tests see UTF-8 handling.
  setStringEncoding(StringEncoding::kUtf8);

  // By default a received string is written as it arrives.
  payloadToVariables(
      "{\"s\":\"\xc2\xb0"
      "C\"}",
      nodes);
  // Under kUtf8 the received bytes C2 B0 are stored as they are, two bytes for one character.
  EXPECT_EQ(raw("s"), textBytes("\xc2\xb0"
                                "C"));
}

// A read fault on a member inside Motor makes the encode throw std::runtime_error; its text names
// the member by its short name and gives the code in hex as set.
TEST_F(CodecTest, ReadFailuresPassThroughTheEncoder) {
  const Node motor = var("Motor");
  // setFault makes reads of that one member fail with the given code.
  kalpinproc::setFault("APPL.C.Motor.rSpeed", "read", 0x81000002);
  try {
    encode({motor});
    // Reaching this line means the encoder returned instead of throwing, which fails the test.
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "KalpApiVarRead() of variable rSpeed's value failed with 0x81000002.");
  }
}

// ---- one read per scalar: the change test's snapshot is the payload's source ------------------

TEST_F(CodecTest, SnapshotPayloadsAreWhatTheChangeTestReadWithoutReadingAgain) {
  // Every kind: after a change test, the payload from the snapshots is byte for byte the one a
  // fresh read gives.
  const std::vector<Node> tested = all();
  // Each node's change test stores a snapshot of what it read; the catch lets the loop go on past
  // nodes whose test throws.
  for (const Node& node : tested) {
    try {
      node->hasChanged();
    } catch (const std::runtime_error&) {
      // a node without a value of its own has nothing to test
    }
  }
  rapidjson::StringBuffer fromSnapshots;
  // snapshotToJSON writes from those snapshots, and its text must equal an encode of new nodes,
  // which read every variable again.
  snapshotToJSON(tested, fromSnapshots);
  EXPECT_EQ(std::string(fromSnapshots.GetString(), fromSnapshots.GetSize()), encode(all()));

  // The race of two reads: the change test sees 703, the variable then becomes 704. The payload
  // holds 703, reads nothing (a read would fail now), and the next test reports 704 as a change.
  const Node counter = var("u32");
  // 703 is stored before the first change test of the new node, which reports a change.
  kalpinproc::setRaw("APPL.C.u32", bytesOf<uint32_t>(703));
  EXPECT_TRUE(counter->hasChanged());
  kalpinproc::setRaw("APPL.C.u32", bytesOf<uint32_t>(704));
  // With reads of u32 failing, snapshotToJSON still writing 703 shows it takes the snapshot and
  // reads nothing.
  kalpinproc::setFault("APPL.C.u32", "read", 0x81000003);
  rapidjson::StringBuffer payload;
  snapshotToJSON({counter}, payload);
  EXPECT_STREQ(payload.GetString(), R"({"u32":703})");
  // A code of 0 ends the fault, so the next change test reads 704 and reports it.
  kalpinproc::setFault("APPL.C.u32", "read", 0);
  EXPECT_TRUE(counter->hasChanged());
  // The same buffer is reused; the expected text shows snapshotToJSON replaces what was in it.
  snapshotToJSON({counter}, payload);
  EXPECT_STREQ(payload.GetString(), R"({"u32":704})");

  // A payload read now is the snapshot as well: what was published is not a change.
  EXPECT_EQ(encode({counter}), R"({"u32":704})");
  EXPECT_FALSE(counter->hasChanged());
  kalpinproc::setRaw("APPL.C.u32", bytesOf<uint32_t>(705));
  EXPECT_EQ(encode({counter}), R"({"u32":705})");
  EXPECT_FALSE(counter->hasChanged());
}

// A structure with a member that has no JSON form: the change test passes over the member as the
// encoder does, so an on-change set over it publishes like a cyclic one (the member as null).
TEST_F(CodecTest, MembersWithoutJsonFormAreNullInChangeTestedPayloadsToo) {
  // A STRUCT holding a UINT8, a member of type number 20, and an array whose first element has
  // type number 23; this tree replaces kTree for this test only, since SetUp reloads kTree.
  kalpinproc::loadTree(R"({"variables": {"APPL.C.mix": {"type": "STRUCT", "members": {
    "a": {"type": "UINT8", "value": 1}, "none": {"type": 20}, "arr": {"type": "ARRAY", "elements": [
      {"type": 23}, {"type": "UINT8", "value": 5}]}}}}})");
  const Node mix = var("mix");
  const std::string whole = R"({"mix":{"a":1,"none":null,"arr":[null,5],"LowerBound_arr":0,"UpperBound_arr":1}})";
  EXPECT_EQ(encode({mix}), whole);  // the cyclic set's payload

  // getChanged fills out with a node holding what changed since the last call; the first call
  // counts everything, so its payload equals the whole structure, null members and bounds
  // included.
  const Node onlyChanged = var("mix");
  Node out;
  ASSERT_TRUE(onlyChanged->getChanged(out));
  rapidjson::StringBuffer payload;
  snapshotToJSON({out}, payload);
  EXPECT_EQ(std::string(payload.GetString()), whole);
  // After only a changed, out holds that member alone, so the payload lists a and nothing else.
  kalpinproc::setRaw("APPL.C.mix.a", bytesOf<uint8_t>(2));
  ASSERT_TRUE(onlyChanged->getChanged(out));
  snapshotToJSON({out}, payload);
  EXPECT_STREQ(payload.GetString(), R"({"mix":{"a":2}})");

  // A third node with its own change-test state: its first test reports a change, snapshotToJSON
  // writes the whole structure with its nulls like the cyclic payload, and a second test with
  // nothing new returns false.
  const Node onChange = var("mix");
  ASSERT_TRUE(onChange->hasChanged());
  snapshotToJSON({onChange}, payload);
  EXPECT_EQ(std::string(payload.GetString()),
            R"({"mix":{"a":2,"none":null,"arr":[null,5],"LowerBound_arr":0,"UpperBound_arr":1}})");
  EXPECT_FALSE(onChange->hasChanged());
}

// ---- JSON to variable tree -------------------------------------------------------------------

TEST_F(CodecTest, WritesAcceptedKindsAndTracesMismatches) {
  struct Case {
    const char* payload;
    const char* name;            // variable to look at
    std::optional<Bytes> value;  // expected bytes; nullopt: unchanged
    const char* trace;           // expected level-4 line, nullptr for none
  };
  // The decimal 3.4028234e+38 narrowed to float, the expected bytes of the negative REAL case.
  const float realLimit = static_cast<float>(3.4028234e+38);
  // clang-format off
  const std::vector<Case> cases = {
    {R"({"xOn":true})",                   "xOn",    bytesOf<uint8_t>(1), nullptr},
    {R"({"xOn":1})",                      "xOn",    std::nullopt, "JSONvalueintoIECnode(): type mismatch: bool expected."},
    {R"({"xOn":null})",                   "xOn",    std::nullopt, "JSONvalueintoIECnode(): type mismatch: bool expected."},
    {R"({"i8":300})",                     "i8",     std::nullopt, "JSONvalueintoIECnode(): value out of range: SINT8 expected."},
    {R"({"i8":2147483648})",              "i8",     std::nullopt, "JSONvalueintoIECnode(): value out of range: SINT8 expected."},
    {R"({"i8":1.0})",                     "i8",     std::nullopt, "JSONvalueintoIECnode(): type mismatch: SINT8 expected."},
    {R"({"i16":"5"})",                    "i16",    std::nullopt, "JSONvalueintoIECnode(): type mismatch: SINT16 expected."},
    {R"({"w":true})",                     "w",      std::nullopt, "JSONvalueintoIECnode(): type mismatch: UINT16 / WORD expected."},
    // Whole numbers beyond a type's range, however written (an integer of more than 64 bits,
    // an exponent, beyond the double range), are out of range; other doubles are mismatches.
    {R"({"lw":18446744073709551616})",    "lw",     std::nullopt, "JSONvalueintoIECnode(): value out of range: UINT64 / LWORD expected."},
    {R"({"i8":1e3})",                     "i8",     std::nullopt, "JSONvalueintoIECnode(): value out of range: SINT8 expected."},
    {R"({"i8":1e400})",                   "i8",     std::nullopt, "JSONvalueintoIECnode(): value out of range: SINT8 expected."},
    {R"({"u32":-1e400})",                 "u32",    std::nullopt, "JSONvalueintoIECnode(): value out of range: UINT32 / DWORD expected."},
    {R"({"i8":1.5e3})",                   "i8",     std::nullopt, "JSONvalueintoIECnode(): value out of range: SINT8 expected."},
    {R"({"i8":0.5})",                     "i8",     std::nullopt, "JSONvalueintoIECnode(): type mismatch: SINT8 expected."},
    {R"({"k57":5})",                      "k57",    bytesOf<uint64_t>(5), nullptr},
    // JSON integers are numbers for REAL and LREAL: to the nearest single or double.
    {R"({"rSpeed":1500})",                "rSpeed", bytesOf<float>(1500.0f), nullptr},
    {R"({"rSpeed":-16777217})",           "rSpeed", bytesOf<float>(-16777216.0f), nullptr},
    {R"({"rSpeed":18446744073709551615})", "rSpeed", bytesOf<float>(18446744073709551616.0f), nullptr},
    {R"({"rSpeed":"5"})",                 "rSpeed", std::nullopt, "JSONvalueintoIECnode(): type mismatch: REAL expected."},
    {R"({"rSpeed":true})",                "rSpeed", std::nullopt, "JSONvalueintoIECnode(): type mismatch: REAL expected."},
    {R"({"rSpeed":{}})",                  "rSpeed", std::nullopt, "DOMtoGVP(): malformed JSON object contains object element where IEC tree does NOT."},
    {R"({"rSpeed":5.0})",                 "rSpeed", bytesOf<float>(5.0f), nullptr},
    {R"({"rSpeed":0.1})",                 "rSpeed", bytesOf<float>(0.1f), nullptr},
    {R"({"rSpeed":-3.4028234e+38})",      "rSpeed", bytesOf<float>(-realLimit), nullptr},
    {R"({"rSpeed":3.4028234663852886e38})", "rSpeed", bytesOf<float>(FLT_MAX), nullptr},
    // Every number that rounds to a finite single, 3.4028235e38 included (how the largest single
    // is commonly printed); from the midpoint 2^128 - 2^103 on it would round to infinity.
    {R"({"rSpeed":3.4028235e38})",        "rSpeed", bytesOf<float>(FLT_MAX), nullptr},
    {R"({"rSpeed":-3.4028235677973362e38})", "rSpeed", bytesOf<float>(-FLT_MAX), nullptr},
    {R"({"rSpeed":3.4028235677973366e38})", "rSpeed", std::nullopt, "JSONvalueintoIECnode(): value out of range: REAL expected."},
    {R"({"rSpeed":3.5e38})",              "rSpeed", std::nullopt, "JSONvalueintoIECnode(): value out of range: REAL expected."},
    {R"({"rSpeed":-1e39})",               "rSpeed", std::nullopt, "JSONvalueintoIECnode(): value out of range: REAL expected."},
    {R"({"rSpeed":1e400})",               "rSpeed", std::nullopt, "JSONvalueintoIECnode(): value out of range: REAL expected."},
    {R"({"lr":5})",                       "lr",     bytesOf<double>(5.0), nullptr},
    {R"({"lr":9007199254740993})",        "lr",     bytesOf<double>(9007199254740992.0), nullptr},   // 2^53+1
    {R"({"lr":-9223372036854775808})",    "lr",     bytesOf<double>(-9223372036854775808.0), nullptr},
    {R"({"lr":null})",                    "lr",     std::nullopt, "JSONvalueintoIECnode(): type mismatch: LREAL expected."},
    {R"({"lr":0.1})",                     "lr",     bytesOf<double>(0.1), nullptr},
    {R"({"lr":-1.7976931348623157e308})", "lr",     bytesOf<double>(-DBL_MAX), nullptr},
    {R"({"lr":2.2250738585072011e-308})", "lr",     bytesOf<double>(2.2250738585072011e-308), nullptr},
    {R"({"lr":0e39})",                    "lr",     bytesOf<double>(0.0), nullptr},
    {R"({"lr":-0.0e39})",                 "lr",     bytesOf<double>(-0.0), nullptr},
    {R"({"lr":1e-400})",                  "lr",     bytesOf<double>(0.0), nullptr},
    {R"({"lr":1e400})",                   "lr",     std::nullopt, "JSONvalueintoIECnode(): value out of range: LREAL expected."},
    {R"({"lr":-1.8e308})",                "lr",     std::nullopt, "JSONvalueintoIECnode(): value out of range: LREAL expected."},
    {R"({"lr":1.7976931348623159e308})",  "lr",     std::nullopt, "JSONvalueintoIECnode(): value out of range: LREAL expected."},
    {R"({"i8":-0})",                      "i8",     bytesOf<int8_t>(0), nullptr},
    {R"({"i64":-9223372036854775809})",   "i64",    std::nullopt, "JSONvalueintoIECnode(): type mismatch: SINT64 expected."},
    {R"({"t":4294967295})",               "t",      bytesOf<uint64_t>(0xFFFFFFFFu), nullptr},   // zero-extended
    {R"({"d":4294967296})",               "d",      std::nullopt, "JSONvalueintoIECnode(): value out of range: time and /or date expected."},
    {R"({"tod":-1})",                     "tod",    std::nullopt, "JSONvalueintoIECnode(): value out of range: time and /or date expected."},
    {R"({"t":1e10})",                     "t",      std::nullopt, "JSONvalueintoIECnode(): value out of range: time and /or date expected."},
    {R"({"t":1e400})",                    "t",      std::nullopt, "JSONvalueintoIECnode(): value out of range: time and /or date expected."},
    {R"({"dt":1.0})",                     "dt",     std::nullopt, "JSONvalueintoIECnode(): type mismatch: time and /or date expected."},
    {R"({"s":"a\"b\n"})",                 "s",      textBytes("a\"b\n"), nullptr},
    {R"({"s":""})",                       "s",      textBytes(""), nullptr},
    {R"({"s":5})",                        "s",      std::nullopt, "JSONvalueintoIECnode(): type mismatch: STRING expected."},
    // A text holding NUL would be stored cut: refused.
    {R"({"s":"ab\u0000cd"})",             "s",      std::nullopt, "JSONvalueintoIECnode(): text for s holds a NUL character, nothing written."},
    // A lone surrogate escape reads as U+FFFD; pairs and an escaped backslash stay what they are.
    {R"({"s":"a\ud800b"})",               "s",      textBytes("a\xEF\xBF\xBD" "b"), nullptr},
    {R"({"s":"\udc00\uD83D"})",           "s",      textBytes("\xEF\xBF\xBD\xEF\xBF\xBD"), nullptr},
    {R"({"s":"\ud83d\ude00\\ud800"})",    "s",      textBytes("\xF0\x9F\x98\x80\\ud800"), nullptr},
    {R"({"aTemp":5})",                    "aTemp[0]", std::nullopt, nullptr},                   // array: silently nothing
    {R"({"t20":1})",                      "xOn",    std::nullopt, "Type no. 14 is not implemented, yet."},
    {R"({"empty":true})",                 "xOn",    std::nullopt, "Type no. 19 is not implemented, yet."},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The payload is attached to any failure, since many cases share one variable.
    SCOPED_TRACE(c.payload);
    // Reloading per case means a case that writes nothing is compared with kTree's value, not with
    // the previous case's write.
    kalpinproc::loadTree(kTree);
    const std::vector<Node> fresh = all();
    // The bytes before decoding, expected again when the case's value is nullopt.
    const Bytes before = raw(c.name);
    bool parsed = false;
    const auto lines = tracedLines(4, [&] { parsed = payloadToVariables(c.payload, fresh); });
    // Every payload here is valid JSON, so the call reports success even when a value is refused;
    // its result only tells a parse failure apart.
    EXPECT_TRUE(parsed);
    EXPECT_EQ(raw(c.name), c.value ? *c.value : before);
    // Exactly one line is expected for a refusal and none for an accepted value, so a second trace
    // about the same member fails the case.
    EXPECT_EQ(lines, c.trace ? std::vector<std::string>{c.trace} : std::vector<std::string>{});
  }
  // Mismatch texts are level 4.
  const std::vector<Node> nodes = all();
  // At level 3 neither the mismatch on xOn nor the type number of t20 is traced, so both texts are
  // level 4.
  EXPECT_TRUE(tracedLines(3, [&] { payloadToVariables(R"({"xOn":1,"t20":1})", nodes); }).empty());
}

// For each integer kind the lowest and highest values are written exactly, and one past either end
// is refused with an out-of-range trace. An empty string marks a side that is not tested: below
// SINT64's minimum and above the unsigned 64-bit maximum; lw tests its low side with INT64_MIN
// instead of -1.
TEST_F(CodecTest, IntegersAreWrittenInsideTheirTypesRangeOnly) {
  struct Limits {
    const char* name;
    const char* type;  // as in the trace texts
    std::string low, high, belowLow, aboveHigh;
    Bytes lowBytes, highBytes;
  };
  // clang-format off
  const std::vector<Limits> limits = {
    {"i8",  "SINT8",          "-128", "127", "-129", "128", bytesOf<int8_t>(INT8_MIN), bytesOf<int8_t>(INT8_MAX)},
    {"i16", "SINT16",         "-32768", "32767", "-32769", "32768", bytesOf<int16_t>(INT16_MIN), bytesOf<int16_t>(INT16_MAX)},
    {"i32", "SINT32",         "-2147483648", "2147483647", "-2147483649", "2147483648", bytesOf<int32_t>(INT32_MIN), bytesOf<int32_t>(INT32_MAX)},
    {"i64", "SINT64",         "-9223372036854775808", "9223372036854775807", "", "9223372036854775808", bytesOf<int64_t>(INT64_MIN), bytesOf<int64_t>(INT64_MAX)},
    {"u8",  "UINT8 / BYTE",   "0", "255", "-1", "256", bytesOf<uint8_t>(0), bytesOf<uint8_t>(UINT8_MAX)},
    {"by",  "UINT8 / BYTE",   "0", "255", "-1", "256", bytesOf<uint8_t>(0), bytesOf<uint8_t>(UINT8_MAX)},
    {"u16", "UINT16 / WORD",  "0", "65535", "-1", "65536", bytesOf<uint16_t>(0), bytesOf<uint16_t>(UINT16_MAX)},
    {"w",   "UINT16 / WORD",  "0", "65535", "-1", "65536", bytesOf<uint16_t>(0), bytesOf<uint16_t>(UINT16_MAX)},
    {"u32", "UINT32 / DWORD", "0", "4294967295", "-1", "4294967296", bytesOf<uint32_t>(0), bytesOf<uint32_t>(UINT32_MAX)},
    {"dw",  "UINT32 / DWORD", "0", "4294967295", "-1", "4294967296", bytesOf<uint32_t>(0), bytesOf<uint32_t>(UINT32_MAX)},
    {"u64", "UINT64 / LWORD", "0", "18446744073709551615", "-1", "", bytesOf<uint64_t>(0), bytesOf<uint64_t>(UINT64_MAX)},
    {"lw",  "UINT64 / LWORD", "0", "18446744073709551615", "-9223372036854775808", "", bytesOf<uint64_t>(0), bytesOf<uint64_t>(UINT64_MAX)},
    {"k54", "UINT64 / LWORD", "0", "18446744073709551615", "-1", "", bytesOf<uint64_t>(0), bytesOf<uint64_t>(UINT64_MAX)},
  };
  // clang-format on
  const std::vector<Node> nodes = all();
  // Decodes one member with the given number text against the full node list and returns the
  // level-4 lines.
  auto send = [&](const Limits& l, const std::string& number) {
    return tracedLines(
        4, [&] { payloadToVariables("{\"" + std::string(l.name) + "\":" + number + "}", nodes); });
  };
  for (const auto& l : limits) {
    SCOPED_TRACE(l.name);
    // The low end is sent first and the high end second, so after the refused values the variable
    // must still hold its high end.
    EXPECT_TRUE(send(l, l.low).empty());
    EXPECT_EQ(raw(l.name), l.lowBytes);
    EXPECT_TRUE(send(l, l.high).empty());
    EXPECT_EQ(raw(l.name), l.highBytes);
    // One past either end (where a 64-bit integer has one) writes nothing.
    for (const std::string& past : {l.belowLow, l.aboveHigh}) {
      if (past.empty()) continue;
      SCOPED_TRACE(past);
      EXPECT_EQ(send(l, past), std::vector<std::string>{"JSONvalueintoIECnode(): value out of range: " +
                                                        std::string(l.type) + " expected."});
      // The refused value left the last accepted write, the high end, in place.
      EXPECT_EQ(raw(l.name), l.highBytes);
    }
  }
  // BOOL stays true/false only; the time and date kinds keep their 32-bit rule.
  EXPECT_EQ(send({"xOn", "", "", "", "", "", {}, {}}, "0"),
            std::vector<std::string>{"JSONvalueintoIECnode(): type mismatch: bool expected."});
  EXPECT_EQ(send({"t", "", "", "", "", "", {}, {}}, "4294967296"),
            std::vector<std::string>{"JSONvalueintoIECnode(): value out of range: time and /or date expected."});
  EXPECT_EQ(send({"t", "", "", "", "", "", {}, {}}, "1.0"),
            std::vector<std::string>{"JSONvalueintoIECnode(): type mismatch: time and /or date expected."});
}

// Unmatched or mis-shaped members are traced at level 2 and skipped, and the payload's later
// xOn:true is applied in every case. In the aTemp case the object and the nested array at
// positions 0 and 1 are traced and skipped and 3 lands in aTemp[2]. Control bytes in a received
// name are shown as \x escapes with two lowercase hex digits, so a newline in it cannot start a
// new trace line.
TEST_F(CodecTest, ObjectWalkTracesWhatDoesNotMatchAndGoesOn) {
  const std::vector<Node> nodes = all();
  // clang-format off
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
    {R"({"zzz":1,"xOn":true})",    {"no match found for zzz, skipping this JSON object member."}},
    {R"({"zzz":{"a":1},"xOn":true})", {"no match found for zzz, skipping this JSON object member."}},
    {R"({"zzz":[1],"xOn":true})",  {"no match found for zzz, skipping this JSON object member."}},
    {R"({"i8":{"a":1},"xOn":true})", {"DOMtoGVP(): malformed JSON object contains object element where IEC tree does NOT."}},
    {R"({"empty":{"a":1},"xOn":true})", {"DOMtoGVP(): malformed JSON object contains object element where IEC tree does NOT."}},
    {R"({"i8":[1],"xOn":true})",   {"DOMtoGVP(): malformed JSON object contains array element where IEC tree does NOT."}},
    {R"({"aEmpty":[1],"xOn":true})", {"DOMtoGVP(): malformed JSON object contains array element where IEC tree does NOT."}},
    {R"({"Motor":{"nope":1},"xOn":true})", {"no match found for nope, skipping this JSON object member."}},
    {R"({"aTemp":[{"a":1},[1],3],"xOn":true})",
        {"DOMtoGVP(): malformed JSON array contains object-type element where IEC tree does NOT.",
         "DOMtoGVP(): malformed JSON array contains array-type element where IEC tree does NOT."}},
    // Bound members that go with no array are skipped without a word.
    {R"({"LowerBound_x":"a","UpperBound_y":null,"zLowerBound_":1,"xOn":true})", {}},
    {R"({"aTemp[9]":1,"xOn":true})", {"no match found for aTemp[9], skipping this JSON object member."}},
    // A received name cannot break the trace line or forge another one.
    {R"({"a\nZAL_MQTT  x| forged\u0000\u007f":1,"xOn":true})",
        {"no match found for a\\x0aZAL_MQTT  x| forged\\x00\\x7f, skipping this JSON object member."}},
  };
  // clang-format on
  for (const auto& [payload, expected] : cases) {
    SCOPED_TRACE(payload);
    // xOn is reset to false before each payload, so its value after the call shows the rest of the
    // payload was applied.
    kalpinproc::setRaw("APPL.C.xOn", {0});
    // The inner EXPECT_TRUE checks the return value while the capture runs; the outer check
    // compares the traced lines.
    EXPECT_EQ(tracedLines(2, [&] { EXPECT_TRUE(payloadToVariables(payload, nodes)); }), expected);
    EXPECT_EQ(raw("xOn"), Bytes{1}) << "the rest of the payload is applied";
  }
  // Of aTemp, only element 2 changed over all cases: the object and the array before the 3 were
  // skipped, not written as values.
  EXPECT_EQ(int16s("aTemp", {"[0]", "[1]", "[2]"}), (std::vector<int16_t>{100, 101, 3}));
  // With no node list at all, every member is reported.
  EXPECT_EQ(tracedLines(2, [&] { payloadToVariables(R"({"a":1,"b":{}})", {}); }),
            std::vector<std::string>(
                2, "DOMtoGVP(): malformed JSON object contains element where IEC tree does NOT."));
  // At level 1 the no-match text is not traced.
  EXPECT_TRUE(tracedLines(1, [&] { payloadToVariables(R"({"zzz":1})", nodes); }).empty());
}

// Only aTemp, elements 0 to 2 holding 100 to 102, is decoded into. Without bounds the elements
// fill from index 0; with LowerBound_ and UpperBound_ members, before or after the array, filling
// starts at the lower bound and stops at the upper one, within the array's own range, so bounds -5
// and 5 still fill from 0. Elements beyond the range are surplus and traced; a bound that is not a
// whole number in the index range refuses the whole array.
TEST_F(CodecTest, ArraysFillByPositionOrByTheirBounds) {
  // clang-format off
  const std::string surplus = "DOMtoGVP(): malformed JSON array contains element where GVP tree does NOT.";
  // Builds the level-2 text expected when a bound member of the named array is refused.
  auto refused = [](const char* name) {
    return "DOMtoGVP(): malformed JSON object contains a bound member for " + std::string(name) +
           " that is not a whole number in the index range, skipping this JSON object member.";
  };
  // Each case: the payload, the expected aTemp[0] to aTemp[2], and the traced lines.
  const std::vector<std::tuple<const char*, std::vector<int16_t>, std::vector<std::string>>> cases = {
    // payload                                                        aTemp[0..2]       lines
    {R"({"aTemp":[7,8]})",                                            {7, 8, 102},      {}},
    {R"({"aTemp":[]})",                                               {100, 101, 102},  {}},
    {R"({"aTemp":[1,2,3,4]})",                                        {1, 2, 3},        {surplus}},
    // Surplus elements: one line per array, with their count.
    {R"({"aTemp":[1,2,3,4,5]})",                                      {1, 2, 3},        {"DOMtoGVP(): malformed JSON array contains 2 elements where GVP tree does NOT."}},
    {R"({"aTemp":[7,8],"LowerBound_aTemp":1,"UpperBound_aTemp":2})",  {100, 7, 8},      {}},
    {R"({"LowerBound_aTemp":1,"UpperBound_aTemp":2,"aTemp":[7,8]})",  {100, 7, 8},      {}},
    {R"({"aTemp":[7,8,9],"LowerBound_aTemp":0,"UpperBound_aTemp":1})", {7, 8, 102},     {}},  // stops at the bound
    {R"({"aTemp":[7,8],"LowerBound_aTemp":-5,"UpperBound_aTemp":5})", {7, 8, 102},      {}},
    // Decided here: one bound alone limits that side only; equal bounds address one element.
    {R"({"aTemp":[7,8],"LowerBound_aTemp":1})",                       {100, 7, 8},      {}},
    {R"({"aTemp":[7,8],"LowerBound_aTemp":2})",                       {100, 101, 7},    {surplus}},
    {R"({"aTemp":[7,8],"UpperBound_aTemp":0})",                       {7, 101, 102},    {}},
    {R"({"aTemp":[7],"LowerBound_aTemp":2,"UpperBound_aTemp":2})",    {100, 101, 7},    {}},
    // Bounds are whole numbers however written (Python's json writes 1.0); any other bound
    // refuses the array, and nothing of it is written.
    {R"({"aTemp":[9],"LowerBound_aTemp":1.0,"UpperBound_aTemp":1.0})", {100, 9, 102},   {}},
    {R"({"aTemp":[9],"LowerBound_aTemp":2e0})",                       {100, 101, 9},    {}},
    {R"({"aTemp":[7,8],"LowerBound_aTemp":1.0,"UpperBound_aTemp":"2"})", {100, 101, 102}, {refused("aTemp")}},
    {R"({"aTemp":[7,8],"LowerBound_aTemp":"1"})",                     {100, 101, 102},  {refused("aTemp")}},
    {R"({"aTemp":[7,8],"LowerBound_aTemp":0.5})",                     {100, 101, 102},  {refused("aTemp")}},
    {R"({"aTemp":[7,8],"UpperBound_aTemp":4294967296})",              {100, 101, 102},  {refused("aTemp")}},
    {R"({"aTemp":[7,8],"UpperBound_aTemp":1e10})",                    {100, 101, 102},  {refused("aTemp")}},
    {R"({"aTemp":[7,8],"LowerBound_aTemp":null})",                    {100, 101, 102},  {refused("aTemp")}},
    // The first bound member of a name counts.
    {R"({"aTemp":[7],"LowerBound_aTemp":1,"LowerBound_aTemp":"x"})",  {100, 7, 102},    {}},
    {R"({"aTemp[2]":9})",                                             {100, 101, 9},    {}},
  };
  // clang-format on
  for (const auto& [payload, expected, traced] : cases) {
    SCOPED_TRACE(payload);
    // Reloaded per case, so every expectation starts from 100, 101, 102.
    kalpinproc::loadTree(kTree);
    // Only aTemp is in the node list; "aTemp[2]" still reaches the element through it.
    const auto lines = tracedLines(2, [&] { payloadToVariables(payload, {var("aTemp")}); });
    EXPECT_EQ(int16s("aTemp", {"[0]", "[1]", "[2]"}), expected);
    EXPECT_EQ(lines, traced);
  }
  // Bounds belong to their own array: the next array without bound members fills from its first
  // element. Indices are the elements' own, whatever the array's lower bound.
  kalpinproc::loadTree(kTree);
  // aTemp's bounds 2 and 2 place 7 in aTemp[2]; aOne gets no bound members, so it fills from its
  // own first index, 1, and 5 goes to aOne[1].
  payloadToVariables(R"({"aTemp":[7],"LowerBound_aTemp":2,"UpperBound_aTemp":2,"aOne":[5]})",
                     {var("aTemp"), var("aOne")});
  EXPECT_EQ(int16s("aTemp", {"[0]", "[1]", "[2]"}), (std::vector<int16_t>{100, 101, 7}));
  EXPECT_EQ(int16s("aOne", {"[1]", "[2]", "[3]"}), (std::vector<int16_t>{5, 2, 3}));
  // The bounds 2 and 3 are aOne's own indices, so 8 and 9 go to aOne[2] and aOne[3], and the
  // member "aOne[1]" writes 4 to its first element.
  payloadToVariables(R"({"aOne":[8,9],"LowerBound_aOne":2,"UpperBound_aOne":3,"aOne[1]":4})", {var("aOne")});
  EXPECT_EQ(int16s("aOne", {"[1]", "[2]", "[3]"}), (std::vector<int16_t>{4, 8, 9}));
}

// A top-level JSON array fills the nodes in list order: true into xOn, -2 into i8, the objects
// into recs' elements and the nested arrays into aa's elements. aa[1] starts at index 5, so its
// single value 9 goes to aa[1][5] and aa[1][6] keeps 4. The fifth value, "extra", has no node and
// is traced once as surplus.
TEST_F(CodecTest, TopLevelArrayAndNestedValuesFillInOrder) {
  const std::vector<Node> nodes = {var("xOn"), var("i8"), var("recs"), var("aa")};
  const auto lines = tracedLines(2, [&] {
    // The return value is checked inside the lambda, while the capture is active.
    EXPECT_TRUE(payloadToVariables(R"([true,-2,[{"v":7},{"v":8}],[[5,6],[9]],"extra"])", nodes));
  });
  EXPECT_EQ(raw("xOn"), Bytes{1});
  EXPECT_EQ(raw("i8"), bytesOf<int8_t>(-2));
  EXPECT_EQ(raw("recs[0].v"), Bytes{7});
  EXPECT_EQ(raw("recs[1].v"), Bytes{8});
  EXPECT_EQ(int16s("aa", {"[0][0]", "[0][1]", "[1][5]", "[1][6]"}), (std::vector<int16_t>{5, 6, 9, 4}));
  EXPECT_EQ(lines, std::vector<std::string>{
                       "DOMtoGVP(): malformed JSON array contains element where GVP tree does NOT."});
}

TEST_F(CodecTest, WhatTheEncoderWritesReadsBackUnchanged) {
  // Arrays of arrays included: the inner arrays' bound members inside the outer JSON array are
  // not taken for element values.
  const std::vector<Node> nodes = all();
  // The initial tree is encoded first; the changed payload must differ from it, or a decode that
  // wrote nothing would still pass.
  const std::string original = encode(nodes);
  // The edits reach both inner arrays of aa at their own indices, a struct element of recs, the
  // largest single, the LREAL whose shortest form the scalar test pins down, and a string full of
  // escapes.
  kalpinproc::setRaw("APPL.C.aa[1][5]", bytesOf<int16_t>(-1));
  kalpinproc::setRaw("APPL.C.aa[0][1]", bytesOf<int16_t>(-1));
  kalpinproc::setRaw("APPL.C.recs[1].v", {9});
  kalpinproc::setRaw("APPL.C.rSpeed", bytesOf<float>(FLT_MAX));
  kalpinproc::setRaw("APPL.C.lr", bytesOf<double>(-2.0203875408674627e175));
  kalpinproc::setRaw("APPL.C.s", textBytes("q\"\\\b\f\n\r\t\x01\x1f\x7f\xc3\xa4/"));
  const std::string changed = encode(nodes);
  ASSERT_NE(changed, original);
  // The tree is reloaded and new nodes are made, so decoding starts from kTree's values and no
  // snapshot state carries over.
  kalpinproc::loadTree(kTree);
  const std::vector<Node> fresh = all();
  const auto lines = tracedLines(4, [&] { EXPECT_TRUE(payloadToVariables(changed, fresh)); });
  // Encoding after the decode must give the changed payload back byte for byte.
  EXPECT_EQ(encode(fresh), changed);
  // Only the values without a JSON form are refused, each with its own text.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "Type no. 14 is not implemented, yet.", "Type no. 17 is not implemented, yet.",
                "DOMtoGVP(): malformed JSON object contains object element where IEC tree does NOT."}));
}

TEST_F(CodecTest, StringElementsThatLookLikeBoundMarkersAreValues) {
  // Only the two members that follow an inner array are its bound markers.
  kalpinproc::setRaw("APPL.C.aStr[0]", textBytes("LowerBound_[1]"));
  // A single zero byte stores an empty STRING, which the payload shows as "".
  kalpinproc::setRaw("APPL.C.aStr[1]", Bytes{0});  // "" between them
  kalpinproc::setRaw("APPL.C.aStr[2]", textBytes("UpperBound_[9]"));
  kalpinproc::setRaw("APPL.C.aStr[3]", textBytes("x"));
  // The encoding must place aa's markers after its inner arrays while aStr's marker-like strings
  // stay plain elements.
  const std::string payload = encode({var("aStr"), var("aa")});
  ASSERT_EQ(
      payload,
      R"({"aStr":["LowerBound_[1]","","UpperBound_[9]","x"],"LowerBound_aStr":0,"UpperBound_aStr":3,)"
      R"("aa":[[1,2],"LowerBound_[0]",0,"UpperBound_[0]",1,[3,4],"LowerBound_[1]",5,"UpperBound_[1]",6],)"
      R"("LowerBound_aa":0,"UpperBound_aa":1})");
  kalpinproc::loadTree(kTree);
  const std::vector<Node> fresh = {var("aStr"), var("aa")};
  // Decoding into a fresh tree traces nothing, so no string element was taken for a marker and no
  // marker for a value.
  EXPECT_TRUE(tracedLines(4, [&] { EXPECT_TRUE(payloadToVariables(payload, fresh)); }).empty());
  // The re-encode matching shows each string landed in its own element.
  EXPECT_EQ(encode(fresh), payload);
}

// For 5000 random bit patterns, a finite LREAL and a finite REAL must decode from their own
// encoding to the same bits. The single takes the first four bytes of the same 64-bit pattern, and
// the seed is fixed, so each run tests the same values.
TEST_F(CodecTest, EveryRealAndLrealReadsBackBitForBit) {
  const std::vector<Node> nodes = {var("rSpeed"), var("lr")};
  std::mt19937_64 random(20261210);
  for (int i = 0; i < 5000; ++i) {
    const uint64_t bits = random();
    double lreal;
    float real;
    std::memcpy(&lreal, &bits, sizeof lreal);
    std::memcpy(&real, &bits, sizeof real);
    // Patterns that give NaN or an infinity are skipped, since those encode as null, which writes
    // nothing back.
    if (!std::isfinite(lreal) || !std::isfinite(real)) continue;
    kalpinproc::setRaw("APPL.C.rSpeed", bytesOf(real));
    kalpinproc::setRaw("APPL.C.lr", bytesOf(lreal));
    const std::string payload = encode(nodes);
    // Both variables are set to 1.0 before decoding, so a decode that wrote nothing fails the
    // comparisons.
    kalpinproc::setRaw("APPL.C.rSpeed", bytesOf(1.0f));
    kalpinproc::setRaw("APPL.C.lr", bytesOf(1.0));
    // ASSERT stops at the first failing pattern and prints its payload.
    ASSERT_TRUE(payloadToVariables(payload, nodes)) << payload;
    ASSERT_EQ(raw("rSpeed"), bytesOf(real)) << payload;
    ASSERT_EQ(raw("lr"), bytesOf(lreal)) << payload;
  }
}

// A JSON number's text as its significant digits and the power of ten of the last one, with
// no leading or trailing zeros: "12340000000.0" and "1.234e10" both give {"1234", 7}; zero
// gives {"", 0}.
std::pair<std::string, int> decimalOf(const std::string& number) {
  // The exponent part, if any, starts at the first e or E; a JSON number has at most one.
  const size_t e = number.find_first_of("eE");
  // The mantissa is the text between an optional minus sign and the exponent; without an exponent
  // e is npos and substr takes the rest. The sign is dropped, so callers compare it on their own.
  const std::string mantissa = number.substr(number[0] == '-' ? 1 : 0, e - (number[0] == '-' ? 1 : 0));
  // std::stoi accepts a leading sign, as in "1e-7" or "1e+21".
  int exponent = e == std::string::npos ? 0 : std::stoi(number.substr(e + 1));
  const size_t point = mantissa.find('.');
  std::string digits = mantissa;
  // Removing the point shifts the scale: each digit after it lowers the exponent by one, so
  // "12340000000.0" gives the digits "123400000000" at exponent -1.
  if (point != std::string::npos) {
    digits.erase(point, 1);
    exponent -= static_cast<int>(mantissa.size() - point - 1);
  }
  // Leading zeros are dropped; when every digit is zero, find_first_not_of gives npos and min caps
  // the count at the length, which empties the string.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  // Each trailing zero removed raises the exponent by one: "123400000000" at -1 becomes "1234" at
  // 7, the same as "1.234e10" gives.
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  // Zero has no digits, so its exponent is set to 0 whatever was written, making "0.0" and "0e39"
  // equal.
  return {digits, digits.empty() ? 0 : exponent};
}

TEST_F(CodecTest, DoublesAreWrittenInTheirShortestClosestForm) {
  // Against the standard library's shortest form, over values of every kind: any bit pattern,
  // short decimals, binary fractions, singles widened, integers, and the edges of the ranges
  // the encoder treats apart (tiny, huge, subnormal, powers of two and ten).
  const std::vector<Node> nodes = {var("lr")};
  // A fixed seed, so each run checks the same values.
  std::mt19937_64 random(20261211);
  std::vector<double> values = {5e-324,
                                2.2250738585072014e-308,
                                1.7976931348623157e308,
                                1e-7,
                                1e-8,
                                1e20,
                                1e21,
                                1e22,
                                1e23,
                                9007199254740993.0,
                                0.1,
                                0.3,
                                2.0,
                                1024.0,
                                0.5,
                                123456.789};
  // Each round adds five values: the raw pattern as a double, its first four bytes as a single
  // widened to double, a thousandth-step number from -1000000 to 999999.999, an integer below 10^8
  // divided by 2^0 to 2^39, and a random pattern shifted right by 0 to 63 bits and read as a
  // signed 64-bit integer, so large and negative integers occur.
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = random();
    double bitsValue;
    std::memcpy(&bitsValue, &bits, sizeof bitsValue);
    float single;
    std::memcpy(&single, &bits, sizeof single);
    values.push_back(bitsValue);
    values.push_back(static_cast<double>(single));
    values.push_back(static_cast<double>(static_cast<int64_t>(random() % 2000000000) - 1000000000) / 1000.0);
    values.push_back(static_cast<double>(random() % 100000000) /
                     static_cast<double>(uint64_t{1} << (random() % 40)));
    values.push_back(static_cast<double>(static_cast<int64_t>(random() >> (random() % 64))));
  }
  for (const double value : values) {
    // Non-finite values are skipped because they are written as null.
    if (!std::isfinite(value)) continue;
    kalpinproc::setRaw("APPL.C.lr", bytesOf(value));
    const std::string payload = encode(nodes);
    // The payload is {"lr":<number>}: six characters come before the number and one brace after
    // it, so substr(6, size - 7) is the number's text.
    const std::string number = payload.substr(6, payload.size() - 7);  // {"lr":<number>}
    char expected[64];
    // std::to_chars with a format and no precision gives the shortest text that reads back to the
    // same double; decimalOf reduces both texts to digits and scale, so only those are compared,
    // not the layout.
    const auto end =
        std::to_chars(expected, expected + sizeof expected, value, std::chars_format::scientific).ptr;
    ASSERT_EQ(decimalOf(number), decimalOf(std::string(expected, end))) << number;
    // decimalOf drops the sign, so it is checked against std::signbit, which also tells -0.0 from
    // 0.0.
    ASSERT_EQ(number[0] == '-', std::signbit(value)) << number;
  }
}

// Encodes the demo plant's variables, loads a copy of its tree with every value changed, decodes
// the first payload into the copy and expects the same payload back with no level-4 trace.
TEST_F(CodecTest, DemoPlantVariablesRoundTrip) {
  // The path is taken relative to ZAL_SOURCE_DIR, the build's source directory.
  std::ifstream file(std::string(ZAL_SOURCE_DIR) + "/examples/demo-plant.json");
  ASSERT_TRUE(file) << "demo plant tree file";
  const std::string tree((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  kalpinproc::loadTree(tree);
  const std::vector<Node> plant = {std::make_shared<GVPvariable>("APPL.", "DemoPlant", false)};
  const std::string original = encode(plant);

  // The same tree with every value replaced, so that the payload has something to restore.
  rapidjson::Document document;
  document.Parse(tree.c_str());
  ASSERT_FALSE(document.HasParseError());
  // Walks the parsed tree recursively: in each object the "simulate" member is removed first; in
  // "value" and "values" members each string becomes "changed", each bool is negated and each
  // number becomes 7; every other member is walked in turn, and arrays are walked element by
  // element.
  std::function<void(rapidjson::Value&)> blank = [&](rapidjson::Value& node) {
    if (node.IsObject()) {
      // Removal happens before the member loop starts, since removing members while iterating
      // would move them under the iterator.
      node.RemoveMember("simulate");
      for (auto member = node.MemberBegin(); member != node.MemberEnd(); ++member) {
        const std::string name = member->name.GetString();
        rapidjson::Value& value = member->value;
        if (name == "value" || name == "values") {
          auto replace = [&](rapidjson::Value& v) {
            if (v.IsString()) {
              v.SetString("changed");
            } else if (v.IsBool()) {
              v.SetBool(!v.GetBool());
            } else if (v.IsNumber()) {
              // A number becomes the integer 7 whether it was an integer or not.
              v.SetInt(7);
            }
          };
          if (value.IsArray()) {
            for (auto& element : value.GetArray()) replace(element);
          } else {
            replace(value);
          }
        } else {
          blank(value);
        }
      }
    } else if (node.IsArray()) {
      for (auto& element : node.GetArray()) blank(element);
    }
  };
  blank(document);
  rapidjson::StringBuffer blankTree;
  rapidjson::Writer<rapidjson::StringBuffer> writer(blankTree);
  document.Accept(writer);
  kalpinproc::loadTree(blankTree.GetString());
  const std::vector<Node> fresh = {std::make_shared<GVPvariable>("APPL.", "DemoPlant", false)};
  // The blanked tree must encode differently, or restoring it from the payload would show nothing.
  ASSERT_NE(encode(fresh), original);

  // The return value is checked inside the lambda, while the capture runs.
  const auto lines = tracedLines(4, [&] { EXPECT_TRUE(payloadToVariables(original, fresh)); });
  EXPECT_TRUE(lines.empty()) << lines.front();
  // Every value the payload carries is back, so the re-encode equals the original byte for byte.
  EXPECT_EQ(encode(fresh), original);
}

TEST_F(CodecTest, UnparsablePayloadsWriteNothing) {
  const std::vector<Node> nodes = {var("xOn"), var("aTemp")};
  // A million open brackets, unclosed and closed, must both be refused.
  const std::string deepOpen(1000000, '[');
  const std::string deepClosed = deepOpen + std::string(1000000, ']');
  std::string deepObject;
  // kPayloadMaxDepth nested objects sit exactly at the limit; wrapped in one array the same text
  // is one level too deep.
  for (unsigned i = 0; i < kPayloadMaxDepth; ++i) deepObject += "{\"a\":";
  deepObject += "1" + std::string(kPayloadMaxDepth, '}');
  // clang-format off
  const std::vector<std::string> payloads = {
    "", " ", "{", "xOn", "{\"xOn\":true,}", "[true,]", "{\"xOn\":true} x", "{\"xOn\":true}{}",
    "// note\n{\"xOn\":true}", "{'xOn':true}", "{\"xOn\":tru}", "{\"xOn\":NaN}", "{\"xOn\":Infinity}",
    "{\"xOn\":01}", "{\"xOn\":\"\\x\"}", "{\"xOn\":\"a\nb\"}", "{\"xOn\":\"\\ud80\"}",
    deepOpen, deepClosed, "[" + deepObject + "]",
  };
  // clang-format on
  for (const auto& payload : payloads) {
    // Only the first 40 characters are shown, since some payloads are a million bytes long.
    SCOPED_TRACE(payload.substr(0, 40));
    bool parsed = true;
    const auto lines = tracedLines(2, [&] { parsed = payloadToVariables(payload, nodes); });
    EXPECT_FALSE(parsed);
    // xOn is 0 in kTree, and no refused payload may write its true.
    EXPECT_EQ(raw("xOn"), Bytes{0});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("payloadToVariables(): payload is not valid JSON (", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("), nothing written."), std::string::npos) << lines[0];
  }
  // The deepest nesting allowed still parses; scalar documents parse and do nothing.
  EXPECT_TRUE(payloadToVariables(deepObject, nodes));
  // Scalar documents are valid JSON: the call returns true, writes nothing and traces nothing even
  // at level 4, so xOn stays 0.
  for (const std::string& payload : {std::string("5"), std::string("\"xOn\""), std::string("null")}) {
    EXPECT_TRUE(tracedLines(4, [&] { EXPECT_TRUE(payloadToVariables(payload, nodes)); }).empty());
  }
  EXPECT_EQ(raw("xOn"), Bytes{0});
}

TEST_F(CodecTest, ReceivedTextLongerThanAStringHoldsIsRefusedWhole) {
  // A STRING holds 255 bytes and its NUL: a longer text is neither cut nor written, and the
  // other members are. Under Latin-1 the converted bytes count.
  struct Case {
    StringEncoding encoding;
    std::string text;  // as received (UTF-8)
    // nullopt means the text is refused and "before" stays in the STRING.
    std::optional<Bytes> stored;
  };
  std::string twoByte;
  for (int i = 0; i < 200; ++i) twoByte += "\xc3\xa4";  // 400 bytes of UTF-8, 200 of Latin-1
  // The limit is on the bytes that would be stored: 255 ASCII bytes fit and 256 do not; the 400
  // UTF-8 bytes do not fit under kUtf8, but the same text under kLatin1 converts to 200 bytes and
  // fits.
  const std::vector<Case> cases = {
      {StringEncoding::kUtf8, std::string(255, 'x'), textBytes(std::string(255, 'x'))},
      {StringEncoding::kUtf8, std::string(256, 'x'), std::nullopt},
      {StringEncoding::kUtf8, std::string(300, 'x'), std::nullopt},
      {StringEncoding::kUtf8, twoByte, std::nullopt},
      {StringEncoding::kLatin1, twoByte, textBytes(std::string(200, '\xe4'))},
      {StringEncoding::kLatin1, std::string(256, 'x'), std::nullopt},
  };
  const std::vector<Node> nodes = {var("s"), var("i8")};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.text.size()) + " bytes");
    // The encoding is set per case and set back to kUtf8 after the loop, since it is global.
    setStringEncoding(c.encoding);
    // Both variables are reset per case, so each shows the refused text kept out while i8, which
    // follows it in the payload, is still written.
    kalpinproc::setRaw("APPL.C.s", textBytes("before"));
    kalpinproc::setRaw("APPL.C.i8", bytesOf<int8_t>(1));
    const auto lines =
        tracedLines(4, [&] { EXPECT_TRUE(payloadToVariables("{\"s\":\"" + c.text + "\",\"i8\":16}", nodes)); });
    EXPECT_EQ(raw("s"), c.stored ? *c.stored : textBytes("before"));
    EXPECT_EQ(raw("i8"), bytesOf<int8_t>(16));
    if (c.stored) {
      EXPECT_TRUE(lines.empty());
    } else {
      // The refusal text contains the byte count, so only its fixed parts are matched.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("JSONvalueintoIECnode(): text for s is "), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(" bytes long, more than a STRING holds (255), nothing written."), std::string::npos);
    }
  }
  setStringEncoding(StringEncoding::kUtf8);
}

TEST_F(CodecTest, EveryMemberIsJudgedOnItsOwn) {
  // One member that cannot be written, or that is refused, never drops the others: the walk goes
  // on with the next member, and a write that fails is traced naming the member and the reason.
  const std::string longText(70000, 'x');
  // From here on in this test, writes to u16 fail with this code; the expected trace names the
  // full path and the failing write call, without the code.
  kalpinproc::setFault("APPL.C.u16", "write", 0x81000002);
  // clang-format off
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
    {R"({"i8":16,"s":")" + longText + R"(","i16":16,"i32":16})",
        {"JSONvalueintoIECnode(): text for s is 70000 bytes long, more than a STRING holds (255), nothing written."}},
    {R"({"i8":16,"u16":5,"i16":16,"i32":16})",
        {"DOMtoGVP(): APPL.C.u16 not written, skipping this JSON member: KalpApiVarWrite() of basic variable u16 failed."}},
    {R"({"i8":16,"Motor":{"aTemp":[1,"x"],"sName":"a\u0000"},"lr":1e400,"s":"a\ud800","i16":16,"i32":16})",
        {"JSONvalueintoIECnode(): type mismatch: SINT16 expected.",
         "JSONvalueintoIECnode(): text for sName holds a NUL character, nothing written.",
         "JSONvalueintoIECnode(): value out of range: LREAL expected."}},
    {R"([16,[1],{"a":1},16])",
        {"DOMtoGVP(): malformed JSON array contains array-type element where IEC tree does NOT.",
         "DOMtoGVP(): malformed JSON array contains object-type element where IEC tree does NOT."}},
  };
  // clang-format on
  for (const auto& [payload, expected] : cases) {
    SCOPED_TRACE(payload.substr(0, 60));
    // i8, i16 and i32 are set to 1 before each payload, so the checks after it see this payload's
    // writes of 16.
    kalpinproc::setRaw("APPL.C.i8", bytesOf<int8_t>(1));
    kalpinproc::setRaw("APPL.C.i16", bytesOf<int16_t>(1));
    kalpinproc::setRaw("APPL.C.i32", bytesOf<int32_t>(1));
    // For the top-level array the values go to nodes by position: 16 to i8, [1] against i32 and
    // the object against i64 are traced and skipped, and the last 16 reaches i16. That is why i32
    // is checked only for object payloads.
    const std::vector<Node> nodes =
        payload[0] == '[' ? std::vector<Node>{var("i8"), var("i32"), var("i64"), var("i16")} : all();
    EXPECT_EQ(tracedLines(4, [&] { EXPECT_TRUE(payloadToVariables(payload, nodes)); }), expected);
    EXPECT_EQ(raw("i8"), bytesOf<int8_t>(16));
    EXPECT_EQ(raw("i16"), bytesOf<int16_t>(16));
    if (payload[0] == '{') {
      EXPECT_EQ(raw("i32"), bytesOf<int32_t>(16));
    }
  }
  // s holds the third payload's text, its lone surrogate turned into U+FFFD, and Motor.aTemp[0]
  // got 1 although the next element "x" was refused.
  EXPECT_EQ(raw("s"), textBytes("a\xEF\xBF\xBD"));
  EXPECT_EQ(int16s("Motor.aTemp", {"[0]"}), std::vector<int16_t>{1});
  // Index conversions fail only for bounds given to nodes that are not array elements, by the
  // caller: those still reach it.
  rapidjson::Document document;
  document.Parse("[1]");
  // The parsed array is walked against st's two fields with explicit bounds, and the exception
  // must reach the test.
  EXPECT_THROW(DOMtoGVP(document, var("st")->getChildren(), 5, 0), std::invalid_argument);
}

// Inside an array of arrays, the string "LowerBound_[i]" or "UpperBound_[i]" and the number after
// it set the bounds of inner array i, in either order and also written as 1.0. Bounds outside an
// inner array's indices make its values surplus; a marker that is not a whole number in range is
// refused and that element skipped, as are crossed bounds. Inner arrays without markers fill from
// their own lower bound.
TEST_F(CodecTest, InnerArraysTakeTheirOwnBoundMarkers) {
  // The refusal text for a marker of aa's first inner array; the inner array after it is still
  // written.
  const std::string refusedMarker =
      "DOMtoGVP(): malformed JSON array contains a bound marker for [0] that is not a whole number in the index "
      "range, skipping this element.";
  // clang-format off
  const std::vector<std::tuple<const char*, std::vector<int16_t>, std::vector<std::string>>> cases = {
    // payload                                                               aa[0][0..1], aa[1][5..6]
    {R"({"aa":[[9],"LowerBound_[0]",1,"UpperBound_[0]",1]})",                {1, 9, 3, 4},  {}},
    {R"({"aa":[[9],"UpperBound_[0]",1.0,"LowerBound_[0]",1.0,[8]]})",         {1, 9, 8, 4},  {}},
    {R"({"aa":[[9],"LowerBound_[0]",6,"UpperBound_[0]",6,[8],"LowerBound_[1]",6]})", {1, 2, 3, 8},
        {"DOMtoGVP(): malformed JSON array contains element where GVP tree does NOT."}},
    {R"({"aa":[[9],"LowerBound_[0]",0.5,[8]]})",                             {1, 2, 8, 4},  {refusedMarker}},
    {R"({"aa":[[9],"LowerBound_[0]",1e10]})",                                {1, 2, 3, 4},  {refusedMarker}},
    {R"({"aa":[[9,8],"LowerBound_[0]",1,"UpperBound_[0]",0]})",              {1, 2, 3, 4},
        {"DOMtoGVP(): malformed JSON array contains crossed bound markers for [0], skipping this element."}},
    // Surplus inner arrays take their markers with them: one surplus element.
    {R"({"aa":[[9],[8],[7],"LowerBound_[2]",0,"UpperBound_[2]",0]})",       {9, 2, 8, 4},
        {"DOMtoGVP(): malformed JSON array contains element where GVP tree does NOT."}},
  };
  // clang-format on
  for (const auto& [payload, expected, traced] : cases) {
    SCOPED_TRACE(payload);
    // Reloaded per case, so aa starts from 1, 2, 3, 4 every time.
    kalpinproc::loadTree(kTree);
    const std::vector<Node> nodes = {var("aa")};
    EXPECT_EQ(tracedLines(2, [&] { EXPECT_TRUE(payloadToVariables(payload, nodes)); }), traced);
    // Values are aa[0][0], aa[0][1], aa[1][5], aa[1][6]. In the third case aa[0]'s bounds 6 and 6
    // lie outside its indices 0 and 1, so 9 is surplus and traced, while aa[1]'s lower bound 6
    // puts 8 in aa[1][6].
    EXPECT_EQ(int16s("aa", {"[0][0]", "[0][1]", "[1][5]", "[1][6]"}), expected);
  }
  // Markers follow the inner arrays of an array of arrays only: a marker-like string after an
  // inner array at the top level, or one with no number after it, is the next variable's value.
  kalpinproc::loadTree(kTree);
  // With aTemp, s and Motor as targets, the marker-like string after [5,6] is s's value, and
  // "UpperBound_x" inside the object is sName's value.
  const std::vector<Node> nodes = {var("aTemp"), var("s"), var("Motor")};
  EXPECT_TRUE(tracedLines(4, [&] {
                payloadToVariables(R"([[5,6],"LowerBound_[0]",{"sName":"UpperBound_x"}])", nodes);
              }).empty());
  EXPECT_EQ(raw("s"), textBytes("LowerBound_[0]"));
  EXPECT_EQ(int16s("aTemp", {"[0]", "[1]", "[2]"}), (std::vector<int16_t>{5, 6, 102}));
  // Here the marker-like string is followed by a number, yet at the top level both are values: the
  // string goes to s and 3 to i8.
  payloadToVariables(R"([[7],"LowerBound_aTemp",3])", {var("aTemp"), var("s"), var("i8")});
  EXPECT_EQ(raw("s"), textBytes("LowerBound_aTemp"));
  EXPECT_EQ(raw("i8"), bytesOf<int8_t>(3));
}

TEST_F(CodecTest, TraceLinesPerPayloadAreBoundedByItsStructure) {
  // A large payload full of surplus elements, unknown members and refused values gives a bounded
  // number of lines, with their counts; what it also carries is still written.
  std::string payload = R"({"aTemp":[)";
  // 200001 zeros for a three-element array: 199998 surplus, reported in one line with their count.
  for (int i = 0; i < 200000; ++i) payload += "0,";
  payload += R"(0],"xOn":true)";
  // 50000 unknown members: the first ten get their own line and the rest one summary, 50000 - 10 =
  // 49990.
  for (int i = 0; i < 50000; ++i) payload += ",\"zz" + std::to_string(i) + "\":1";
  // 20000 repeats of a string for a SINT8 and an array for an empty array, 40000 refusals in all.
  for (int i = 0; i < 20000; ++i) payload += R"(,"i8":"x","aEmpty":[1])";
  payload += R"(,"u8":7})";
  const std::vector<Node> nodes = all();
  const auto lines = tracedLines(4, [&] { EXPECT_TRUE(payloadToVariables(payload, nodes)); });
  // xOn and u8, placed between and after the noise, are still written.
  EXPECT_EQ(raw("xOn"), Bytes{1});
  EXPECT_EQ(raw("u8"), Bytes{7});
  // At most 112 lines: one surplus line, ten unmatched names and the two summaries leave 99 for
  // the refusals, and 40000 - 99 = 39901 matches the count of lines left out.
  EXPECT_LE(lines.size(), 112u);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "DOMtoGVP(): malformed JSON array contains 199998 elements where GVP tree does NOT.");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "no match found for zz0, skipping this JSON object member."), 1);
  EXPECT_EQ(lines[lines.size() - 2], "DOMtoGVP(): 49990 more members without a match skipped.");
  EXPECT_EQ(lines.back(), "DOMtoGVP(): 39901 more lines about this payload left out.");
  // The next payload has a budget of its own.
  EXPECT_EQ(tracedLines(2, [&] { payloadToVariables(R"({"zz":1})", nodes); }),
            std::vector<std::string>{"no match found for zz, skipping this JSON object member."});
}

TEST_F(CodecTest, BoundsThatAddressNothingAreTracedAndSkipped) {
  // Bounds for a struct (its fields have no element index) and crossed bounds write nothing for
  // that member; the rest of the payload is applied.
  // clang-format off
  const std::vector<std::pair<const char*, const char*>> cases = {
    {R"({"st":[1],"LowerBound_st":0,"UpperBound_st":5,"xOn":true})",
        "DOMtoGVP(): malformed JSON object contains bound members for st, which is not an array, skipping this JSON object member."},
    {R"({"UpperBound_st":5,"st":[1],"xOn":true})",
        "DOMtoGVP(): malformed JSON object contains bound members for st, which is not an array, skipping this JSON object member."},
    {R"({"big":[1],"LowerBound_big":0,"xOn":true})",
        "DOMtoGVP(): malformed JSON object contains bound members for big, which is not an array, skipping this JSON object member."},
    {R"({"aTemp":[7],"LowerBound_aTemp":2,"UpperBound_aTemp":1,"xOn":true})",
        "DOMtoGVP(): malformed JSON object contains crossed bound members for aTemp, skipping this JSON object member."},
  };
  // clang-format on
  for (const auto& [payload, line] : cases) {
    SCOPED_TRACE(payload);
    // Reloaded per case, so the values checked below are kTree's unless the payload wrote them.
    kalpinproc::loadTree(kTree);
    const std::vector<Node> nodes = all();
    EXPECT_EQ(tracedLines(2, [&] { EXPECT_TRUE(payloadToVariables(payload, nodes)); }),
              std::vector<std::string>{line});
    // st's field and aTemp's elements keep kTree's values, so nothing of the skipped member was
    // written; xOn after it was.
    EXPECT_EQ(raw("st.xa"), Bytes{1});
    // big is checked the same way as st.
    EXPECT_EQ(raw("big.x99999999999999999999y"), Bytes{1});
    EXPECT_EQ(int16s("aTemp", {"[0]", "[1]", "[2]"}), (std::vector<int16_t>{100, 101, 102}));
    EXPECT_EQ(raw("xOn"), Bytes{1});
  }
  // Without bounds an array walk fills the fields by position.
  payloadToVariables(R"({"st":[8,9]})", {var("st")});
  // Without bounds the JSON array fills st's fields in order, 8 into xa and 9 into yb.
  EXPECT_EQ(raw("st.yb"), Bytes{9});
}

TEST_F(CodecTest, LongNodeListsMatchTheFirstNodeOfEachName) {
  // Many members against many nodes, in another order than the nodes', with a name given twice
  // among the nodes: the first of them is written, as findNode finds it.
  std::vector<Node> nodes = all();
  // A second node named xOn under Motor's prefix, placed last; findNode returns the top-level xOn
  // first, so only that one is written.
  nodes.push_back(std::make_shared<GVPvariable>("APPL.C.Motor.", "xOn", false));
  // Motor.xOn is set to 0, while kTree gives it 1, so a write of true to it would show.
  kalpinproc::setRaw("APPL.C.Motor.xOn", {0});
  // The members come in another order than the nodes, and every one is matched, so no line is
  // traced.
  EXPECT_TRUE(tracedLines(2, [&] {
                payloadToVariables(
                    R"({"u16":7,"aTemp[1]":5,"Motor":{"sName":"x"},"xOn":true,"i8":-2,"s":"z"})", nodes);
              }).empty());
  EXPECT_EQ(raw("xOn"), Bytes{1});
  EXPECT_EQ(raw("Motor.xOn"), Bytes{0});
  EXPECT_EQ(raw("u16"), bytesOf<uint16_t>(7));
  EXPECT_EQ(raw("i8"), bytesOf<int8_t>(-2));
  EXPECT_EQ(raw("s"), textBytes("z"));
  EXPECT_EQ(raw("Motor.sName"), textBytes("x"));
  EXPECT_EQ(int16s("aTemp", {"[1]"}), std::vector<int16_t>{5});
  // Only the unknown name is traced; u16 and u8 around it match.
  EXPECT_EQ(tracedLines(2, [&] { payloadToVariables(R"({"u16":7,"nope":1,"u8":2})", nodes); }),
            std::vector<std::string>{"no match found for nope, skipping this JSON object member."});
}

TEST_F(CodecTest, StructMembersMatchInAnyOrder) {
  // The members of one struct are looked up in their own order first, then by name: a payload
  // in order, reversed, shuffled with a member given twice (the later value stays), or with a
  // member the struct lacks, reaches the same members.
  std::string tree = R"({"variables": {"APPL.W.wide": {"type": "STRUCT", "members": {)";
  // Twelve UINT8 members m0 to m11, all 0, under the prefix APPL.W.
  for (int i = 0; i < 12; ++i) {
    tree += (i ? "," : "") + std::string("\"m") + std::to_string(i) + R"(": {"type": "UINT8", "value": 0})";
  }
  kalpinproc::loadTree(tree + "}}}}");
  const std::vector<Node> wide = {std::make_shared<GVPvariable>("APPL.W.", "wide", false)};
  // Builds {"wide":{...}} with the members in the given order, each mi set to i + 10, then the
  // extra member; the comma after the last listed member is always followed by it.
  auto payload = [](const std::vector<int>& order, const char* extra) {
    std::string text = R"({"wide":{)";
    for (const int i : order) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i + 10) + ",";
    return text + extra + "}}";
  };
  // clang-format off
  const std::vector<std::pair<std::vector<int>, const char*>> cases = {
    {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},  R"("m0":10)"},
    {{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0},  R"("m11":21)"},
    {{3, 4, 0, 1, 2, 9, 10, 11, 5, 6, 7, 8},  R"("m4":14)"},
    {{0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 6},  R"("nope":1)"},
  };
  // clang-format on
  for (const auto& [order, extra] : cases) {
    SCOPED_TRACE(payload(order, extra));
    // All twelve are zeroed before each case, so every member's final value comes from this
    // payload.
    for (int i = 0; i < 12; ++i) kalpinproc::setRaw("APPL.W.wide.m" + std::to_string(i), {0});
    const std::vector<std::string> lines =
        tracedLines(2, [&] { payloadToVariables(payload(order, extra), wide); });
    // Only the payload with "nope" traces, once; a member given twice is not traced.
    EXPECT_EQ(lines.size(), std::string(extra).find("nope") == std::string::npos ? 0u : 1u);
    // A member given twice carries the same value both times, so every member ends at i + 10.
    for (int i = 0; i < 12; ++i) {
      EXPECT_EQ(kalpinproc::getRaw("APPL.W.wide.m" + std::to_string(i)), Bytes{static_cast<uint8_t>(i + 10)})
          << i;
    }
  }
}

// findNode resolves a top-level name or "name[index]" using the element's own index: aOne starts
// at 1, so "aOne[1]" is its first child. Names are case sensitive, and an index out of range, a
// negative or malformed index, an index on a struct or a scalar, or a bare index each give
// nullptr.
TEST_F(CodecTest, FindNodeMatchesNamesAndAddressesElements) {
  const std::vector<Node> nodes = {var("xOn"), var("aTemp"), var("aOne"), var("Motor")};
  EXPECT_EQ(findNode(nodes, "xOn"), nodes[0]);
  EXPECT_EQ(findNode(nodes, "aTemp"), nodes[1]);
  EXPECT_EQ(findNode(nodes, "aTemp[2]"), nodes[1]->getChildren()[2]);
  EXPECT_EQ(findNode(nodes, "aOne[1]"), nodes[2]->getChildren()[0]);
  for (const char* missing : {"", "xon", "aTemp[3]", "aTemp[-1]", "aTemp2]", "aTem[1]", "aTemp[1", "Motor[0]",
                              "[0]", "xOn[0]", "aTemp[[1]]"}) {
    EXPECT_EQ(findNode(nodes, missing), nullptr) << missing;
  }
}

}  // namespace
