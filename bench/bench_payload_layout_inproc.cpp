// Payload layouts: encoding cost per scalar of each layout against the tree encoder, and the
// bytes per sample of batches with gzip against single JSON messages, over the in-process store.
//
// A set of 20 scalars (SINT32, LREAL, BOOL, UINT16, REAL in turn) in one struct. Each layout is
// written from the snapshots (as the publish worker does after its change test) in alternating
// pairs of blocks against snapshotToJSON of the same tree; the printed cost ratio is the layout's
// time over the tree's (goal: at most 1.3). Then samples whose values move each time (a counter
// and a slow sine, as a plant's values do) are packed as single tree payloads, as batches of 10
// and 60, and as each of those gzip-compressed: bytes per sample of each.
#include <sched.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "GVPvariable.h"
#include "KalpInproc.h"
#include "PayloadCodec.h"
#include "PayloadLayout.h"
#include "SampleTime.h"

namespace {

constexpr int kScalars = 20;
constexpr int kPairs = 15;
constexpr auto kBlock = std::chrono::milliseconds(100);
const char* const kTypes[] = {"SINT32", "LREAL", "BOOL", "UINT16", "REAL"};

std::string valueOf(int i, int sample) {
  const double wave = std::sin((sample + i) / 20.0);
  switch (i % 5) {
    case 0:
      return std::to_string(1000 * i + sample);
    case 1:
      return std::to_string(50.0 + 10.0 * wave);
    case 2:
      return (sample / 7 + i) % 2 ? "1" : "0";
    case 3:
      return std::to_string(600 * i + (sample % 13));
    default:
      return std::to_string(20.0 + wave);
  }
}

}  // namespace

int main() {
  try {
    bench::pin(sched_getcpu());
    std::string tree = R"({"variables": {"APPL.Bench.data": {"type": "STRUCT", "members": {)";
    for (int i = 0; i < kScalars; ++i) {
      if (i > 0) tree += ",";
      tree += "\"member" + std::to_string(i) + "\": {\"type\": \"" + kTypes[i % 5] + "\", \"value\": " +
              valueOf(i, 0) + "}";
    }
    tree += "}}}}";
    kalpinproc::loadTree(tree);
    GVPvariable::setMemberPause(std::chrono::microseconds(0));
    const std::vector<std::shared_ptr<GVPvariable>> roots = {
        std::make_shared<GVPvariable>("APPL.Bench.", "data", false)};
    roots[0]->readSnapshot();
    const std::string ts = sampleTimeText(std::chrono::system_clock::now());

    rapidjson::StringBuffer treeBuffer;
    auto treeRound = [&] { snapshotToJSON(roots, treeBuffer); };

    struct Case {
      const char* name;
      LayoutOptions options;
    };
    std::vector<Case> cases(5);
    cases[0] = {"tree", {}};
    cases[1] = {"flat", {}};
    cases[1].options.layout = PayloadLayout::Flat;
    cases[2] = {"samples", {}};
    cases[2].options.layout = PayloadLayout::Samples;
    cases[3] = {"topic-per-member", {}};
    cases[3].options.layout = PayloadLayout::TopicPerMember;
    cases[4] = {"template", {}};
    cases[4].options.layout = PayloadLayout::Template;
    cases[4].options.envelope = parsePayloadTemplate("{\"points\":[{members}]}", "strPayloadTemplate", true);
    cases[4].options.memberTemplate =
        parsePayloadTemplate("{\"id\":{name},\"v\":{value},\"t\":{ts}}", "strMemberTemplate", false);
    Case withQuality{"samples with xQuality", cases[2].options};
    withQuality.options.quality = true;
    cases.push_back(withQuality);
    const std::vector<RootQuality> qualities(1);

    for (const Case& c : cases) {
      std::vector<LayoutMessage> messages;
      auto layoutRound = [&] {
        messages.clear();
        encodeLayout(c.options, roots, &qualities, ts, messages);
      };
      layoutRound();
      treeRound();
      std::vector<double> layoutRates, ratios;
      for (int pair = 0; pair < kPairs; ++pair) {
        const auto [own, reference] =
            bench::inTurn(pair, [&] { return bench::ratePerSecond(layoutRound, kBlock, kScalars); },
                          [&] { return bench::ratePerSecond(treeRound, kBlock, kScalars); });
        layoutRates.push_back(own);
        ratios.push_back(reference / own);
      }
      std::printf("payload_layout: %s: %.1f ns per scalar; cost ratio against the tree encoder %s\n", c.name,
                  1e9 / bench::median(layoutRates), bench::ratioSummary(ratios).c_str());
    }

    // Bytes per sample: 600 samples of moving values.
    constexpr int kSamples = 600;
    std::vector<BatchSample> samples;
    for (int s = 0; s < kSamples; ++s) {
      for (int i = 0; i < kScalars; ++i) kalpinproc::setText("APPL.Bench.data.member" + std::to_string(i), valueOf(i, s));
      roots[0]->readSnapshot();
      rapidjson::StringBuffer buffer;
      snapshotToJSON(roots, buffer);
      samples.push_back({sampleTimeText(std::chrono::system_clock::time_point(std::chrono::milliseconds(
                             1'800'000'000'000LL + 1000LL * s))),
                         std::string(buffer.GetString(), buffer.GetSize())});
    }
    const auto perSample = [&](size_t batch, bool gzip) {
      size_t bytes = 0;
      for (size_t first = 0; first < samples.size(); first += batch) {
        const std::vector<BatchSample> part(samples.begin() + static_cast<long>(first),
                                            samples.begin() + static_cast<long>(std::min(first + batch, samples.size())));
        const std::string payload = batch == 1 ? part[0].payload : batchPayload(part);
        bytes += gzip ? gzipCompress(payload).size() : payload.size();
      }
      return static_cast<double>(bytes) / static_cast<double>(samples.size());
    };
    const double single = perSample(1, false);
    std::printf("payload_layout: bytes per sample of a %d-scalar set: single JSON %.1f\n", kScalars, single);
    for (const auto& [batch, gzip] : std::vector<std::pair<size_t, bool>>{{1, true}, {10, false}, {10, true}, {60, false}, {60, true}}) {
      const double bytes = perSample(batch, gzip);
      std::printf("payload_layout: bytes per sample: batch of %zu%s: %.1f (%.2f of single JSON)\n", batch,
                  gzip ? " + gzip" : "", bytes, bytes / single);
    }
    std::printf("payload_layout: (MQTT's own header and the topic come on top, once per message)\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "payload_layout: %s\n", e.what());
    return 1;
  }
  return 0;
}
