// Payload layouts, quality, batches and gzip: see PayloadLayout.h.
#include "PayloadLayout.h"

#include <zlib.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

#include "PayloadCodec.h"

namespace {

// Type code of an array node; isStructured uses it to tell an array with elements from an empty
// one.
constexpr uint32_t kArray = 24;

// True for nodes the walk descends into: an array with at least one child, or a node of type code
// 25 or 990. An array with no children counts as a leaf, so it is visited once and written on its
// own, which the codec writes as null.
bool isStructured(GVPvariable& node) {
  const uint32_t type = node.getType();
  return (type == kArray && !node.getChildren().empty()) || type == 25 || type == 990;
}

// Calls visit(path, node, root) for each member of roots, in order. The path is built in one
// text that grows and shrinks with the walk, and nodes are passed as the trees hold them: a walk
// makes no copies.
template <typename Visit>
void walk(const std::shared_ptr<GVPvariable>& node, std::string& path, size_t root, Visit& visit) {
  // Leaves, including empty arrays, are handed to visit with the path as it stands; only
  // structured nodes go on to their children.
  if (!isStructured(*node)) {
    visit(path, node, root);
    return;
  }
  // Null children are skipped without a visit. Each child's name is appended to the shared path
  // and cut off again afterwards, so siblings start from the parent's path. Element names starting
  // with '[' get no dot: "aTemp" + "[2]" gives "aTemp[2]", while "Drive" + "Speed" gives
  // "Drive.Speed". An empty name adds nothing.
  for (const std::shared_ptr<GVPvariable>& child : node->getChildren()) {
    if (!child) continue;
    const size_t length = path.size();
    const std::string& name = child->getName();
    if (!name.empty() && name[0] != '[') path += '.';
    path += name;
    walk(child, path, root, visit);
    path.resize(length);
  }
}

// The root index r is passed through to visit so that callers can look up that root's quality. The
// path is reset to the root's own name for each root, and null roots are skipped.
template <typename Visit>
void forEachMember(const std::vector<std::shared_ptr<GVPvariable>>& roots, Visit&& visit) {
  std::string path;
  for (size_t r = 0; r < roots.size(); ++r) {
    if (!roots[r]) continue;
    path = roots[r]->getName();
    walk(roots[r], path, r, visit);
  }
}

// The calling thread's two buffers that payloads are written into, cleared: they keep their
// capacity from payload to payload, as the publish worker's own buffer does for the tree.
rapidjson::StringBuffer& scratch(int which) {
  // Two buffers per thread, so that encodeTemplate can render its envelope into one while the
  // joined members stay alive in the other. Each call clears the buffer, so a caller must not
  // still be using a buffer from an earlier call with the same index.
  thread_local rapidjson::StringBuffer buffers[2];
  buffers[which].Clear();
  return buffers[which];
}

const RootQuality kGood{};

// A missing quality list, or a root index beyond its end, yields a default-constructed
// RootQuality.
const RootQuality& qualityOf(const std::vector<RootQuality>* qualities, size_t root) {
  return qualities != nullptr && root < qualities->size() ? (*qualities)[root] : kGood;
}

// The worst quality of the roots (stale before bad before good) and the reasons of those that
// are not good, "<root>: <reason>" joined by "; ".
RootQuality setQuality(const std::vector<std::shared_ptr<GVPvariable>>& roots,
                       const std::vector<RootQuality>* qualities) {
  // With no qualities the default RootQuality is returned. Once a root is Stale the result stays
  // Stale; a Bad root only sets Bad while nothing Stale has been seen. The reasons of all non-good
  // roots are joined in root order: "A: x; B: y".
  RootQuality worst;
  if (qualities == nullptr) return worst;
  for (size_t r = 0; r < roots.size() && r < qualities->size(); ++r) {
    const RootQuality& q = (*qualities)[r];
    if (q.quality == Quality::Good) continue;
    if (worst.quality != Quality::Stale) worst.quality = q.quality;
    if (!worst.reason.empty()) worst.reason += "; ";
    worst.reason += (roots[r] ? roots[r]->getName() : std::string()) + ": " + q.reason;
  }
  return worst;
}

// The member's value from its snapshot, or null when its root was never read.
void writeValue(PayloadWriter& writer, const std::shared_ptr<GVPvariable>& node, const RootQuality& quality) {
  // A root whose read never produced a value writes null instead of its snapshot.
  if (!quality.hasValue) {
    writer.Null();
    return;
  }
  nodeSnapshotToJSON(node, writer);
}

void writeText(PayloadWriter& writer, const std::string& text) { textToJSON(writer, text); }

// text as a JSON string, for writing with RawValue wherever it recurs.
std::string jsonText(const std::string& text) {
  // Uses its own buffer instead of scratch, so it can be called while a scratch buffer is being
  // filled; encodeSamples and encodeTemplate rely on this.
  rapidjson::StringBuffer buffer;
  PayloadWriter writer(buffer);
  writeText(writer, text);
  return std::string(buffer.GetString(), buffer.GetSize());
}

void writeRawString(PayloadWriter& writer, const std::string& json) {
  // Inserts already-encoded JSON text without escaping it again. The text must be a complete JSON
  // string, such as one made by jsonText.
  writer.RawValue(json.data(), json.size(), rapidjson::kStringType);
}

void encodeTree(const std::vector<std::shared_ptr<GVPvariable>>& roots, const std::vector<RootQuality>* qualities,
                std::string& out) {
  rapidjson::StringBuffer& buffer = scratch(0);
  // No allocator is passed, so the writer makes its own, with an initial nesting stack capacity of
  // 32.
  PayloadWriter writer(buffer, nullptr, 32);
  writer.StartObject();
  for (size_t r = 0; r < roots.size(); ++r) {
    if (!roots[r]) continue;
    textToJSON(writer, roots[r]->getName());
    writeValue(writer, roots[r], qualityOf(qualities, r));
  }
  // The "quality" member is written only when quality reporting is on; qualityReason follows only
  // when the combined quality is not good.
  if (qualities != nullptr) {
    const RootQuality q = setQuality(roots, qualities);
    writer.Key("quality");
    writer.String(qualityText(q.quality));
    if (q.quality != Quality::Good) {
      writer.Key("qualityReason");
      writeText(writer, q.reason);
    }
  }
  writer.EndObject();
  out.assign(buffer.GetString(), buffer.GetSize());
}

void encodeFlat(const std::vector<std::shared_ptr<GVPvariable>>& roots, const std::vector<RootQuality>* qualities,
                std::string& out) {
  rapidjson::StringBuffer& buffer = scratch(0);
  PayloadWriter writer(buffer, nullptr, 32);
  writer.StartObject();
  // Each leaf becomes one member keyed by its full path. With qualities on, it also gets
  // "<path>@quality" and, when not good, "<path>@reason". For example "Drive.Speed" comes with
  // "Drive.Speed@quality".
  forEachMember(roots, [&](std::string& path, const std::shared_ptr<GVPvariable>& node, size_t root) {
    const RootQuality& q = qualityOf(qualities, root);
    textToJSON(writer, path);
    writeValue(writer, node, q);
    if (qualities == nullptr) return;
    // The suffixes are appended to the walk's shared path, so the path must be cut back to its
    // saved length before returning; walk and the next sibling expect it unchanged.
    const size_t length = path.size();
    path += "@quality";
    textToJSON(writer, path);
    writer.String(qualityText(q.quality));
    if (q.quality != Quality::Good) {
      path.resize(length);
      path += "@reason";
      textToJSON(writer, path);
      writeText(writer, q.reason);
    }
    path.resize(length);
  });
  writer.EndObject();
  out.assign(buffer.GetString(), buffer.GetSize());
}

void encodeSamples(const std::vector<std::shared_ptr<GVPvariable>>& roots, const std::vector<RootQuality>* qualities,
                   const std::string& ts, std::string& out) {
  rapidjson::StringBuffer& buffer = scratch(0);
  PayloadWriter writer(buffer, nullptr, 32);
  const std::string tsJson = jsonText(ts);
  writer.StartArray();
  // One object per leaf, all carrying the same timestamp. That timestamp is encoded once into
  // tsJson before the walk and inserted raw for every member.
  forEachMember(roots, [&](const std::string& path, const std::shared_ptr<GVPvariable>& node, size_t root) {
    const RootQuality& q = qualityOf(qualities, root);
    writer.StartObject();
    writer.PlainString("name", 4);
    textToJSON(writer, path);
    writer.PlainString("value", 5);
    writeValue(writer, node, q);
    writer.PlainString("ts", 2);
    writeRawString(writer, tsJson);
    if (qualities != nullptr) {
      writer.PlainString("quality", 7);
      writer.String(qualityText(q.quality));
      if (q.quality != Quality::Good) {
        writer.PlainString("reason", 6);
        writeText(writer, q.reason);
      }
    }
    writer.EndObject();
  });
  writer.EndArray();
  out.assign(buffer.GetString(), buffer.GetSize());
}

void encodeTopicPerMember(const std::vector<std::shared_ptr<GVPvariable>>& roots,
                          const std::vector<RootQuality>* qualities, std::vector<LayoutMessage>& out) {
  rapidjson::StringBuffer& buffer = scratch(0);
  PayloadWriter writer(buffer);
  forEachMember(roots, [&](const std::string& path, const std::shared_ptr<GVPvariable>& node, size_t root) {
    const RootQuality& q = qualityOf(qualities, root);
    // Members of a root that is not good produce no message at all; their state appears only in
    // the trailing "quality" message.
    if (q.quality != Quality::Good) return;
    LayoutMessage message{path, {}, false};
    // A string goes out as its text (valid UTF-8, as the encoder makes it): the JSON string
    // without its quotes and escapes.
    const std::string* raw = node->getSnapshotText();
    // The writer must be Reset for each member, because after one complete root value a rapidjson
    // Writer accepts no further value.
    buffer.Clear();
    writer.Reset(buffer);
    writeValue(writer, node, q);
    message.payload.assign(buffer.GetString(), buffer.GetSize());
    // For a string snapshot, the JSON string is parsed back, which drops its quotes and escapes:
    // "\"a\\\"b\"" becomes a"b. Any other value stays as JSON text.
    if (raw != nullptr && !message.payload.empty() && message.payload.front() == '"') {
      rapidjson::Document parsed;
      parsed.Parse(message.payload.c_str(), message.payload.size());
      if (parsed.IsString()) message.payload.assign(parsed.GetString(), parsed.GetStringLength());
    }
    out.push_back(std::move(message));
  });
  if (qualities != nullptr) {
    const RootQuality q = setQuality(roots, qualities);
    std::string text = qualityText(q.quality);
    if (q.quality != Quality::Good) text += ": " + q.reason;
    // When qualities are on, one extra message goes to the name "quality", with a text like "bad:
    // Drive: <reason>".
    out.push_back({"quality", std::move(text), false});
  }
}

// Writes pieces into buffer: the texts as they are, each placeholder as one JSON value through
// writer (reset for each, so that every value is a whole JSON text of its own).
void render(const PayloadTemplate& pieces, const std::string* path, const std::shared_ptr<GVPvariable>* node,
            const RootQuality& quality, const LayoutOptions& options, const std::string& tsJson,
            const rapidjson::StringBuffer* members, rapidjson::StringBuffer& buffer, PayloadWriter& writer) {
  for (const TemplatePiece& piece : pieces) {
    if (piece.kind == TemplatePiece::Text) {
      // Literal text and the joined members are copied into the buffer byte for byte. The template
      // check made at configuration time is what makes the result JSON.
      std::memcpy(buffer.Push(piece.text.size()), piece.text.data(), piece.text.size());
      continue;
    }
    if (piece.kind == TemplatePiece::Members) {
      if (members != nullptr) std::memcpy(buffer.Push(members->GetSize()), members->GetString(), members->GetSize());
      continue;
    }
    // Reset before each placeholder lets every placeholder be written as a complete JSON value of
    // its own, at any position in the text.
    writer.Reset(buffer);
    switch (piece.kind) {
      case TemplatePiece::Name:
        if (path != nullptr) {
          textToJSON(writer, *path);
        } else {
          writer.Null();
        }
        break;
      case TemplatePiece::Value:
        if (node != nullptr) {
          writeValue(writer, *node, quality);
        } else {
          writer.Null();
        }
        break;
      case TemplatePiece::Ts:
        writeRawString(writer, tsJson);
        break;
      case TemplatePiece::QualityText:
        writer.String(qualityText(quality.quality));
        break;
      case TemplatePiece::Set:
        writeText(writer, options.set);
        break;
      case TemplatePiece::Client:
        writeText(writer, options.client);
        break;
      case TemplatePiece::Text:
      case TemplatePiece::Members:
        break;
    }
  }
}

void encodeTemplate(const LayoutOptions& options, const std::vector<std::shared_ptr<GVPvariable>>& roots,
                    const std::vector<RootQuality>* qualities, const std::string& ts, std::string& out) {
  const std::string tsJson = jsonText(ts);
  rapidjson::StringBuffer& joined = scratch(0);
  PayloadWriter writer(joined);
  bool first = true;
  forEachMember(roots, [&](const std::string& path, const std::shared_ptr<GVPvariable>& node, size_t root) {
    // Rendered members are separated by commas; no comma comes before the first one or after the
    // last.
    if (!first) joined.Put(',');
    first = false;
    render(options.memberTemplate, &path, &node, qualityOf(qualities, root), options, tsJson, nullptr, joined,
           writer);
  });
  rapidjson::StringBuffer& envelope = scratch(1);
  // The envelope gets the combined quality of all roots. With quality off, setQuality returns the
  // default RootQuality.
  render(options.envelope, nullptr, nullptr, setQuality(roots, qualities), options, tsJson, &joined, envelope,
         writer);
  out.assign(envelope.GetString(), envelope.GetSize());
}

std::atomic<uint64_t> gzipBefore{0};
std::atomic<uint64_t> gzipAfter{0};

}  // namespace

PayloadLayout parsePayloadLayout(const std::string& text) {
  // An empty setting means the tree layout. Any other unknown text throws, so a misspelled layout
  // stops the configuration instead of falling back to tree.
  if (text.empty() || text == "tree") return PayloadLayout::Tree;
  if (text == "flat") return PayloadLayout::Flat;
  if (text == "samples") return PayloadLayout::Samples;
  if (text == "topic-per-member") return PayloadLayout::TopicPerMember;
  if (text == "template") return PayloadLayout::Template;
  throw std::runtime_error("Bad publish configuration: strPayloadLayout \"" + text +
                           "\" is none of tree, flat, samples, topic-per-member, template.");
}

const char* qualityText(Quality quality) {
  switch (quality) {
    case Quality::Good:
      return "good";
    case Quality::Bad:
      return "bad";
    case Quality::Stale:
      return "stale";
  }
  // Reached only for a value outside the three enumerators, which is reported as "bad".
  return "bad";
}

RootQuality failedRead(const std::exception& error, bool hasValue) {
  RootQuality q;
  q.reason = error.what();
  q.hasValue = hasValue;
  std::string upper = q.reason;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The reason is upper-cased before the search, so the code text is found in any letter case.
  // When found, the quality is Stale; otherwise it is Bad.
  q.quality = upper.find("81000003") != std::string::npos ? Quality::Stale : Quality::Bad;
  return q;
}

PayloadTemplate parsePayloadTemplate(const std::string& text, const char* member, bool envelope) {
  static const struct {
    const char* name;
    TemplatePiece::Kind kind;
  } kPlaceholders[] = {{"name", TemplatePiece::Name},       {"value", TemplatePiece::Value},
                       {"ts", TemplatePiece::Ts},           {"quality", TemplatePiece::QualityText},
                       {"set", TemplatePiece::Set},         {"client", TemplatePiece::Client},
                       {"members", TemplatePiece::Members}};
  const auto fail = [&](size_t at, const std::string& what) {
    throw std::runtime_error("Bad publish configuration: " + std::string(member) + " " + what + " at position " +
                             std::to_string(at) + " (text is \"" + text + "\").");
  };
  PayloadTemplate pieces;
  size_t membersAt = std::string::npos;
  std::string literal;
  for (size_t at = 0; at < text.size();) {
    // A '{' opens a placeholder only when a lowercase letter follows it. JSON braces such as
    // {"a":1} therefore stay literal text.
    const bool placeholder = text[at] == '{' && at + 1 < text.size() && std::islower(static_cast<unsigned char>(text[at + 1]));
    if (!placeholder) {
      literal += text[at++];
      continue;
    }
    size_t end = at + 1;
    while (end < text.size() && std::islower(static_cast<unsigned char>(text[end]))) ++end;
    if (end >= text.size() || text[end] != '}') fail(at, "has an unclosed placeholder");
    const std::string name = text.substr(at + 1, end - at - 1);
    const auto* found = std::find_if(std::begin(kPlaceholders), std::end(kPlaceholders),
                                     [&](const auto& p) { return name == p.name; });
    if (found == std::end(kPlaceholders)) fail(at, "has the unknown placeholder {" + name + "}");
    if (found->kind == TemplatePiece::Members) {
      if (!envelope) fail(at, "may not hold {members}");
      if (membersAt != std::string::npos) fail(at, "holds {members} twice");
      membersAt = at;
    }
    // Pending literal text is flushed before each placeholder. "{\"v\":{value}}" gives Text
    // "{\"v\":", Value, and Text "}".
    if (!literal.empty()) pieces.push_back({TemplatePiece::Text, std::move(literal)});
    literal.clear();
    pieces.push_back({found->kind, {}});
    at = end + 1;
  }
  if (!literal.empty()) pieces.push_back({TemplatePiece::Text, std::move(literal)});
  // An envelope must hold {members} exactly once; a member template may not hold it at all.
  if (envelope && membersAt == std::string::npos) fail(text.size(), "needs {members}");
  return pieces;
}

void checkTemplateGivesJson(const PayloadTemplate& envelope, const PayloadTemplate& memberTemplate) {
  // Builds a sample payload: {value} becomes 1.5 and every other placeholder becomes "x". The
  // envelope wraps two sample members joined by a comma, so the separator that encodeTemplate
  // inserts is checked as well.
  const auto sample = [](const PayloadTemplate& pieces, const std::string& members) {
    std::string out;
    for (const TemplatePiece& piece : pieces) {
      switch (piece.kind) {
        case TemplatePiece::Text:
          out += piece.text;
          break;
        case TemplatePiece::Value:
          out += "1.5";
          break;
        case TemplatePiece::Members:
          out += members;
          break;
        default:
          out += "\"x\"";
          break;
      }
    }
    return out;
  };
  const std::string member = sample(memberTemplate, "");
  const std::string payload = sample(envelope, member + "," + member);
  rapidjson::Document document;
  // Iterative parsing avoids recursion on deeply nested templates; encoding validation rejects
  // template text that is not valid UTF-8.
  document.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(payload.c_str(),
                                                                                            payload.size());
  if (document.HasParseError())
    throw std::runtime_error("Bad publish configuration: strPayloadTemplate with strMemberTemplate does not give JSON (" +
                             std::string(rapidjson::GetParseError_En(document.GetParseError())) + " at offset " +
                             std::to_string(document.GetErrorOffset()) + " of the sample payload " + payload + ").");
}

void encodeLayout(const LayoutOptions& options, const std::vector<std::shared_ptr<GVPvariable>>& roots,
                  const std::vector<RootQuality>* qualities, const std::string& ts,
                  std::vector<LayoutMessage>& out) {
  // With quality reporting off, every encoder behaves as if no qualities were given.
  if (!options.quality) qualities = nullptr;
  if (options.layout == PayloadLayout::Tree) {
    // Each layout except topic-per-member yields exactly one message, appended to out. Messages
    // already in out are kept.
    out.push_back({});
    encodeTree(roots, qualities, out.back().payload);
    return;
  }
  switch (options.layout) {
    case PayloadLayout::Flat:
      out.push_back({});
      encodeFlat(roots, qualities, out.back().payload);
      break;
    case PayloadLayout::Samples:
      out.push_back({});
      encodeSamples(roots, qualities, ts, out.back().payload);
      break;
    case PayloadLayout::TopicPerMember:
      encodeTopicPerMember(roots, qualities, out);
      break;
    case PayloadLayout::Template:
      out.push_back({});
      encodeTemplate(options, roots, qualities, ts, out.back().payload);
      break;
    case PayloadLayout::Tree:
      break;
  }
}

std::string batchPayload(const std::vector<BatchSample>& samples) {
  std::string out = "[";
  size_t size = 2;
  // Capacity estimate: 24 bytes per sample cover the fixed text {"ts":,"payload":}, the separating
  // comma and the two quotes around ts.
  for (const BatchSample& sample : samples) size += sample.payload.size() + sample.ts.size() + 24;
  out.reserve(size);
  for (const BatchSample& sample : samples) {
    if (out.size() > 1) out += ',';
    out += "{\"ts\":";
    out += jsonText(sample.ts);
    out += ",\"payload\":";
    // Each payload is inserted as it is and must already be a JSON value. A sample gives
    // [{"ts":"t1","payload":{...}}].
    out += sample.payload;
    out += '}';
  }
  out += ']';
  return out;
}

std::string gzipCompress(const std::string& text) {
  z_stream stream{};
  // 15 window bits + 16: the gzip wrapper instead of zlib's.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzipCompress(): deflateInit2 failed.");
  // deflateBound plus slack gives room for the whole gzip output, so one deflate call with
  // Z_FINISH can finish the stream.
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const size_t size = stream.total_out;
  deflateEnd(&stream);
  // deflateEnd runs before the check, so the stream's memory is freed on failure as well.
  if (result != Z_STREAM_END) throw std::runtime_error("gzipCompress(): deflate failed.");
  out.resize(size);
  return out;
}

void countGzip(uint64_t before, uint64_t after) {
  // Relaxed atomics keep each total consistent, but a reader may see before and after from
  // different moments.
  gzipBefore.fetch_add(before, std::memory_order_relaxed);
  gzipAfter.fetch_add(after, std::memory_order_relaxed);
}

GzipCounts gzipCounts() {
  // The two loads are separate, so the pair can straddle a concurrent countGzip call.
  return {gzipBefore.load(std::memory_order_relaxed), gzipAfter.load(std::memory_order_relaxed)};
}
