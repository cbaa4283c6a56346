// Payload layouts, quality, batches and gzip over the in-process variable store: every layout of
// a tree with nested arrays parses as strict JSON and gives back the values; failed reads are
// marked, not dropped; templates are refused with the position of their fault.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <zlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "GVPvariable.h"
#include "KalpInproc.h"
#include "PayloadCodec.h"
#include "PayloadLayout.h"

namespace {

using Node = std::shared_ptr<GVPvariable>;
using Values = std::map<std::string, std::string>;  // member path -> value as JSON text

// A struct holding an array of structs that hold arrays (one not from 0), a string that needs
// escapes and non-ASCII text, a REAL that needs the shortest form, and a scalar root.
const char* kTree = R"({"variables": {
  "APPL.L.Line": {"type": "STRUCT", "members": {
    "Cells": {"type": "ARRAY", "lowerBound": 1, "elements": [
      {"type": "STRUCT", "members": {"t": {"type": "REAL", "value": 0.1}, "on": {"type": "BOOL", "value": 1},
        "hist": {"type": "ARRAY", "elementType": "SINT16", "values": [-1, 2]}}},
      {"type": "STRUCT", "members": {"t": {"type": "REAL", "value": -2.5}, "on": {"type": "BOOL", "value": 0},
        "hist": {"type": "ARRAY", "lowerBound": 3, "elementType": "SINT16", "values": [3, 4]}}}]},
    "Label": {"type": "STRING", "value": "a \"b\" \u00b0C"}}},
  "APPL.L.Count": {"type": "UINT64", "value": 18446744073709551615}
}})";

// Keys are member paths without the "APPL.L." prefix, and array indexes start at each array's
// lower bound: Cells runs 1..2, the first hist 0..1 and the second hist 3..4. The REAL 0.1 is held
// in 32 bits, so it widens to a double whose shortest round-trip text is 0.10000000149011612. The
// largest UINT64 must stay an exact integer. The label is compared as JSON text, quotes and
// escapes included. The literal is split after "\xb0" because "C" is a hex digit and would
// otherwise extend the escape.
const Values kExpected = {
    {"Line.Cells[1].t", "0.10000000149011612"}, {"Line.Cells[1].on", "true"},
    {"Line.Cells[1].hist[0]", "-1"},            {"Line.Cells[1].hist[1]", "2"},
    {"Line.Cells[2].t", "-2.5"},                {"Line.Cells[2].on", "false"},
    {"Line.Cells[2].hist[3]", "3"},             {"Line.Cells[2].hist[4]", "4"},
    {"Line.Label", "\"a \\\"b\\\" \xc2\xb0" "C\""},   {"Count", "18446744073709551615"}};

// Serializes through PayloadWriter rather than rapidjson's own Writer, so every value compared
// against kExpected goes through the codec's number and string formatting. The copy takes
// GetSize() bytes instead of stopping at the first NUL.
std::string text(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  PayloadWriter writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Validating the encoding rejects payloads with bad UTF-8. Full precision makes doubles parse
// exactly, so a payload that rounded 0.10000000149011612 would not compare equal by accident.
rapidjson::Document strictParse(const std::string& payload) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag>(payload.c_str(),
                                                                                                payload.size());
  // EXPECT rather than ASSERT: a parse error is recorded with its text, offset and the whole
  // payload, and the (empty) document is still returned so the test carries on.
  EXPECT_FALSE(document.HasParseError())
      << rapidjson::GetParseError_En(document.GetParseError()) << " at " << document.GetErrorOffset() << " in "
      << payload;
  return document;
}

// The consumer of the tree layout: walks objects and arrays, using the bound members for the
// element indexes.
void rebuildTree(const rapidjson::Value& value, const std::string& path, Values& out) {
  // Objects recurse member by member and arrays element by element. Every other value becomes a
  // leaf whose path maps to its JSON text.
  if (value.IsObject()) {
    for (auto m = value.MemberBegin(); m != value.MemberEnd(); ++m) {
      const std::string name = m->name.GetString();
      // Bound members describe arrays and are not values, so they are skipped here. They are only
      // looked up by the array they belong to.
      if (name.rfind("LowerBound_", 0) == 0 || name.rfind("UpperBound_", 0) == 0) continue;
      const rapidjson::Value* lower = nullptr;
      const std::string lowerName = "LowerBound_" + name;
      // For "hist" this looks up "LowerBound_hist". The second Cells element carries 3, so its
      // elements become hist[3] and hist[4]. With no bound member the first index is 0.
      if (value.HasMember(lowerName.c_str())) lower = &value[lowerName.c_str()];
      // An empty path means a member of the document root, such as "Count", so it gets no leading
      // dot.
      const std::string child = path.empty() ? name : path + "." + name;
      if (m->value.IsArray()) {
        const int64_t first = lower ? lower->GetInt64() : 0;
        for (rapidjson::SizeType i = 0; i < m->value.Size(); ++i)
          rebuildTree(m->value[i], child + "[" + std::to_string(first + i) + "]", out);
      } else {
        rebuildTree(m->value, child, out);
      }
    }
  } else {
    // A scalar root such as Count reaches this branch directly, one level below the document.
    out[path] = text(value);
  }
}

// Turns the messages of any layout back into the same path-to-JSON-text map as kExpected. This
// lets one expected table check all five layouts.
Values rebuild(PayloadLayout layout, const std::vector<LayoutMessage>& messages) {
  Values out;
  // Topic-per-member sends one message per leaf, with the subtopic as path and the payload as
  // plain text rather than JSON.
  if (layout == PayloadLayout::TopicPerMember) {
    for (const LayoutMessage& m : messages) {
      EXPECT_FALSE(m.json);
      // Raw text: a string member's text is the string itself.
      out[m.subtopic] = m.subtopic == "Line.Label" ? "\"" + std::string("a \\\"b\\\" \xc2\xb0" "C") + "\""
                                                   : m.payload;
      if (m.subtopic == "Line.Label") {
        EXPECT_EQ(m.payload, "a \"b\" \xc2\xb0" "C");
      }
    }
    return out;
  }
  // Every other layout must produce exactly one message. If there is none, at(0) throws, and gtest
  // reports the throw as a failure.
  EXPECT_EQ(messages.size(), 1u);
  const rapidjson::Document document = strictParse(messages.at(0).payload);
  switch (layout) {
    case PayloadLayout::Tree:
      rebuildTree(document, "", out);
      break;
    case PayloadLayout::Flat:
      for (auto m = document.MemberBegin(); m != document.MemberEnd(); ++m) out[m->name.GetString()] = text(m->value);
      break;
    // Each sample carries its own timestamp. "T" is the timestamp text the test hands to
    // encodeLayout.
    case PayloadLayout::Samples:
      for (const rapidjson::Value& s : document.GetArray()) {
        EXPECT_STREQ(s["ts"].GetString(), "T");
        out[s["name"].GetString()] = text(s["value"]);
      }
      break;
    // "set" and "client" come from LayoutOptions. The client "c\"1" holds a quote, so this also
    // checks that the {client} placeholder emits escaped JSON.
    case PayloadLayout::Template:
      EXPECT_STREQ(document["set"].GetString(), "Set:0");
      EXPECT_STREQ(document["client"].GetString(), "c\"1");
      for (const rapidjson::Value& s : document["m"].GetArray()) out[s["n"].GetString()] = text(s["v"]);
      break;
    // Handled by the early return above; listed so the switch names every layout.
    case PayloadLayout::TopicPerMember:
      break;
  }
  return out;
}

class PayloadLayoutTest : public ::testing::Test {
 protected:
  // A zero member pause keeps the snapshot walks from sleeping between members. The tree must be
  // loaded before the variables are bound, and each root is read once so that encoding has values.
  void SetUp() override {
    GVPvariable::setMemberPause(std::chrono::microseconds(0));
    kalpinproc::loadTree(kTree);
    roots = {var("Line"), var("Count")};
    for (const Node& root : roots) root->readSnapshot();
  }
  // Puts back the 10 ms pause so that later tests see the usual walk timing.
  void TearDown() override { GVPvariable::setMemberPause(std::chrono::milliseconds(10)); }
  static Node var(const std::string& name) { return std::make_shared<GVPvariable>("APPL.L.", name, false); }

  // set and client are filled in for every layout but only appear in the template layout. The
  // envelope is parsed with true because it must hold {members}, and the member template with
  // false because it may not. The member template names {quality} even though quality is off in
  // these tests.
  LayoutOptions options(PayloadLayout layout) const {
    LayoutOptions o;
    o.layout = layout;
    o.set = "Set:0";
    o.client = "c\"1";
    if (layout == PayloadLayout::Template) {
      o.envelope = parsePayloadTemplate("{\"set\":{set},\"client\":{client},\"m\":[{members}]}", "strPayloadTemplate", true);
      o.memberTemplate = parsePayloadTemplate("{\"n\":{name},\"v\":{value},\"q\":{quality}}", "strMemberTemplate", false);
    }
    return o;
  }

  std::vector<Node> roots;
};

const PayloadLayout kLayouts[] = {PayloadLayout::Tree, PayloadLayout::Flat, PayloadLayout::Samples,
                                  PayloadLayout::TopicPerMember, PayloadLayout::Template};

// A null qualities pointer encodes without any quality information. The trace names the layout by
// its enum number when an expectation fails.
TEST_F(PayloadLayoutTest, EveryLayoutIsStrictJsonAndGivesBackEveryValue) {
  for (const PayloadLayout layout : kLayouts) {
    SCOPED_TRACE(static_cast<int>(layout));
    std::vector<LayoutMessage> messages;
    encodeLayout(options(layout), roots, nullptr, "T", messages);
    EXPECT_EQ(rebuild(layout, messages), kExpected);
  }
  // The tree layout is the tree encoder's payload byte for byte.
  std::vector<LayoutMessage> messages;
  // The same roots are encoded a second time with the tree layout. Its payload must match
  // snapshotToJSON exactly.
  encodeLayout(options(PayloadLayout::Tree), roots, nullptr, "T", messages);
  rapidjson::StringBuffer buffer;
  snapshotToJSON(roots, buffer);
  EXPECT_EQ(messages.at(0).payload, buffer.GetString());
}

TEST_F(PayloadLayoutTest, FailedReadsAreMarkedWithTheirLastValues) {
  // Count fails now (its last read value is kept); the server not answering is stale.
  kalpinproc::setFault("APPL.L.Count", "read", 0x81000002);
  // One entry per root, in the order of roots. Line's default-constructed entry is expected to
  // come out as "good" below.
  std::vector<RootQuality> qualities(2);
  try {
    // The injected fault makes this read throw. FAIL() runs only if it does not.
    roots[1]->readSnapshot();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // failedRead turns the thrown error into a root quality. Its error code gives Bad here, while
    // the code ending in 03 on the next check gives Stale.
    qualities[1] = failedRead(e, true);
  }
  EXPECT_EQ(qualities[1].quality, Quality::Bad);
  EXPECT_EQ(failedRead(std::runtime_error("read failed with 0x81000003."), true).quality, Quality::Stale);

  LayoutOptions o = options(PayloadLayout::Samples);
  // With quality on, each sample carries a "quality" member, and failed samples also carry a
  // "reason".
  o.quality = true;
  std::vector<LayoutMessage> messages;
  encodeLayout(o, roots, &qualities, "T", messages);
  const rapidjson::Document samples = strictParse(messages.at(0).payload);
  for (const rapidjson::Value& s : samples.GetArray()) {
    const bool count = std::string(s["name"].GetString()) == "Count";
    EXPECT_STREQ(s["quality"].GetString(), count ? "bad" : "good");
    EXPECT_EQ(s.HasMember("reason"), count);
    if (count) {
      // The failed root still reports the value from SetUp's successful read, not a cleared one.
      EXPECT_EQ(text(s["value"]), "18446744073709551615");
    }
  }

  // A root never read is null; the tree names the worst quality and the reason per root.
  qualities[1].hasValue = false;
  o.layout = PayloadLayout::Tree;
  messages.clear();
  encodeLayout(o, roots, &qualities, "T", messages);
  const rapidjson::Document tree = strictParse(messages.at(0).payload);
  EXPECT_TRUE(tree["Count"].IsNull());
  // The tree carries one quality for the whole payload, the worst over all roots. The reason is
  // prefixed with the root's name and quotes the read error.
  EXPECT_STREQ(tree["quality"].GetString(), "bad");
  EXPECT_EQ(std::string(tree["qualityReason"].GetString()),
            "Count: KalpApiVarRead() of variable Count's value failed with 0x81000002.");
  // Flat: per member; topic-per-member: the failed member is left out, the set's quality on its
  // own topic.
  o.layout = PayloadLayout::Flat;
  messages.clear();
  encodeLayout(o, roots, &qualities, "T", messages);
  const rapidjson::Document flat = strictParse(messages.at(0).payload);
  // The flat layout adds a "<path>@quality" member beside each leaf, including leaves nested in
  // arrays.
  EXPECT_STREQ(flat["Count@quality"].GetString(), "bad");
  EXPECT_STREQ(flat["Line.Cells[2].hist[4]@quality"].GetString(), "good");
  o.layout = PayloadLayout::TopicPerMember;
  messages.clear();
  encodeLayout(o, roots, &qualities, "T", messages);
  // The quality message comes last, after every member message. It starts with the quality word
  // and then the root-named reason.
  EXPECT_EQ(messages.back().subtopic, "quality");
  EXPECT_EQ(messages.back().payload.rfind("bad: Count: ", 0), 0u) << messages.back().payload;
  for (const LayoutMessage& m : messages) EXPECT_NE(m.subtopic, "Count");
}

// Each position is a zero-based offset into the template. In {"v":{valeu}} the placeholder's "{"
// is at 5. In [{members},{members}] the second one starts at 11, after "[", nine characters and
// ",". A missing {members} is reported at the end of the text, which is 7 for {"a":1}.
TEST(PayloadTemplate, FaultsAreRefusedWithTheirPosition) {
  struct Case {
    const char* text;
    bool envelope;
    const char* message;
  } cases[] = {
      {"{\"v\":{valeu}}", false, "strMemberTemplate has the unknown placeholder {valeu} at position 5"},
      {"{\"v\":{value", false, "strMemberTemplate has an unclosed placeholder at position 5"},
      {"[{members}]", false, "strMemberTemplate may not hold {members} at position 1"},
      {"[{members},{members}]", true, "strPayloadTemplate holds {members} twice at position 11"},
      {"{\"a\":1}", true, "strPayloadTemplate needs {members} at position 7"},
  };
  // A template that is accepted is a failure. find() rather than equality lets the message carry
  // more text around the expected part.
  for (const Case& c : cases) {
    try {
      parsePayloadTemplate(c.text, c.envelope ? "strPayloadTemplate" : "strMemberTemplate", c.envelope);
      ADD_FAILURE() << c.text << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // JSON's own braces are text: "{" before a quote, a digit or a space is no placeholder.
  EXPECT_EQ(parsePayloadTemplate("{ \"a\":{1}, {members}}", "strPayloadTemplate", true).size(), 3u);

  // Placeholders in place, the text around them must make JSON: a member template with a
  // trailing comma is refused, with the offset in a sample payload.
  const PayloadTemplate envelope = parsePayloadTemplate("{\"m\":[{members}]}", "strPayloadTemplate", true);
  EXPECT_NO_THROW(checkTemplateGivesJson(envelope, parsePayloadTemplate("{\"n\":{name},\"v\":{value}}", "m", false)));
  try {
    checkTemplateGivesJson(envelope, parsePayloadTemplate("{\"n\":{name},}", "m", false));
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Bad publish configuration: strPayloadTemplate with strMemberTemplate does not give JSON (Missing a "
                 "name for object member. at offset 15 of the sample payload {\"m\":[{\"n\":\"x\",},{\"n\":\"x\",}]}).");
  }
}

// Each pair becomes {"ts":...,"payload":...} in input order. The payload text is embedded as JSON
// rather than as a quoted string.
TEST(PayloadBatchAndGzip, BatchIsOrderedSamplesAndGzipInflatesToThePayload) {
  const std::string batch = batchPayload({{"t1", "{\"a\":1}"}, {"t2", "[1,2]"}});
  EXPECT_EQ(batch, "[{\"ts\":\"t1\",\"payload\":{\"a\":1}},{\"ts\":\"t2\",\"payload\":[1,2]}]");

  const std::string compressed = gzipCompress(batch);
  ASSERT_GE(compressed.size(), 2u);
  // Every gzip stream starts with the two bytes 1f 8b.
  EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x1f);  // the gzip magic
  EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0x8b);
  z_stream stream{};
  // A window-bits value of 15 + 16 tells zlib to expect a gzip header and trailer rather than a
  // zlib one.
  ASSERT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  // Sixteen spare bytes mean longer output would still be written out in full and then fail the
  // comparison, rather than stopping the stream early. A single Z_FINISH call must reach
  // Z_STREAM_END, so the whole stream has to fit in this buffer.
  std::string out(batch.size() + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  // The buffer is cut to the bytes actually produced before comparing.
  out.resize(stream.total_out);
  inflateEnd(&stream);
  EXPECT_EQ(out, batch);
}

}  // namespace
