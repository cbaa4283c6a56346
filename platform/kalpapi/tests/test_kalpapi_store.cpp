// The variable store on its own: tree files, typed values, raw access, walks, faults.
#include <KalpApi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "KalpStore.h"

using kalpstore::kStringMaxBytes;
using kalpstore::Store;

namespace {

// Builds a tree file whose variables object holds the given text. Any extra text goes just before
// "variables", so it must end in a comma. For example, tree("\"A\": 5", "\"deviceState\": 200, ")
// gives {"deviceState": 200, "variables": {"A": 5}}.
std::string tree(const std::string& variables, const std::string& extra = "") {
  return "{" + extra + "\"variables\": {" + variables + "}}";
}

// Loads into a fresh Store under the file name "test.json", so every message starts with that
// name. It returns the runtime_error text, or "(loaded)" when no error is thrown, so a case that
// wrongly loads fails its substring search instead of aborting the run.
std::string loadError(const std::string& json) {
  Store store;
  try {
    store.load(json, "test.json");
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(loaded)";
}

}  // namespace

// Each case checks only a substring of the message. The expected texts show how a fault is
// located: the file name, then a path such as variables."A".members.x.value or
// variables."A".values[1], then the reason. The cases also show that numeric type codes (1, 2, 6,
// 22) are accepted where a type name is expected.
TEST(KalpStoreTreeFile, MalformedInputGivesClearError) {
  struct Case {
    std::string json;
    std::string expected;  // part of the message
  };
  // clang-format off
  const Case cases[] = {
    {"{",                                                        "test.json: not valid JSON at offset 1"},
    {"[]",                                                       "top level: must be an object"},
    {"{\"vars\": {}}",                                           "vars: unknown key"},
    {"{\"deviceState\": -1}",                                    "deviceState: must be a 32-bit unsigned number"},
    {tree("\"A\": {}"),                                          "variables.\"A\": \"type\" is missing"},
    {tree("\"A\": 5"),                                           "variables.\"A\": a variable must be a JSON object"},
    {tree("\"A\": {\"type\": \"FOO\"}"),                          "variables.\"A\".type: unknown type name 'FOO'"},
    {tree("\"A\": {\"type\": \"UINT8\", \"value\": 256}"),       "variables.\"A\".value: value 256 does not fit UINT8"},
    {tree("\"A\": {\"type\": \"SINT8\", \"value\": -129}"),      "value -129 does not fit SINT8"},
    {tree("\"A\": {\"type\": \"UINT64\", \"value\": -1}"),       "value -1 does not fit UINT64"},
    {tree("\"A\": {\"type\": \"SINT32\", \"value\": 1.5}"),      "must be an integer number"},
    {tree("\"A\": {\"type\": \"BOOL\", \"value\": 256}"),        "a BOOL value must be true, false or a byte"},
    {tree("\"A\": {\"type\": \"REAL\", \"value\": 1e39}"),       "does not fit REAL"},
    {tree("\"A\": {\"type\": \"REAL\", \"value\": \"nan\"}"),     "a REAL value must be a number, \"NaN\", \"Infinity\" or \"-Infinity\""},
    {tree("\"A\": {\"type\": \"REAL\", \"value\": \"NaN(0x3f800000)\"}"), "a REAL value must be a number"},  // 1.0f, not a NaN
    {tree("\"A\": {\"type\": \"LREAL\", \"value\": \"NaN(0x7fc00001)\"}"), "an LREAL value must be a number"},  // too few digits
    {tree("\"A\": {\"type\": \"STRING\", \"value\": 5}"),        "a STRING value must be a JSON string"},
    {tree("\"A\": {\"type\": \"STRUCT\", \"value\": 5}"),        "variables.\"A\".value: a variable of type STRUCT has no value"},
    {tree("\"A\": {\"type\": \"UINT8\", \"members\": {}}"),      "only STRUCT and DIRECTORY have \"members\""},
    {tree("\"A\": {\"type\": \"STRUCT\", \"members\": {\"x.y\": {\"type\": 1}}}"), "cannot contain '.', '[' or ']'"},
    {tree("\"A\": {\"type\": \"STRUCT\", \"members\": {\"x\": {\"type\": 2, \"value\": 300}}}"),
                                                                 "variables.\"A\".members.x.value: value 300 does not fit SINT8"},
    {tree("\"A.B\": {\"type\": 1}, \"A.B\": {\"type\": 1}"),     "the variable is defined twice"},
    {tree("\"A\": {\"type\": 6}, \"A.B\": {\"type\": 1}"),       "'A' is a UINT8, not a STRUCT or DIRECTORY"},
    {tree("\"A..B\": {\"type\": 1}"),                            "empty level in the path"},
    {tree("\"A[1]\": {\"type\": 1}"),                            "cannot name an array element"},
    {tree("\"A\": {\"type\": \"ARRAY\", \"elements\": [], \"elementType\": 6, \"values\": []}"), "either \"elements\" or"},
    {tree("\"A\": {\"type\": \"ARRAY\", \"elementType\": \"STRUCT\", \"values\": [1]}"), "needs a scalar or STRING element type"},
    {tree("\"A\": {\"type\": \"ARRAY\", \"elementType\": 6, \"values\": [1, 999]}"), "variables.\"A\".values[1]: value 999 does not fit UINT8"},
    {tree("\"A\": {\"type\": \"ARRAY\", \"lowerBound\": \"1\"}"), "\"lowerBound\" must be a 32-bit integer"},
    {tree("\"A\": {\"type\": 6, \"fault\": {\"close\": 1}}"),     "variables.\"A\".fault.close: unknown operation"},
    {tree("\"A\": {\"type\": 6, \"fault\": {\"read\": \"0xZZ\"}}"), "a status must be a 32-bit unsigned number"},
    {tree("\"A\": {\"type\": 22, \"simulate\": {\"kind\": \"sine\"}}"), "only numeric and BOOL variables can be simulated"},
    {tree("\"A\": {\"type\": 6, \"simulate\": {\"kind\": \"noise\"}}"), "must be \"counter\", \"sine\" or \"toggle\""},
    {tree("\"A\": {\"type\": 6, \"simulate\": {\"kind\": \"counter\", \"periodMs\": 0}}"), "must be a positive whole number"},
    {tree("\"A\": {\"type\": 6, \"vaule\": 1}"),                  "variables.\"A\".vaule: unknown key"},
    {tree("\"A\": {\"type\": 6, \"valid\": 0}"),                  "\"valid\" must be true or false"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // loadError runs a second time only to print the actual message when the expectation fails.
    EXPECT_NE(loadError(c.json).find(c.expected), std::string::npos)
        << "input: " << c.json << "\nmessage: " << loadError(c.json);
  }
}

// Nests 100000 STRUCTs, each opening two braces and closed by one "}}" per level. A loader that
// recursed without a bound could exhaust the stack on this input; the expectation is an ordinary
// error naming the 200-level limit.
TEST(KalpStoreTreeFile, DeepNestingIsRefusedNotACrash) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += R"({"type": "STRUCT", "members": {"m": )";
  deep += R"({"type": 1})";
  for (int i = 0; i < 100000; ++i) deep += "}}";
  EXPECT_NE(loadError(tree("\"A\": " + deep)).find("nested deeper than 200 levels"), std::string::npos);
}

// Dotted path segments and nested members add up to one depth count.
TEST(KalpStoreTreeFile, DottedLevelsCountTowardTheDepthLimit) {
  // Gives "a" followed by levels-1 copies of ".a", so path(3) is "a.a.a", a path of 3 levels.
  auto path = [](int levels) {
    std::string p = "a";
    for (int i = 1; i < levels; ++i) p += ".a";
    return p;
  };
  // Wraps a UINT8 in the given number of STRUCTs, each holding one member "m".
  auto nested = [](int levels) {
    std::string node = R"({"type": "UINT8"})";
    for (int i = 0; i < levels; ++i) node = R"({"type": "STRUCT", "members": {"m": )" + node + "}}";
    return node;
  };
  // The limit holds whole: a tree of 200 levels loads and dumps, one of 201 is refused, with the
  // file, the (cut) key and the count of levels, however the levels are made.
  Store store;
  // The key has 150 levels and nested(50) adds 50 ".m" steps to reach the UINT8, so the leaf lies
  // exactly 200 levels deep, which is at the limit and still allowed.
  store.load(tree("\"" + path(150) + "\": " + nested(50)));
  std::string dump;
  // The dump of a 200-level tree must itself load again, so dumping must not produce anything
  // deeper than the limit.
  ASSERT_EQ(store.dump("", dump), KALPAPI_OK);
  Store again;
  again.load(dump);
  std::string members;
  for (int i = 0; i < 50; ++i) members += ".m";
  // The leaf was given no "value", and a UINT8 without one reads as "0".
  EXPECT_EQ(again.getText(path(150) + members), "0");
  // One more STRUCT makes the leaf 201 levels deep: 150 from the key plus 51 from members.
  EXPECT_NE(loadError(tree("\"" + path(150) + "\": " + nested(51))).find("nested deeper than 200 levels"),
            std::string::npos);
  // Here all 201 levels come from the dotted key alone, and the message counts them.
  const std::string deep = loadError(tree("\"" + path(201) + "\": {\"type\": 1}"));
  EXPECT_NE(deep.find("test.json: variables.\"a.a.a"), std::string::npos) << deep;
  EXPECT_NE(deep.find("the path has 201 levels, more than the 200"), std::string::npos) << deep;
  // path(20000) is "a" plus 19999 ".a", which is 1 + 2*19999 = 39999 bytes. The message must cut
  // the key and give its length, keeping the whole text under 400 bytes.
  const std::string huge = loadError(tree("\"" + path(20000) + "\": {\"type\": 1}"));
  EXPECT_NE(huge.find("...(39999 bytes)"), std::string::npos) << huge.substr(0, 300);
  EXPECT_LT(huge.size(), 400u);
  // Levels are found by path: siblings under one folder, and a folder met again later.
  std::string many;
  // Makes 2000 sibling keys F.V0 to F.V1999; the first one gets no leading comma.
  for (int i = 0; i < 2000; ++i)
    many += (i ? ", " : "") + ("\"F.V" + std::to_string(i) + "\": {\"type\": 6}");
  // F.W comes after G.A, so the folder F is met again after another folder. It must be found by
  // its path and reused, not defined a second time.
  store.load(tree(many + ", \"G.A\": {\"type\": 6}, \"F.W\": {\"type\": 6}"));
  EXPECT_EQ(store.getText("F.V1999"), "0");
  EXPECT_EQ(store.getText("F.W"), "0");
  // A duplicate that lies among 2000 siblings is still detected.
  EXPECT_NE(loadError(tree(many + ", \"F.V3\": {\"type\": 6}")).find("defined twice"), std::string::npos);
  // A key that goes below an existing UINT8 leaf is refused, and the message names that leaf.
  EXPECT_NE(loadError(tree(many + ", \"F.V3.X\": {\"type\": 6}")).find("'F.V3' is a UINT8"),
            std::string::npos);
}

TEST(KalpStoreHandles, BelongToTheirOwnerUpToItsLimitAndAreFreedWithIt) {
  Store store;
  store.load(tree("\"A.U\": {\"type\": \"UINT32\", \"value\": 5}"));
  // Allows each owner at most 3 open handles and walks together.
  store.setHandleLimit(3);
  const Store::Owner mine = 100, theirs = 200;
  uint32_t h = 0, d = 0, type = 0, value = 0;
  ASSERT_EQ(store.open("A.U", h, mine), KALPAPI_OK);
  ASSERT_EQ(store.openDir("A", d, mine), KALPAPI_OK);
  // Another owner's handle is an invalid handle for every call, closing included.
  kalpstore::DirEntryData entry;
  // A handle used by an owner other than its own gets the same answer as an unknown handle, for
  // every call.
  EXPECT_EQ(store.getType(h, type, theirs), KALPAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(store.read(h, &value, 4, theirs), KALPAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(store.write(h, &value, 4, theirs), KALPAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(store.close(h, theirs), KALPAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(store.readDir(d, entry, theirs), KALPAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(store.closeDir(d, theirs), KALPAPI_E_INVALID_PARAMETER);
  // The refused close by the other owner did not close h, so its owner can still read the value 5.
  EXPECT_EQ(store.read(h, &value, 4, mine), KALPAPI_OK);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(store.readDir(d, entry, mine), KALPAPI_OK);
  // The limit counts handles and walks of one owner; closing one makes room.
  uint32_t h2 = 0, h3 = 0;
  // h, d and h2 use up mine's three slots, so both another handle and another walk are refused.
  ASSERT_EQ(store.open("A.U", h2, mine), KALPAPI_OK);
  EXPECT_EQ(store.open("A.U", h3, mine), KALPAPI_E_TOO_MANY_HANDLES);
  EXPECT_EQ(store.openDir("A", h3, mine), KALPAPI_E_TOO_MANY_HANDLES);
  // The limit counts per owner, so the other owner can still open a handle.
  EXPECT_EQ(store.open("A.U", h3, theirs), KALPAPI_OK);
  EXPECT_EQ(store.close(h2, mine), KALPAPI_OK);
  EXPECT_EQ(store.open("A.U", h2, mine), KALPAPI_OK);
  // Released with its owner: every handle and walk goes, the other owner's stay.
  store.release(mine);
  EXPECT_EQ(store.openHandleCount(), 1u);
  EXPECT_EQ(store.openDirCount(), 0u);
  EXPECT_EQ(store.read(h, &value, 4, mine), KALPAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(store.read(h3, &value, 4, theirs), KALPAPI_OK);
  // Numbers tell nothing about the next one: no two of a run of handles are neighbours.
  store.setHandleLimit(0);
  std::vector<uint32_t> handles(1000);
  for (auto& each : handles) ASSERT_EQ(store.open("A.U", each, mine), KALPAPI_OK);
  int neighbours = 0;
  // The subtraction is unsigned, so a lower next handle wraps to a large difference and does not
  // count. Only a handle that lies less than 1000 above the one before it counts as a neighbour.
  for (size_t i = 1; i < handles.size(); ++i) neighbours += handles[i] - handles[i - 1] < 1000;
  EXPECT_LT(neighbours, 5);
}

// 700 does not fit UINT8, so the second load throws and the tree from the first load, with the
// value 7, stays in place.
TEST(KalpStoreTreeFile, FailedLoadKeepsTheOldTreeAndFileErrorsNameTheFile) {
  Store store;
  store.load(tree("\"A.B\": {\"type\": \"UINT8\", \"value\": 7}"));
  EXPECT_THROW(store.load(tree("\"A.B\": {\"type\": \"UINT8\", \"value\": 700}")), std::runtime_error);
  EXPECT_EQ(store.getText("A.B"), "7");
  try {
    store.loadFile("/nonexistent/tree.json");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/tree.json: cannot open the file"), std::string::npos);
  }
}

// The code column is what getType reports, and the size column is the length of the raw bytes. A
// STRING's size is its text length, 5 for "hello", with no NUL counted.
TEST(KalpStoreTypes, EveryTypeCodeHasItsSizeTextAndRawBytes) {
  struct Case {
    std::string type;
    std::string json;
    std::string text;
    uint32_t code;
    size_t size;
  };
  // clang-format off
  const Case cases[] = {
    {"\"BOOL\"",          "true",                    "TRUE",                  1, 1},
    {"\"BOOL\"",          "2",                       "TRUE",                  1, 1},
    {"\"BOOL\"",          "false",                   "FALSE",                 1, 1},
    {"\"SINT8\"",         "-128",                    "-128",                  2, 1},
    {"\"SINT16\"",        "-32768",                  "-32768",                3, 2},
    {"\"SINT32\"",        "-2147483648",             "-2147483648",           4, 4},
    {"\"SINT64\"",        "-9223372036854775808",    "-9223372036854775808",  5, 8},
    {"\"UINT8\"",         "255",                     "255",                   6, 1},
    {"\"UINT16\"",        "65535",                   "65535",                 7, 2},
    {"\"UINT32\"",        "4294967295",              "4294967295",            8, 4},
    {"\"UINT64\"",        "18446744073709551615",    "18446744073709551615",  9, 8},
    {"\"REAL\"",          "1.5",                     "1.5",                  10, 4},
    {"\"LREAL\"",         "0.1",                     "0.1",                  11, 8},
    {"\"BYTE\"",          "200",                     "200",                  12, 1},
    {"\"WORD\"",          "60000",                   "60000",                13, 2},
    {"\"DWORD\"",         "4000000000",              "4000000000",           14, 4},
    {"\"LWORD\"",         "18000000000000000000",    "18000000000000000000", 15, 8},
    {"\"TIME\"",          "5000",                    "5000",                 16, 8},
    {"\"DATE\"",          "1700000000",              "1700000000",           17, 8},
    {"\"TIME_OF_DAY\"",   "3600000",                 "3600000",              18, 8},
    {"\"DATE_AND_TIME\"", "1700000000000",           "1700000000000",        19, 8},
    {"54",                "18446744073709551615",    "18446744073709551615", 54, 8},
    {"57",                "1",                       "1",                    57, 8},
    {"\"STRING\"",        "\"hello\"",               "hello",                22, 5},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Each case gets its own Store, so no value carries over from the case before.
    SCOPED_TRACE(c.type + " " + c.json);
    Store store;
    store.load(tree("\"V\": {\"type\": " + c.type + ", \"value\": " + c.json + "}"));
    uint32_t handle = 0, type = 0;
    ASSERT_EQ(store.open("V", handle), KALPAPI_OK);
    ASSERT_EQ(store.getType(handle, type), KALPAPI_OK);
    EXPECT_EQ(type, c.code);
    EXPECT_EQ(store.getText("V"), c.text);
    std::string text;
    EXPECT_EQ(store.readText("V", text), KALPAPI_OK);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(store.getRaw("V").size(), c.size);
    // The text form reads back to the same bytes (BOOL 2 becomes 1: text has only TRUE/FALSE).
    auto before = store.getRaw("V");
    // Writing back the text that was just read must give the same bytes, which proves that the
    // text form loses nothing.
    ASSERT_EQ(store.writeText("V", c.text), KALPAPI_OK);
    if (c.json != "2") {
      EXPECT_EQ(store.getRaw("V"), before);
    }
  }
}

// Each variable is loaded with the value 1 before the text is tried. A refused write must fill in
// why and leave the value at 1 ("TRUE" for BOOL). The cases show that an empty text, a trailing
// space, a fraction for an integer type, and a number one past the type's range are all refused.
TEST(KalpStoreTypes, TextThatDoesNotFitIsRejectedAndChangesNothing) {
  struct Case {
    const char* type;
    const char* text;
  };
  // clang-format off
  const Case rejected[] = {
    {"UINT8", "256"}, {"UINT8", "-1"}, {"UINT8", ""}, {"UINT8", "1 "}, {"SINT8", "128"}, {"SINT8", "-129"},
    {"SINT32", "1.5"}, {"UINT16", "12a"}, {"UINT64", "18446744073709551616"}, {"BOOL", "2"}, {"BOOL", "yes"},
    {"REAL", "1e39"}, {"REAL", "x"}, {"LREAL", "1e400"}, {"LREAL", ""}, {"STRUCT", "1"},
    // NaN bit patterns: wider than the type, not a NaN, or not in the form a dump writes.
    {"REAL", "NaN(0x7ff0000000000001)"}, {"REAL", "NaN(0x3f800000)"}, {"REAL", "NaN(0x7f801)"},
    {"REAL", "nan(0x7f800001)"}, {"LREAL", "NaN(0x7f800001)"}, {"LREAL", "NaN(0x17ff0000000000001)"},
  };
  // clang-format on
  for (const auto& c : rejected) {
    SCOPED_TRACE(std::string(c.type) + " '" + c.text + "'");
    Store store;
    // A STRUCT is loaded without "value", because a tree file refuses a value for a STRUCT.
    bool structured = std::string(c.type) == "STRUCT";
    store.load(tree(std::string("\"V\": {\"type\": \"") + c.type + "\"" +
                    (structured ? "" : ", \"value\": 1") + "}"));
    std::string why;
    EXPECT_EQ(store.writeText("V", c.text, &why), KALPAPI_E_INVALID_PARAMETER);
    EXPECT_FALSE(why.empty());
    if (!structured) {
      EXPECT_EQ(store.getText("V"), c.type == std::string("BOOL") ? "TRUE" : "1");
    }
  }
  Store store;
  store.load(
      tree("\"U\": {\"type\": \"DWORD\"}, \"B\": {\"type\": \"BOOL\"}, \"S\": {\"type\": \"SINT16\"}"));
  // A 0x prefix is accepted, so "0xff" stores 255.
  EXPECT_EQ(store.writeText("U", "0xff"), KALPAPI_OK);
  EXPECT_EQ(store.getText("U"), "255");
  // Lowercase "true" is accepted and stores the byte 1. The digit "0" gives FALSE, while "2" and
  // "yes" are refused above.
  EXPECT_EQ(store.writeText("B", "true"), KALPAPI_OK);
  EXPECT_EQ(store.getRaw("B"), std::vector<uint8_t>{1});
  EXPECT_EQ(store.writeText("B", "0"), KALPAPI_OK);
  EXPECT_EQ(store.getText("B"), "FALSE");
  // A leading plus sign is accepted.
  EXPECT_EQ(store.writeText("S", "+12"), KALPAPI_OK);
  EXPECT_EQ(store.getText("S"), "12");
  // A missing path answers NOT_FOUND rather than INVALID_PARAMETER.
  EXPECT_EQ(store.writeText("Missing", "1"), KALPAPI_E_NOT_FOUND);

  // A NaN's bits are written as given, as `kalpvar dump` shows them; a wider pattern says so.
  store.load(tree("\"R\": {\"type\": \"REAL\"}, \"L\": {\"type\": \"LREAL\"}"));
  EXPECT_EQ(store.writeText("R", "NaN(0x7f800001)"), KALPAPI_OK);
  // The raw bytes come lowest first, so the pattern 0x7f800001 is stored as 01 00 80 7f.
  EXPECT_EQ(store.getRaw("R"), (std::vector<uint8_t>{0x01, 0x00, 0x80, 0x7f}));
  EXPECT_EQ(store.writeText("L", "NaN(0xfff0000000000123)"), KALPAPI_OK);
  EXPECT_EQ(store.getRaw("L"), (std::vector<uint8_t>{0x23, 0x01, 0, 0, 0, 0, 0xf0, 0xff}));
  std::string why;
  // The pattern must have the type's own hex width. The rejected cases refuse both too few digits
  // (0x7f801 for REAL, 8 digits for LREAL) and too many, as well as a lowercase "nan(".
  EXPECT_EQ(store.writeText("R", "NaN(0x7ff0000000000001)", &why), KALPAPI_E_INVALID_PARAMETER);
  EXPECT_NE(why.find("wider than REAL (8 hex digits)"), std::string::npos) << why;
  // writeText accepts "nan" here, although a tree file refuses the value "nan" and asks for "NaN".
  EXPECT_EQ(store.writeText("R", "nan"), KALPAPI_OK);  // a plain NaN text as before
}

TEST(KalpStoreRaw, ScalarCountsStringCutsAndValuelessTypes) {
  Store store;
  // T20, T21 and T0 are declared with only a numeric type code and no value.
  store.load(tree(R"("U": {"type": "UINT32", "value": 305419896},
                     "S": {"type": "STRING", "value": "abc"},
                     "Long": {"type": "STRING", "value": ")" +
                  std::string(300, 'x') + R"("},
                     "T20": {"type": 20}, "T21": {"type": 21}, "T0": {"type": 0})"));
  uint32_t u = 0, s = 0, l = 0;
  ASSERT_EQ(store.open("U", u), KALPAPI_OK);
  ASSERT_EQ(store.open("S", s), KALPAPI_OK);
  ASSERT_EQ(store.open("Long", l), KALPAPI_OK);

  uint8_t bytes[8];
  // Filling the buffer with 0xee shows which bytes a read actually touches.
  std::memset(bytes, 0xee, sizeof bytes);
  // 305419896 is 0x12345678, so its two low-order bytes are 0x78 and 0x56, and the third buffer
  // byte keeps 0xee.
  EXPECT_EQ(store.read(u, bytes, 2), KALPAPI_OK);  // fewer bytes: the low-order part
  EXPECT_EQ(bytes[0], 0x78);
  EXPECT_EQ(bytes[1], 0x56);
  EXPECT_EQ(bytes[2], 0xee);
  // Asking for more bytes than the value has is refused, and the buffer stays untouched.
  EXPECT_EQ(store.read(u, bytes, 8), KALPAPI_E_INVALID_PARAMETER);  // more than the value
  EXPECT_EQ(bytes[2], 0xee);
  const uint64_t eight = 1;
  // A scalar write must give exactly the value's size: 8 bytes and 2 bytes are both refused for a
  // UINT32, and the value stays as it was.
  EXPECT_EQ(store.write(u, &eight, 8), KALPAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(store.write(u, &eight, 2), KALPAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(store.getText("U"), "305419896");
  const uint32_t four = 7;
  EXPECT_EQ(store.write(u, &four, 4), KALPAPI_OK);
  EXPECT_EQ(store.getText("U"), "7");

  char text[256];
  std::memset(text, 'z', sizeof text);
  EXPECT_EQ(store.read(s, text, sizeof text), KALPAPI_OK);  // text, then zeros to the count
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(text[255], '\0');
  // With a count of 2 there is no room left for a NUL, and only "ab" is copied.
  EXPECT_EQ(store.read(s, text, 2), KALPAPI_OK);
  EXPECT_EQ(std::string(text, 2), "ab");
  EXPECT_EQ(store.read(l, text, sizeof text), KALPAPI_OK);  // 300 bytes cut to the 256 asked for
  EXPECT_EQ(std::string(text, 256), std::string(256, 'x'));
  EXPECT_EQ(store.write(s, "new\0tail", 8), KALPAPI_OK);  // up to the first NUL
  EXPECT_EQ(store.getText("S"), "new");
  // A write with a count of 0 stores an empty text.
  EXPECT_EQ(store.write(s, "", 0), KALPAPI_OK);
  EXPECT_EQ(store.getText("S"), "");

  // path + 1 skips the leading 'T', so std::stoi gives the type codes 20, 21 and 0. Each of these
  // types reports its code, but a read of even one byte is refused.
  for (const char* path : {"T20", "T21", "T0"}) {
    uint32_t h = 0, type = 99;
    ASSERT_EQ(store.open(path, h), KALPAPI_OK) << path;
    EXPECT_EQ(store.getType(h, type), KALPAPI_OK);
    EXPECT_EQ(type, static_cast<uint32_t>(std::stoi(path + 1)));
    EXPECT_EQ(store.read(h, bytes, 1), KALPAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(store.close(h), KALPAPI_OK);
  }
  EXPECT_EQ(store.close(u), KALPAPI_OK);
  // A second close of the same handle is refused, and so is a read through it.
  EXPECT_EQ(store.close(u), KALPAPI_E_INVALID_PARAMETER);  // closed handle
  EXPECT_EQ(store.read(u, bytes, 4), KALPAPI_E_INVALID_PARAMETER);
  uint32_t type;
  // Handle 0 is refused even though it was never opened.
  EXPECT_EQ(store.getType(0, type), KALPAPI_E_INVALID_PARAMETER);
  uint32_t h;
  // Both an empty path and a path below a scalar answer NOT_FOUND.
  EXPECT_EQ(store.open("", h), KALPAPI_E_NOT_FOUND);
  EXPECT_EQ(store.open("U.x", h), KALPAPI_E_NOT_FOUND);
}

// A STRING holds 255 bytes and its NUL: raw and text writes refuse a longer text and leave the
// value; a tree file and the test helpers store any length, so that a test can give the service
// an over-long text.
TEST(KalpStoreRaw, StringWritesHoldAtMost255BytesWhileTreesStoreAnyLength) {
  Store store;
  store.load(tree(R"("S": {"type": "STRING", "value": "old"},
                     "Long": {"type": "STRING", "value": ")" +
                  std::string(300, 'x') + R"("})"));
  EXPECT_EQ(store.getText("Long"), std::string(300, 'x'));
  uint32_t h = 0;
  ASSERT_EQ(store.open("S", h), KALPAPI_OK);
  // 255 is within kStringMaxBytes, while 256 and 3000 exceed it. 3001 still fits the uint16_t
  // count.
  for (size_t length : {size_t(255), size_t(256), size_t(3000)}) {
    SCOPED_TRACE(length);
    const bool fits = length <= kStringMaxBytes;
    const std::string text(length, 't');
    // Resetting to "old" before each length lets a refused write be seen as leaving "old" in
    // place.
    store.setText("S", "old");
    // Raw, with its NUL and without one.
    for (size_t count : {length + 1, length}) {
      EXPECT_EQ(store.write(h, text.c_str(), static_cast<uint16_t>(count)),
                fits ? KALPAPI_OK : KALPAPI_E_INVALID_PARAMETER);
      EXPECT_EQ(store.getText("S"), fits ? text : "old");
    }
    store.setText("S", "old");
    std::string why;
    EXPECT_EQ(store.writeText("S", text, &why), fits ? KALPAPI_OK : KALPAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(store.getText("S"), fits ? text : "old");
    EXPECT_EQ(why, fits ? "" : "a STRING holds at most 255 bytes, not " + std::to_string(length));
  }
  // What counts is the text before the NUL, not the byte count.
  std::string buffer(1000, '\0');
  buffer.replace(0, 5, "short");
  EXPECT_EQ(store.write(h, buffer.data(), static_cast<uint16_t>(buffer.size())), KALPAPI_OK);
  EXPECT_EQ(store.getText("S"), "short");
  store.setText("S", std::string(300, 's'));  // the helpers, like a tree file, store it as given
  EXPECT_EQ(store.getText("S"), std::string(300, 's'));
}

TEST(KalpStoreWalk, EntriesInOrderWithNamesSeparatorsAndValidity) {
  Store store;
  store.load(tree(R"("P.Arr": {"type": "ARRAY", "lowerBound": 1, "elementType": "UINT8", "values": [10, 20]},
                     "P.S": {"type": "STRUCT", "members": {"z": {"type": 6}, "a": {"type": 6, "valid": false},
                             "Sub": {"type": "STRUCT"}}},
                     "P.Neg": {"type": "ARRAY", "lowerBound": -1, "elements": [{"type": 1}, {"type": "STRUCT",
                             "members": {"x": {"type": 2, "value": -3}}}]},
                     "P.Empty": {"type": "ARRAY"}, "P.Scalar": {"type": 6})"));
  // Encodes each entry as valid|separator|memberName. A failed openDir is returned as a one-item
  // "status N" list, so it shows up in the comparison.
  auto walk = [&](const std::string& path) {
    std::vector<std::string> out;
    uint32_t d = 0;
    uint32_t status = store.openDir(path, d);
    if (status != KALPAPI_OK) return std::vector<std::string>{"status " + std::to_string(status)};
    kalpstore::DirEntryData e;
    while ((status = store.readDir(d, e)) == KALPAPI_OK)
      out.push_back(std::to_string(e.valid) + "|" + e.separator + "|" + e.memberName);
    EXPECT_EQ(status, KALPAPI_E_NO_MORE_ENTRIES);
    // Reading past the end keeps answering NO_MORE_ENTRIES. Only after closeDir does the handle
    // become invalid.
    EXPECT_EQ(store.readDir(d, e), KALPAPI_E_NO_MORE_ENTRIES);  // still the end
    EXPECT_EQ(store.closeDir(d), KALPAPI_OK);
    EXPECT_EQ(store.readDir(d, e), KALPAPI_E_INVALID_PARAMETER);  // closed
    return out;
  };
  // The root walk lists only the top level P, not the deeper paths.
  EXPECT_EQ(walk(""), (std::vector<std::string>{"1|.|P"}));
  // Entries come in the order the file gives them, not sorted: Arr comes before S.
  EXPECT_EQ(walk("P"), (std::vector<std::string>{"1|.|Arr", "1|.|S", "1|.|Neg", "1|.|Empty", "1|.|Scalar"}));
  // Array elements have an empty separator and a bracketed index counted from lowerBound. With
  // lowerBound 1, the two values become [1] and [2].
  EXPECT_EQ(walk("P.Arr"), (std::vector<std::string>{"1||[1]", "1||[2]"}));
  // Members keep their file order, so z comes before a, and "valid": false appears as 0.
  EXPECT_EQ(walk("P.S"), (std::vector<std::string>{"1|.|z", "0|.|a", "1|.|Sub"}));
  // A lowerBound of -1 numbers the two elements [-1] and [0].
  EXPECT_EQ(walk("P.Neg"), (std::vector<std::string>{"1||[-1]", "1||[0]"}));
  EXPECT_EQ(store.getText("P.Arr[2]"), "20");
  // A path can step through an element index and then into a member of that element.
  EXPECT_EQ(store.getText("P.Neg[0].x"), "-3");
  uint32_t d = 0;
  // An empty ARRAY or STRUCT answers NO_MORE_ENTRIES at openDir. openDirCount is still 0 at the
  // end, so those calls left no walk open.
  EXPECT_EQ(store.openDir("P.Empty", d), KALPAPI_E_NO_MORE_ENTRIES);
  EXPECT_EQ(store.openDir("P.S.Sub", d), KALPAPI_E_NO_MORE_ENTRIES);
  // A scalar cannot be walked and answers INVALID_PARAMETER, while a missing path answers
  // NOT_FOUND.
  EXPECT_EQ(store.openDir("P.Scalar", d), KALPAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(store.openDir("P.Nope", d), KALPAPI_E_NOT_FOUND);
  EXPECT_EQ(store.openDirCount(), 0u);
}

TEST(KalpStoreFaults, EachOperationAnswersItsInjectedStatusUntilCleared) {
  Store store;
  // F has faults set in the tree file, one status given as hex text and the other as a decimal
  // number.
  store.load(tree(R"("D": {"type": "DIRECTORY", "members": {"V": {"type": "UINT16", "value": 5}}},
                     "F": {"type": "UINT8", "fault": {"read": "0x81000005", "write": 2164262148}})"));
  uint32_t h = 0, d = 0, type = 0;
  uint16_t v = 0;
  kalpstore::DirEntryData e;
  std::string text;
  // Each row: operation name, call that exercises it on D / D.V.
  const std::pair<const char*, std::function<uint32_t()>> calls[] = {
      {"open", [&] { return store.open("D.V", h); }},     {"type", [&] { return store.getType(h, type); }},
      {"read", [&] { return store.read(h, &v, 2); }},     {"write", [&] { return store.write(h, &v, 2); }},
      {"opendir", [&] { return store.openDir("D", d); }}, {"readdir", [&] { return store.readDir(d, e); }},
  };
  // These calls open a handle and a walk first, so the rows for type, read, write and readdir have
  // something valid to act on. The open and opendir rows store their new handle in h and d.
  ASSERT_EQ(store.open("D.V", h), KALPAPI_OK);
  ASSERT_EQ(store.openDir("D", d), KALPAPI_OK);
  for (const auto& call : calls) {
    SCOPED_TRACE(call.first);
    // Operations whose name contains "dir" get their fault on the directory D; all others get it
    // on the variable D.V.
    std::string path = std::string(call.first).find("dir") != std::string::npos ? "D" : "D.V";
    ASSERT_EQ(store.setFault(path, call.first, KALPAPI_E_ACCESS_DENIED), KALPAPI_OK);
    EXPECT_EQ(call.second(), KALPAPI_E_ACCESS_DENIED);
    // Setting the status 0 clears the fault, so the same call succeeds again.
    ASSERT_EQ(store.setFault(path, call.first, 0), KALPAPI_OK);
    EXPECT_EQ(call.second(), KALPAPI_OK);
  }
  EXPECT_EQ(store.readText("F", text), KALPAPI_E_UNKNOWN);  // text access follows read/write faults
  EXPECT_EQ(store.writeText("F", "1"), KALPAPI_E_ACCESS_DENIED);
  // "close" cannot take a fault here, just as a tree file refuses it.
  EXPECT_EQ(store.setFault("F", "close", 1), KALPAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(store.setFault("Nope", "read", 1), KALPAPI_E_NOT_FOUND);
}

TEST(KalpStoreDump, DumpLoadsBackToTheSameTree) {
  Store store;
  // The tree mixes a BOOL of 2 marked not valid, a REAL with a read fault, a STRING array starting
  // at 3, a simulated counter, a type-21 variable, and a deviceState of 200 passed in as extra.
  store.load(tree(R"("APPL.P": {"type": "STRUCT", "members": {
                       "B": {"type": "BOOL", "value": 2, "valid": false},
                       "R": {"type": "REAL", "value": 0.1, "fault": {"read": "0x81000504"}},
                       "Arr": {"type": "ARRAY", "lowerBound": 3, "elementType": "STRING", "values": ["a", "b"]},
                       "C": {"type": "UINT8", "value": 250, "simulate": {"kind": "counter", "periodMs": 50}},
                       "X": {"type": 21}}})",
                  "\"deviceState\": 200, "));
  std::string first, second;
  // Dumping, loading the dump and dumping again must give the same text, so whatever the first
  // dump holds survives a reload unchanged.
  ASSERT_EQ(store.dump("", first), KALPAPI_OK);
  Store again;
  again.load(first);
  ASSERT_EQ(again.dump("", second), KALPAPI_OK);
  EXPECT_EQ(first, second);
  EXPECT_EQ(again.deviceState(), 200u);
  std::string part;
  // A partial dump is keyed by the full path and written as compact JSON, and it keeps lowerBound.
  ASSERT_EQ(store.dump("APPL.P.Arr", part), KALPAPI_OK);
  EXPECT_NE(part.find("\"APPL.P.Arr\":{\"type\":\"ARRAY\",\"lowerBound\":3"), std::string::npos) << part;
  EXPECT_EQ(store.dump("APPL.Nope", part), KALPAPI_E_NOT_FOUND);
}

TEST(KalpStoreDump, RealsLoadBackBitForBitNonFiniteOnesIncluded) {
  // REAL and LREAL bit patterns: NaNs (usual, negative, with payload, signalling), infinities,
  // signed zero, extremes; then random LREAL bits, whose shortest decimal text must parse back
  // to the same double.
  const std::vector<uint32_t> reals = {0x7fc00000, 0xffc00000, 0x7fc00001, 0x7f800001, 0x7f800000,
                                       0xff800000, 0x80000000, 0x00000001, 0x7f7fffff, 0x3dcccccd};
  std::vector<uint64_t> lreals = {
      0x7ff8000000000000, 0xfff8000000000000, 0x7ff8000000000123, 0x7ff0000000000001, 0x7ff0000000000000,
      0xfff0000000000000, 0x8000000000000000, 0x0000000000000001, 0x7fefffffffffffff, 0x3fb999999999999a};
  // The fixed seed gives the same 490 random patterns on every run.
  std::mt19937_64 random(15);
  while (lreals.size() < 500) {
    uint64_t bits = random();
    // bits >> 52 & 0x7ff is the exponent field of an IEEE double. Leaving out the value 0x7ff
    // keeps NaNs and infinities out of the random set, so those come only from the fixed list.
    if ((bits >> 52 & 0x7ff) != 0x7ff) lreals.push_back(bits);
  }
  // Builds an ARRAY holding n zeros; the inner lambda makes the text "0,0,...,0".
  auto array = [](const char* type, size_t n) {
    return std::string("{\"type\": \"ARRAY\", \"elementType\": \"") + type + "\", \"values\": [" + [&] {
      std::string zeros;
      for (size_t i = 0; i < n; ++i) zeros += i ? ",0" : "0";
      return zeros;
    }() + "]}";
  };
  Store store;
  store.load(tree("\"R\": " + array("REAL", reals.size()) + ", \"L\": " + array("LREAL", lreals.size())));
  // Copies an object's bytes in host order, the same order that setRaw and getRaw use.
  auto bytes = [](const void* p, size_t n) {
    return std::vector<uint8_t>(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  };
  // setRaw puts each bit pattern in directly, with no text step in between.
  for (size_t i = 0; i < reals.size(); ++i) store.setRaw("R[" + std::to_string(i) + "]", bytes(&reals[i], 4));
  for (size_t i = 0; i < lreals.size(); ++i)
    store.setRaw("L[" + std::to_string(i) + "]", bytes(&lreals[i], 8));
  std::string dump;
  ASSERT_EQ(store.dump("", dump), KALPAPI_OK);
  // The usual quiet NaN 0x7fc00000 is dumped as plain "NaN". The negative NaN 0xffc00000 keeps its
  // bits in the NaN(0x...) form, and a negative infinity is dumped as "-Infinity".
  EXPECT_NE(dump.find(R"({"type":"REAL","value":"NaN"})"), std::string::npos) << dump.substr(0, 400);
  EXPECT_NE(dump.find(R"x("value":"NaN(0xffc00000)")x"), std::string::npos);
  EXPECT_NE(dump.find(R"("value":"-Infinity")"), std::string::npos);
  Store again;
  again.load(dump);
  // Comparing raw bytes catches any change of sign, NaN payload or last bit after the reload.
  for (size_t i = 0; i < reals.size(); ++i)
    EXPECT_EQ(again.getRaw("R[" + std::to_string(i) + "]"), bytes(&reals[i], 4))
        << "REAL " << std::hex << reals[i];
  for (size_t i = 0; i < lreals.size(); ++i)
    EXPECT_EQ(again.getRaw("L[" + std::to_string(i) + "]"), bytes(&lreals[i], 8))
        << "LREAL " << std::hex << lreals[i];
}

TEST(KalpStoreSimulation, CounterWrapsAndToggleFlipsOncePerPeriod) {
  Store store;
  store.load(tree(R"("C": {"type": "UINT8", "value": 254, "simulate": {"kind": "counter", "periodMs": 100}},
                     "T": {"type": "BOOL", "simulate": {"kind": "toggle", "periodMs": 100}},
                     "S": {"type": "SINT16", "simulate": {"kind": "sine", "periodMs": 1000, "amplitude": 50}})"));
  auto start = std::chrono::steady_clock::now();
  // At the start no period has passed yet, so C still reads 254.
  EXPECT_TRUE(store.tick(start));
  EXPECT_EQ(store.getText("C"), "254");  // nothing due yet
  // After 150 ms one 100 ms period is complete: the counter steps once to 255 and the toggle flips
  // from its default FALSE to TRUE.
  store.tick(start + std::chrono::milliseconds(150));
  EXPECT_EQ(store.getText("C"), "255");
  EXPECT_EQ(store.getText("T"), "TRUE");
  // At 260 ms the second period is complete: the UINT8 counter wraps from 255 to 0 and the toggle
  // flips back to FALSE.
  store.tick(start + std::chrono::milliseconds(260));
  EXPECT_EQ(store.getText("C"), "0");
  EXPECT_EQ(store.getText("T"), "FALSE");
  // The sine value must stay within plus or minus the amplitude of 50.
  int sine = std::stoi(store.getText("S"));
  EXPECT_GE(sine, -50);
  EXPECT_LE(sine, 50);
}
