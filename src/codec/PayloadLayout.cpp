// Payload layouts, quality, batches and gzip: see PayloadLayout.h.
#include "PayloadLayout.h"

#include <zlib.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

#include "PayloadCodec.h"

namespace {

constexpr uint32_t kArray = 24;

bool isStructured(GVPvariable& node) {
  const uint32_t type = node.getType();
  return (type == kArray && !node.getChildren().empty()) || type == 25 || type == 990;
}

// One member: its path and its scalar node, with the root it belongs to.
struct Member {
  std::string path;
  std::shared_ptr<GVPvariable> node;
  size_t root;
};

void collect(const std::shared_ptr<GVPvariable>& node, const std::string& path, size_t root,
             std::vector<Member>& out) {
  if (!isStructured(*node)) {
    out.push_back({path, node, root});
    return;
  }
  for (const std::shared_ptr<GVPvariable>& child : node->getChildren()) {
    if (!child) continue;
    const std::string& name = child->getName();
    collect(child, name.empty() || name[0] == '[' ? path + name : path + "." + name, root, out);
  }
}

std::vector<Member> members(const std::vector<std::shared_ptr<GVPvariable>>& roots) {
  std::vector<Member> out;
  for (size_t r = 0; r < roots.size(); ++r)
    if (roots[r]) collect(roots[r], roots[r]->getName(), r, out);
  return out;
}

const RootQuality kGood{};

const RootQuality& qualityOf(const std::vector<RootQuality>* qualities, size_t root) {
  return qualities != nullptr && root < qualities->size() ? (*qualities)[root] : kGood;
}

// The worst quality of the roots (stale before bad before good) and the reasons of those that
// are not good, "<root>: <reason>" joined by "; ".
RootQuality setQuality(const std::vector<std::shared_ptr<GVPvariable>>& roots,
                       const std::vector<RootQuality>* qualities) {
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
void writeValue(PayloadWriter& writer, const Member& member, const RootQuality& quality) {
  if (!quality.hasValue) {
    writer.Null();
    return;
  }
  nodeSnapshotToJSON(member.node, writer);
}

void writeText(PayloadWriter& writer, const std::string& text) { textToJSON(writer, text); }

std::string valueText(const Member& member, const RootQuality& quality) {
  rapidjson::StringBuffer buffer;
  PayloadWriter writer(buffer);
  writeValue(writer, member, quality);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string jsonText(const std::string& text) {
  rapidjson::StringBuffer buffer;
  PayloadWriter writer(buffer);
  writeText(writer, text);
  return std::string(buffer.GetString(), buffer.GetSize());
}

void encodeTree(const std::vector<std::shared_ptr<GVPvariable>>& roots, const std::vector<RootQuality>* qualities,
                std::string& out) {
  rapidjson::StringBuffer buffer;
  PayloadWriter writer(buffer, nullptr, 32);
  writer.StartObject();
  for (size_t r = 0; r < roots.size(); ++r) {
    if (!roots[r]) continue;
    textToJSON(writer, roots[r]->getName());
    if (qualityOf(qualities, r).hasValue) {
      nodeSnapshotToJSON(roots[r], writer);
    } else {
      writer.Null();
    }
  }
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

void encodeFlat(const std::vector<Member>& all, const std::vector<RootQuality>* qualities, std::string& out) {
  rapidjson::StringBuffer buffer;
  PayloadWriter writer(buffer, nullptr, 32);
  writer.StartObject();
  for (const Member& member : all) {
    const RootQuality& q = qualityOf(qualities, member.root);
    textToJSON(writer, member.path);
    writeValue(writer, member, q);
    if (qualities == nullptr) continue;
    textToJSON(writer, member.path + "@quality");
    writer.String(qualityText(q.quality));
    if (q.quality == Quality::Good) continue;
    textToJSON(writer, member.path + "@reason");
    writeText(writer, q.reason);
  }
  writer.EndObject();
  out.assign(buffer.GetString(), buffer.GetSize());
}

void encodeSamples(const std::vector<Member>& all, const std::vector<RootQuality>* qualities,
                   const std::string& ts, std::string& out) {
  rapidjson::StringBuffer buffer;
  PayloadWriter writer(buffer, nullptr, 32);
  writer.StartArray();
  for (const Member& member : all) {
    const RootQuality& q = qualityOf(qualities, member.root);
    writer.StartObject();
    writer.Key("name");
    writeText(writer, member.path);
    writer.Key("value");
    writeValue(writer, member, q);
    writer.Key("ts");
    writeText(writer, ts);
    if (qualities != nullptr) {
      writer.Key("quality");
      writer.String(qualityText(q.quality));
      if (q.quality != Quality::Good) {
        writer.Key("reason");
        writeText(writer, q.reason);
      }
    }
    writer.EndObject();
  }
  writer.EndArray();
  out.assign(buffer.GetString(), buffer.GetSize());
}

void encodeTopicPerMember(const std::vector<Member>& all, const std::vector<std::shared_ptr<GVPvariable>>& roots,
                          const std::vector<RootQuality>* qualities, std::vector<LayoutMessage>& out) {
  for (const Member& member : all) {
    const RootQuality& q = qualityOf(qualities, member.root);
    if (q.quality != Quality::Good) continue;
    std::string text = valueText(member, q);
    // A string goes out as its text: the JSON string without its quotes and escapes.
    if (!text.empty() && text.front() == '"') {
      const std::string* raw = member.node->getSnapshotText();
      if (raw != nullptr) {
        rapidjson::Document parsed;
        parsed.Parse(text.c_str(), text.size());
        if (parsed.IsString()) text.assign(parsed.GetString(), parsed.GetStringLength());
      }
    }
    out.push_back({member.path, std::move(text), false});
  }
  if (qualities != nullptr) {
    const RootQuality q = setQuality(roots, qualities);
    std::string text = qualityText(q.quality);
    if (q.quality != Quality::Good) text += ": " + q.reason;
    out.push_back({"quality", std::move(text), false});
  }
}

void render(const PayloadTemplate& pieces, const Member* member, const RootQuality& quality,
            const LayoutOptions& options, const std::string& ts, const std::string& members, std::string& out) {
  for (const TemplatePiece& piece : pieces) {
    switch (piece.kind) {
      case TemplatePiece::Text:
        out += piece.text;
        break;
      case TemplatePiece::Name:
        out += member != nullptr ? jsonText(member->path) : "null";
        break;
      case TemplatePiece::Value:
        out += member != nullptr ? valueText(*member, quality) : "null";
        break;
      case TemplatePiece::Ts:
        out += jsonText(ts);
        break;
      case TemplatePiece::QualityText:
        out += jsonText(qualityText(quality.quality));
        break;
      case TemplatePiece::Set:
        out += jsonText(options.set);
        break;
      case TemplatePiece::Client:
        out += jsonText(options.client);
        break;
      case TemplatePiece::Members:
        out += members;
        break;
    }
  }
}

void encodeTemplate(const LayoutOptions& options, const std::vector<Member>& all,
                    const std::vector<std::shared_ptr<GVPvariable>>& roots,
                    const std::vector<RootQuality>* qualities, const std::string& ts, std::string& out) {
  std::string joined;
  for (const Member& member : all) {
    if (!joined.empty()) joined += ',';
    render(options.memberTemplate, &member, qualityOf(qualities, member.root), options, ts, "", joined);
  }
  out.clear();
  render(options.envelope, nullptr, setQuality(roots, qualities), options, ts, joined, out);
}

std::atomic<uint64_t> gzipBefore{0};
std::atomic<uint64_t> gzipAfter{0};

}  // namespace

PayloadLayout parsePayloadLayout(const std::string& text) {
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
  return "bad";
}

RootQuality failedRead(const std::exception& error, bool hasValue) {
  RootQuality q;
  q.reason = error.what();
  q.hasValue = hasValue;
  std::string upper = q.reason;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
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
    if (!literal.empty()) pieces.push_back({TemplatePiece::Text, std::move(literal)});
    literal.clear();
    pieces.push_back({found->kind, {}});
    at = end + 1;
  }
  if (!literal.empty()) pieces.push_back({TemplatePiece::Text, std::move(literal)});
  if (envelope && membersAt == std::string::npos) fail(text.size(), "needs {members}");
  return pieces;
}

void encodeLayout(const LayoutOptions& options, const std::vector<std::shared_ptr<GVPvariable>>& roots,
                  const std::vector<RootQuality>* qualities, const std::string& ts,
                  std::vector<LayoutMessage>& out) {
  if (!options.quality) qualities = nullptr;
  if (options.layout == PayloadLayout::Tree) {
    out.push_back({});
    encodeTree(roots, qualities, out.back().payload);
    return;
  }
  const std::vector<Member> all = members(roots);
  switch (options.layout) {
    case PayloadLayout::Flat:
      out.push_back({});
      encodeFlat(all, qualities, out.back().payload);
      break;
    case PayloadLayout::Samples:
      out.push_back({});
      encodeSamples(all, qualities, ts, out.back().payload);
      break;
    case PayloadLayout::TopicPerMember:
      encodeTopicPerMember(all, roots, qualities, out);
      break;
    case PayloadLayout::Template:
      out.push_back({});
      encodeTemplate(options, all, roots, qualities, ts, out.back().payload);
      break;
    case PayloadLayout::Tree:
      break;
  }
}

std::string batchPayload(const std::vector<BatchSample>& samples) {
  std::string out = "[";
  for (const BatchSample& sample : samples) {
    if (out.size() > 1) out += ',';
    out += "{\"ts\":";
    out += jsonText(sample.ts);
    out += ",\"payload\":";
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
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const size_t size = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("gzipCompress(): deflate failed.");
  out.resize(size);
  return out;
}

void countGzip(uint64_t before, uint64_t after) {
  gzipBefore.fetch_add(before, std::memory_order_relaxed);
  gzipAfter.fetch_add(after, std::memory_order_relaxed);
}

GzipCounts gzipCounts() {
  return {gzipBefore.load(std::memory_order_relaxed), gzipAfter.load(std::memory_order_relaxed)};
}
