// Payload layouts: the shapes a JSON set's payload can take besides the variable tree, the
// quality of its values, batches of samples and gzip compression (the publish configuration's
// strPayloadLayout, strPayloadTemplate, strMemberTemplate, xQuality, uiBatchSamples,
// uiBatchMaxMs, xGzip; README "Payload shapes").
//
// Every layout is written from the snapshots the last read took (the values are read once per
// cycle, as for the tree), with the tree encoder's number and text forms (PayloadCodec.h): strict
// UTF-8 JSON, shortest round-trip numbers, null for a value with no JSON form.
//
// Members are the scalars (and strings, and arrays without elements) of the trees, named by
// their path from the root variable: struct and directory members after ".", array elements by
// their index in brackets: "Motor.Speed", "Line[2].Temp".
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "GVPvariable.h"

enum class PayloadLayout { Tree, Flat, Samples, TopicPerMember, Template };

// The layout named text ("tree", "flat", "samples", "topic-per-member", "template"); throws
// std::runtime_error for any other text.
PayloadLayout parsePayloadLayout(const std::string& text);

// Quality of the values of one root variable: good when its read of this cycle went through;
// bad when it failed, with the reason; stale when the variable server did not answer
// (0x81000003). A root that is not good is written with the values of its last read, or null
// when it was never read.
enum class Quality { Good, Bad, Stale };
const char* qualityText(Quality quality);
struct RootQuality {
  Quality quality = Quality::Good;
  std::string reason;     // empty when good
  bool hasValue = true;   // false: never read, written as null
  bool operator==(const RootQuality& other) const { return quality == other.quality; }
  bool operator!=(const RootQuality& other) const { return !(*this == other); }
};
// The quality a failed read's exception stands for: stale for "no communication", else bad.
RootQuality failedRead(const std::exception& error, bool hasValue);

// A user template: text with placeholders {name}, {value}, {ts}, {quality}, {set}, {client}
// (each written as a JSON value: the value as the tree writes it, the others as JSON strings)
// and, in the envelope only, {members}: the member template written once per member, joined by
// ",". A "{" that is not followed by a lower-case letter is plain text (JSON's own braces).
struct TemplatePiece {
  enum Kind { Text, Name, Value, Ts, QualityText, Set, Client, Members } kind = Text;
  std::string text;  // Kind Text only
};
using PayloadTemplate = std::vector<TemplatePiece>;

// Parses text as the template of the configuration member (named in the error); members says
// whether it is the envelope. Throws std::runtime_error naming the position (counted in bytes
// from 0) of an unknown or unclosed placeholder, of {members} missing from or repeated in the
// envelope, or of {members} in a member template.
PayloadTemplate parsePayloadTemplate(const std::string& text, const char* member, bool envelope);

// Renders envelope with two members of memberTemplate from sample values and parses the result
// as strict JSON; throws std::runtime_error naming the fault and its offset in that sample
// payload (which the message shows) when it is not JSON.
void checkTemplateGivesJson(const PayloadTemplate& envelope, const PayloadTemplate& memberTemplate);

struct LayoutOptions {
  PayloadLayout layout = PayloadLayout::Tree;
  bool quality = false;           // xQuality
  PayloadTemplate envelope;       // Template only
  PayloadTemplate memberTemplate; // Template only
  std::string set;                // the set's name, for {set}
  std::string client;             // the client id, for {client}
};

// One message of a payload: published on the set's topic, or for topic-per-member on
// "<topic>/<subtopic>". json: false for the raw values of topic-per-member.
struct LayoutMessage {
  std::string subtopic;
  std::string payload;
  bool json = true;
};

// Writes the payload of roots in options' layout from their snapshots. qualities (one per root)
// is null when quality is off; ts is the sample time text. Appends to out.
//   tree: as snapshotToJSON; with quality, "quality" (worst of the roots) and, when not good,
//     "qualityReason" ("<root>: <reason>" joined by "; ") after the variables.
//   flat: one object, "<member path>": value; with quality each member adds
//     "<member path>@quality" and, when not good, "<member path>@reason".
//   samples: [{"name","value","ts"[,"quality"[,"reason"]]}, ...].
//   topic-per-member: one message per member with the value's text (a string without quotes);
//     with quality a member that is not good publishes nothing, and "<topic>/quality" carries
//     "good" or "<quality>: <reasons>" for the set.
//   template: the envelope with {members} filled.
void encodeLayout(const LayoutOptions& options, const std::vector<std::shared_ptr<GVPvariable>>& roots,
                  const std::vector<RootQuality>* qualities, const std::string& ts,
                  std::vector<LayoutMessage>& out);

// A batch of samples of one set: [{"ts":"<sample time>","payload":<payload>}, ...] in the order
// given.
struct BatchSample {
  std::string ts;
  std::string payload;
};
std::string batchPayload(const std::vector<BatchSample>& samples);

// The gzip form (RFC 1952) of text, at zlib's default level. Throws std::runtime_error when zlib
// fails.
std::string gzipCompress(const std::string& text);

// Bytes of the JSON payloads before and after gzip compression, since the service started.
struct GzipCounts {
  uint64_t before = 0;
  uint64_t after = 0;
};
void countGzip(uint64_t before, uint64_t after);
GzipCounts gzipCounts();

// The content type of a gzip-compressed JSON payload under MQTT 5.
constexpr const char* kGzipJsonContentType = "application/json+gzip";
