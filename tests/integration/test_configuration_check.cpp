// The configuration check (ZAL_CLOUD_MQTT_OOP --check [--json]) against the real variable
// server: every problem of a broken tree with its node's path, the resolved view of a good one,
// the exit status, and the service started afterwards on the same tree doing what the check said.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "IntegrationHarness.h"

using namespace zaltest;

namespace {

// The paths of the first publish, the second publish and the first subscribe child, as they stand
// in front of each problem the check lists.
const std::string kPublish0 = rootMember("ZAL_MQTT_publish:0");
const std::string kPublish1 = rootMember("ZAL_MQTT_publish:1");
const std::string kSubscribe0 = rootMember("ZAL_MQTT_subscribe:0");

// The good tree that every broken case starts from. It has one publish with a 500 ms period and
// two sets, and one subscribe on Setpoint. The count set differs from the values set only in its
// trailing numbers, and the check reports it as JSON, on change, changed members only.
ServiceConfig plantTree() {
  ServiceConfig config;
  // A scalar, a struct and a three-element array give the check's resolved view nested rows: "
  // Torque: LREAL" under Drive and "    Temps: ARRAY[3] of REAL".
  config.plantMembers =
      "\"Speed\": {\"type\": \"REAL\", \"value\": 1.5},"
      "\"Count\": {\"type\": \"UINT32\", \"value\": 7},"
      "\"Drive\": {\"type\": \"STRUCT\", \"members\": {\"Torque\": {\"type\": \"LREAL\", \"value\": 2},"
      "  \"On\": {\"type\": \"BOOL\", \"value\": true}}},"
      "\"Temps\": {\"type\": \"ARRAY\", \"elementType\": \"REAL\", \"values\": [1, 2, 3]},"
      "\"Setpoint\": {\"type\": \"REAL\", \"value\": 0}";
  config.publishes = {{500, {{"plant/values", {"Speed", "Drive", "Temps"}}, {"plant/count", {"Count"}, 0, 1, 1}}}};
  config.subscribes = {{"plant/setpoint", {"Setpoint"}}};
  return config;
}

struct CheckResult {
  // Stays -1 only if runCommand never sets it.
  int status = -1;
  std::string output;
};

// The arguments are taken by value, so putting the service binary first does not touch the
// caller's list. The variable server is reached through the KALPAPI_SOCKET environment variable of
// the child process.
CheckResult runCheck(const std::string& socket, std::vector<std::string> arguments = {"--check"}) {
  arguments.insert(arguments.begin(), ZAL_SERVICE_PATH);
  CheckResult result;
  result.status = runCommand(arguments, &result.output, {{"KALPAPI_SOCKET", socket}});
  return result;
}

// One broken case: breakIt damages a copy of plantTree(). Status is the exit status the check must
// give, 0 when the service would start and 1 when it would not.
struct BrokenTree {
  const char* name;
  std::function<void(ServiceConfig&)> breakIt;
  int status;
  std::vector<std::string> problems;  // "<path>: <message>", in this order, and no others
};

// Lets gtest name a failing case by its name instead of printing the struct's bytes.
void PrintTo(const BrokenTree& tree, std::ostream* out) { *out << tree.name; }

class CheckOfBrokenTree : public ::testing::TestWithParam<BrokenTree> {};

std::vector<BrokenTree> brokenTrees() {
  return {
      {"BadChildrenAreSkippedAndOneGoodRemains",
       [](ServiceConfig& c) {
         c.publishes.push_back({0, {{"plant/zero", {"Speed"}}}});             // publish:1, period 0
         c.publishes.push_back({500, {{"plant/gone", {"Missing.Member"}}}});  // publish:2, no set left
         // Breaks the only subscribe, yet the status stays 0 because publish:0 keeps its first
         // set.
         c.subscribes[0].topic = "";
         // Adds a raw member to set 1 only. That set is listed first, because children are listed
         // in tree order: publish:0, then 1, then 2, then the subscribe. For publish:2 the failing
         // set comes before the publish that has no set left.
         c.publishes[0].sets[1].extraMembers = "\"rDeadband\": {\"type\": \"REAL\", \"value\": -1}";
       },
       0,
       {kPublish0 + ".VariableTopicSet:1: Bad variable-topic set: rDeadband must be a finite number, 0 or above.",
        kPublish1 + ": publish configuration has invalid 0 ms period time.",
        rootMember("ZAL_MQTT_publish:2.VariableTopicSet:0") +
            ": APPL.Plant.Missing open variable handle result is: 81000501",
        rootMember("ZAL_MQTT_publish:2") + ": publish configuration has no variable-topic-sets.",
        kSubscribe0 + ": Bad variable-topic set: empty topic string."}},
      {"NothingSurvives",
       [](ServiceConfig& c) {
         // Period 0 removes the only publish and the RAW subscribe with two variables removes the
         // only subscribe, so the root finds nothing left and the status is 1.
         c.publishes[0].periodMs = 0;
         c.subscribes[0].raw = 1;
         c.subscribes[0].variables = {"Speed", "Count"};
       },
       1,
       {kPublish0 + ": publish configuration has invalid 0 ms period time.",
        kSubscribe0 + ": Bad variable-topic-set: It uses RAW format and has more than one variables.",
        std::string(kRoot) + ": Bad ZAL_MQTT configuration: neither publish- nor subscribe configuration found."}},
      {"RootStopsEarlyAndTheChildrenAreStillChecked",
       [](ServiceConfig& c) {
         // Both TLS kinds at once stop the root. The problem in set 1 of publish:0 is still
         // listed, so the check goes on into the children after the root has failed.
         c.tls = TlsSpec{1, 1, "", "", "", "", "", ""};
         c.publishes[0].sets[1].variables = {"..."};
       },
       1,
       {rootMember("ZAL_MQTT_TLS:0") +
            ": Bad TLS configuration: Cannot have PSK- AND certificate based TLS at the same time.",
        kPublish0 + ".VariableTopicSet:1: Bad variable-topic set: " + kPublish0 +
            ".VariableTopicSet:1.variable:0 names no variable (text is \"...\")."}},
      {"TooLongTextIsRefusedNotCut",
       [](ServiceConfig& c) { c.subscribes.push_back({std::string(300, 'a') + "/#", {"Setpoint"}}); },
       0,
       {rootMember("ZAL_MQTT_subscribe:1") + ": Bad variable-topic set: topic is longer than 255 bytes."}},
      {"RootMembersAfterTheChildren",
       [](ServiceConfig& c) {
         // A root member problem, listed after every child problem. Speed is a REAL, so
         // "Speed.Deeper" fails to open just as a missing member does.
         c.keepAlive = 0;
         c.publishes[0].sets[0].variables.push_back("Speed.Deeper");
       },
       1,
       {kPublish0 + ".VariableTopicSet:0: APPL.Plant.Speed.Deeper open variable handle result is: 81000501",
        std::string(kRoot) + ": Bad broker configuration: keep-alive time is zero."}},
  };
}

// The case name becomes the test name, so a failing case is named in the report.
INSTANTIATE_TEST_SUITE_P(Tree, CheckOfBrokenTree, ::testing::ValuesIn(brokenTrees()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(CheckOfBrokenTree, ListsEveryProblemAndTheServiceDoesWhatItSaid) {
  const BrokenTree& row = GetParam();
  ServiceConfig config = plantTree();
  row.breakIt(config);
  VariableServer server(config.treeJson());
  std::string before, after;
  // The dump taken before the check is compared with one taken after it, to show that the check
  // wrote nothing to the tree.
  ASSERT_EQ(server.kalpvar({"dump"}, &before), 0);

  const CheckResult check = runCheck(server.socket());
  EXPECT_EQ(check.status, row.status) << check.output;
  std::vector<std::string> listed;
  std::istringstream lines(check.output);
  bool inProblems = false;
  for (std::string line; std::getline(lines, line);) {
    // A "Problems (N):" header starts the list and must carry the expected count. Lines indented
    // by two spaces are problems, and any other line ends the list.
    if (line.rfind("Problems (", 0) == 0) {
      EXPECT_EQ(line, "Problems (" + std::to_string(row.problems.size()) + "):");
      inProblems = true;
    } else if (inProblems && line.rfind("  ", 0) == 0) {
      listed.push_back(line.substr(2));
    } else {
      inProblems = false;
    }
  }
  ASSERT_EQ(listed.size(), row.problems.size()) << check.output;
  for (size_t i = 0; i < listed.size(); ++i)
    EXPECT_EQ(listed[i].rfind(row.problems[i], 0), 0u) << "problem " << i << ":\n" << check.output;
  EXPECT_NE(check.output.find(row.status == 0 ? "Result: the service would start with this configuration."
                                              : "Result: the service would not start with this configuration."),
            std::string::npos)
      << check.output;
  ASSERT_EQ(server.kalpvar({"dump"}, &after), 0);
  EXPECT_EQ(before, after) << "the check changed the tree";

  // The service on the same tree traces each problem and starts or fails as the check said.
  Service service(server);
  // Waits from the start of the log for whichever comes first, the loop being entered or the error
  // state. The service must end where the check's exit status said.
  const auto outcome = service.log().waitFor(
      [](const std::string& l) {
        return l.find("entering check loop.") != std::string::npos || l.find("state: Error") != std::string::npos;
      },
      0, kStartDeadline);
  ASSERT_TRUE(outcome) << service.dump();
  EXPECT_EQ(service.log().line(*outcome).find("state: Error") == std::string::npos, row.status == 0)
      << service.dump();
  for (const std::string& problem : row.problems) {
    // The service's trace has the message; the path is the check's addition. A child the root
    // never reached (it stopped early) is not traced by the service.
    const std::string message = problem.substr(problem.find(": ") + 2);
    // Here the root stopped at TLS, so the service never reaches publish:0 and never traces its
    // problem.
    if (row.name == std::string("RootStopsEarlyAndTheChildrenAreStillChecked") &&
        problem.rfind(kPublish0, 0) == 0)
      continue;
    EXPECT_FALSE(service.log().find(message).empty()) << message << "\n" << service.dump();
  }
}

TEST(ConfigurationCheck, GoodTreeResolvedAsJsonAndTheServicePublishesWhatItListed) {
  Broker broker;
  ServiceConfig config = plantTree();
  config.brokerPort = broker.port();
  // Activation is set so that the service started at the end connects and publishes.
  config.activate = 1;
  VariableServer server(config.treeJson());

  const CheckResult check = runCheck(server.socket(), {"--check", "--json"});
  ASSERT_EQ(check.status, 0) << check.output;
  rapidjson::Document d;
  // The whole captured output must parse as one JSON document.
  ASSERT_FALSE(d.Parse(check.output.c_str()).HasParseError()) << check.output;
  ASSERT_TRUE(d.IsObject());
  EXPECT_TRUE(d["wouldStart"].GetBool());
  EXPECT_EQ(d["problems"].Size(), 0u);
  const rapidjson::Value& c = d["configuration"];
  EXPECT_STREQ(c["broker"]["host"].GetString(), "127.0.0.1");
  EXPECT_EQ(c["broker"]["port"].GetInt(), broker.port());
  EXPECT_STREQ(c["tls"]["kind"].GetString(), "none");
  ASSERT_EQ(c["publish"].Size(), 1u);
  const rapidjson::Value& p = c["publish"][0];
  EXPECT_EQ(p["periodMs"].GetUint(), 500u);
  ASSERT_EQ(p["sets"].Size(), 2u);
  // Set 0 is periodic, and its variables keep the listed order Speed, Drive, Temps.
  const rapidjson::Value& values = p["sets"][0];
  EXPECT_STREQ(values["topic"].GetString(), "plant/values");
  EXPECT_FALSE(values["onChange"].GetBool());
  const rapidjson::Value& vars = values["variables"];
  ASSERT_EQ(vars.Size(), 3u);
  EXPECT_STREQ(vars[0]["type"].GetString(), "REAL");
  EXPECT_STREQ(vars[1]["type"].GetString(), "STRUCT");
  EXPECT_STREQ(vars[1]["members"][0]["name"].GetString(), "Torque");
  EXPECT_STREQ(vars[1]["members"][0]["type"].GetString(), "LREAL");
  EXPECT_STREQ(vars[1]["members"][1]["type"].GetString(), "BOOL");
  EXPECT_STREQ(vars[2]["type"].GetString(), "ARRAY");
  // The element count comes from the three values in the tree.
  EXPECT_EQ(vars[2]["elements"].GetUint(), 3u);
  EXPECT_STREQ(vars[2]["element"]["type"].GetString(), "REAL");
  EXPECT_TRUE(p["sets"][1]["onChange"].GetBool());
  EXPECT_TRUE(p["sets"][1]["onlyChanged"].GetBool());
  ASSERT_EQ(c["subscribe"].Size(), 1u);
  EXPECT_STREQ(c["subscribe"][0]["topic"].GetString(), "plant/setpoint");
  EXPECT_STREQ(c["subscribe"][0]["variables"][0]["type"].GetString(), "REAL");

  // The text form says the same.
  const CheckResult text = runCheck(server.socket());
  EXPECT_EQ(text.status, 0);
  // Each expected line is searched for with its newline, so it must end there. The indentation
  // shows the level: two spaces for a set, four for a variable and six for a struct member.
  for (const std::string& line :
       {"Broker: 127.0.0.1:" + std::to_string(broker.port()) +
            ", client ID \"zal-it\", keep-alive 10 s, clean session on, user authentication off",
        std::string("TLS: none"), "Publish " + kPublish0 + ": period 500 ms, QoS 1, retain off",
        "  Set " + kPublish0 + ".VariableTopicSet:1: topic \"plant/count\", JSON, on change, changed members only",
        std::string("      Torque: LREAL"), std::string("    Temps: ARRAY[3] of REAL"),
        "Subscribe " + kSubscribe0 + ": topic \"plant/setpoint\", JSON"})
    EXPECT_NE(text.output.find(line + "\n"), std::string::npos) << line << "\n" << text.output;

  // No broker connection was made by the check: the service is the first to connect and publish.
  Subscriber subscriber(broker.port(), "plant/#");
  // The subscriber is made before the service starts, so the service's first payloads on both
  // topics reach it.
  Service service(server);
  auto any = [](const std::string&) { return true; };
  EXPECT_TRUE(subscriber.waitFor("plant/values", any, 0, kStartDeadline)) << service.dump();
  EXPECT_TRUE(subscriber.waitFor("plant/count", any, 0, kStartDeadline)) << service.dump();
}

TEST(ConfigurationCheck, TlsFilesFoundOrNotAreReportedWithoutStoppingTheStart) {
  TempDir dir;
  writeFile(dir.file("ca.crt"), "x");
  ServiceConfig config = plantTree();
  // The client certificate is written after this line but before the server starts, and the key
  // file is never written.
  config.tls = TlsSpec{1, 0, dir.file("ca.crt"), "", dir.file("client.crt"), dir.file("client.key"), "", ""};
  writeFile(dir.file("client.crt"), "x");
  VariableServer server(config.treeJson());
  const CheckResult check = runCheck(server.socket());
  // The status is 0 although each file holds only "x", so the check looks only at whether the
  // files exist, and a missing key is a warning, not a problem.
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("TLS: certificate; CA file " + dir.file("ca.crt") + " (found); certificate " +
                              dir.file("client.crt") + " (found); key " + dir.file("client.key") + " (not found)\n"),
            std::string::npos)
      << check.output;
  EXPECT_NE(check.output.find("Warnings (1):\n  " + rootMember("ZAL_MQTT_TLS:0") + ": key file " +
                              dir.file("client.key") + " not found: the connection would fail.\n"),
            std::string::npos)
      << check.output;
}

TEST(ConfigurationCheck, UsageErrorsAndNoVariableServer) {
  TempDir dir;
  const std::string nowhere = dir.file("none.sock");
  // An unknown option, a repeated --json and a repeated --check are each a usage error with status
  // 2. The socket is never used for these.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--check", "--verbose"}, {"--json", "--check", "--json"}, {"--check", "--check"}}) {
    const CheckResult usage = runCheck(nowhere, arguments);
    EXPECT_EQ(usage.status, 2) << usage.output;
    EXPECT_NE(usage.output.find("usage: ZAL_CLOUD_MQTT_OOP [--check [--json]]"), std::string::npos);
  }
  // The order "--json --check" is accepted. With no server on the socket the status is 1, there is
  // no configuration, and there is one problem.
  const CheckResult unreachable = runCheck(nowhere, {"--json", "--check"});
  EXPECT_EQ(unreachable.status, 1) << unreachable.output;
  rapidjson::Document d;
  ASSERT_FALSE(d.Parse(unreachable.output.c_str()).HasParseError()) << unreachable.output;
  EXPECT_FALSE(d["wouldStart"].GetBool());
  EXPECT_TRUE(d["configuration"].IsNull());
  ASSERT_EQ(d["problems"].Size(), 1u);
  EXPECT_STREQ(d["problems"][0]["message"].GetString(), "no communication with the variable server.");
}

TEST(ConfigurationCheck, OtherArgumentsAreIgnoredWithoutCheck) {
  ServiceConfig config = plantTree();
  VariableServer server(config.treeJson());
  // Without --check, the other arguments leave the service to run as usual up to its check loop.
  Process service({ZAL_SERVICE_PATH, "--json", "--verbose", "x"}, {{"KALPAPI_SOCKET", server.socket()}});
  EXPECT_TRUE(service.log().waitFor(contains("entering check loop."), 0, kStartDeadline)) << service.log().dump();
}

}  // namespace
