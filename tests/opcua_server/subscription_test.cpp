// Subscriptions as pipelines use them: the example pipeline stores every
// sample of the demo server's 20 Hz counter across a server restart and
// reports the gap; a consumer's queue is bounded and counts what it dropped;
// a consumer that stops reading is dropped. The long run (5 minutes, two
// restarts) is scripts/opcua-subscription-soak.sh.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "opcua_server/opcua_support.h"
#include "support/test_support.h"
#include "support/text_patterns.h"

namespace qv::test::opcua {
namespace {

using namespace std::chrono_literals;

const std::string kQuery = std::string(QV_TEST_SOURCE_DIR) + "/duckdb/query.mjs";
const std::string kPlugins = std::string(QV_BIN_DIR) + "/../plugins";
const std::string kExample =
    std::string(QV_TEST_SOURCE_DIR) + "/../examples/opcua_subscribe.jsonld";

// The example pipeline reading `endpoint` and storing under `workspace`.
std::string example_pipeline(const std::string& endpoint, const std::string& workspace) {
  // The two search texts must match the example file to the letter. A text that is not found is
  // left alone, and the run would then use the example's own endpoint or workspace, so a change to
  // the example needs the same change here.
  std::string text = read_file(kExample);
  auto replace = [&](const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
  };
  replace("opc.tcp://127.0.0.1:4840/qv-demo", endpoint);
  // Key and value are matched together so that other uses of the word are not touched. dump() adds
  // the quotes and escapes the path, for example backslashes.
  replace(R"("qv:parameterValue": "workspace")",
          "\"qv:parameterValue\": " + nlohmann::json(workspace).dump());
  return text;
}

// A function that returns a value cannot use ASSERT, so a failed query is recorded and answered
// with an empty array; callers check the size before they index a row.
nlohmann::json query(const std::string& sql) {
  ProgramRun run = run_program("node", {kQuery, sql});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.exit_code == 0 ? nlohmann::json::parse(run.out) : nlohmann::json::array();
}

TEST(Subscriptions, ExampleStoresEveryCounterSampleOnceAcrossARestartAndReportsTheGap) {
  QV_SKIP_WITHOUT_NODE();
  // Held in an optional so that the outage thread can destroy the server and build a new one in
  // the same place.
  std::optional<DemoServer> server(std::in_place);
  const std::string endpoint = server->endpoint();
  // The restarted server must come back on the same port for the pipeline's endpoint to stay
  // valid. The pattern skips the colon after opc.tcp because no digits follow it.
  const auto port_match = search_first(endpoint, ":([0-9]+)(/|$)");
  ASSERT_TRUE(port_match) << endpoint;
  const std::string port = (*port_match)[1];
  OwnerHome home;
  ScratchDir dir;
  const std::string workspace = dir.file("store");
  const std::string path = dir.write("subscribe.jsonld", example_pipeline(endpoint, workspace));

  // An exception leaving the thread would end the whole test program, so its text is carried out
  // here. The main thread reads it only after join, which is why no lock is needed; the same holds
  // for server.
  std::string restart_failure;
  std::thread outage([&] {
    std::this_thread::sleep_for(5s);
    server.reset();
    std::this_thread::sleep_for(2s);
    try {
      server.emplace(std::vector<std::string>{"--port", port});
    } catch (const std::exception& e) {
      restart_failure = e.what();
    }
  });
  // The outage starts 5 s in and has to fall inside these iterations, so that samples from both
  // servers are stored. "continue" keeps a failed iteration from ending the run, and afterwards
  // only a run in which all 16 failed is rejected.
  ProgramRun run = run_engine(
      {"--pipeline", path, "--steps", kPlugins + "/standard_steps.jsonld", "--plugins", kPlugins,
       "--iterations", "16", "--interval", "1", "--on-iteration-failure", "continue"},
      {{"XDG_RUNTIME_DIR", home.runtime_dir().string()},
       {"QV_OPCUA_READER_TIMEOUT_SECONDS", "10"}});
  outage.join();
  ASSERT_EQ(restart_failure, "");
  // Iterations during the outage may fail; the last ones read again.
  EXPECT_FALSE(run.err.ends_with("16 of 16 iterations failed\n")) << run.err;

  const std::string files = "read_parquet('" + workspace + "/opcua-subscribe/**/*.parquet')";
  // Each sample once: no value stored twice at one source time.
  nlohmann::json twice =
      query("SELECT count(*)::INTEGER AS n FROM (SELECT value, source_time FROM " + files +
            " WHERE name = 'counter' GROUP BY ALL HAVING count(*) > 1)");
  ASSERT_EQ(twice.size(), 1u);
  // The inner query keeps the pairs of value and source time that occur more than once; the outer
  // count always yields one row, so 0 means no duplicates.
  EXPECT_EQ(twice[0]["n"], 0);
  // The counter starts at 0 with each server; within each server's life the
  // stored values follow on one another without a hole.
  nlohmann::json lives = query(
      "SELECT life, count(*)::INTEGER AS n, min(value)::INTEGER AS low, max(value)::INTEGER AS "
      "high FROM (SELECT value, sum(CASE WHEN value < prev THEN 1 ELSE 0 END) OVER (ORDER BY "
      "source_time) AS life FROM (SELECT value, source_time, lag(value) OVER (ORDER BY "
      "source_time) AS prev FROM " +
      files + " WHERE name = 'counter')) GROUP BY life ORDER BY life");
  // A value lower than the one before it starts a new life, and the running sum numbers them: 7,
  // 8, 0, 1 become lives 0, 0, 1, 1. The first row has no predecessor, so its comparison is null
  // and falls to ELSE 0. One restart must give exactly two lives.
  ASSERT_EQ(lives.size(), 2u) << lives.dump();
  for (const auto& life : lives) {
    // Without a hole the row count equals the span of values: 40 to 65 needs 26 rows, and one lost
    // sample would leave 25.
    EXPECT_EQ(life["n"].get<int>(), life["high"].get<int>() - life["low"].get<int>() + 1)
        << lives.dump();
    EXPECT_GT(life["n"].get<int>(), 20) << lives.dump();  // over a second of samples each
  }
  nlohmann::json gaps = query(
      "SELECT count(*)::INTEGER AS n, any_value(status) AS status, "
      "any_value(value_text) AS reason FROM " +
      files + " WHERE name = 'counter.gap'");
  ASSERT_EQ(gaps.size(), 1u);
  // One outage gives one gap row, stored under the node's name with ".gap" added and with its
  // reason as the value text.
  EXPECT_EQ(gaps[0]["n"], 1) << gaps.dump();
  EXPECT_EQ(gaps[0]["status"], "BadNoCommunication");
  EXPECT_TRUE(gaps[0]["reason"].get<std::string>().starts_with("until ")) << gaps.dump();
}

// Both reads below send this same text, so they act as the same consumer and the second one
// empties the queue that the first one started.
const std::string kSmallQueue =
    R"({"c":"ns=1;s=FastCounter","~subscribe":{"samplingMs":0,"queueSize":5,"consumer":"small"}})";

TEST(Subscriptions, ConsumerQueueIsBoundedAndCountsWhatItDropped) {
  QV_SKIP_WITHOUT_NODE();
  DemoServer server;
  OwnerHome home;
  ProgramRun first = home.read(server.endpoint(), kSmallQueue, {"--timeout", "10"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::this_thread::sleep_for(1500ms);  // some 30 changes at 20 Hz
  ProgramRun second = home.read(server.endpoint(), kSmallQueue, {"--timeout", "10"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  auto entry = nlohmann::json::parse(second.out)["c"];
  ASSERT_EQ(entry["samples"].size(), 5u) << entry.dump();
  // Of some 30 changes 5 are kept, so about 25 are dropped; 15 leaves room for a slow machine.
  EXPECT_GE(entry["dropped"].get<int>(), 15) << entry.dump();
  // The newest are kept, in order, the last being the answer's own value.
  for (std::size_t i = 1; i < 5; ++i) {
    // Steps of exactly one show that the dropping took place at the old end and not between the
    // kept samples.
    EXPECT_EQ(entry["samples"][i]["value"].get<int>(),
              entry["samples"][i - 1]["value"].get<int>() + 1)
        << entry.dump();
  }
  EXPECT_EQ(entry["samples"][4]["value"], entry["value"]);
  EXPECT_EQ(entry["samples"][4]["statusCode"], "Good");
  // Overflow is reported through the dropped count alone and is not a gap in communication.
  EXPECT_FALSE(entry.contains("gaps"));
}

TEST(Subscriptions, ConsumersKeepTheirOwnQueuesAndAnIdleOneIsDropped) {
  QV_SKIP_WITHOUT_NODE();
  DemoServer server;
  OwnerHome home;
  // Long enough for both consumers to outlive the 500 ms pause and the reads around it, short
  // enough for the wait for their removal below.
  const std::vector<platform::EnvChange> idle{{"QV_OPCUA_CONSUMER_IDLE_SECONDS", "2"}};
  auto nodes = [](const char* consumer) {
    return nlohmann::json{{"c", "ns=1;s=FastCounter"},
                          {"~subscribe", {{"samplingMs", 0}, {"consumer", consumer}}}}
        .dump();
  };
  ASSERT_EQ(home.read(server.endpoint(), nodes("a"), {"--timeout", "10"}, idle).exit_code, 0);
  ASSERT_EQ(home.read(server.endpoint(), nodes("b"), {"--timeout", "10"}, idle).exit_code, 0);
  std::this_thread::sleep_for(500ms);
  ProgramRun a = home.read(server.endpoint(), nodes("a"), {"--timeout", "10"}, idle);
  ASSERT_EQ(a.exit_code, 0) << a.err;
  // b's samples are still waiting for b, whatever a took.
  ProgramRun b = home.read(server.endpoint(), nodes("b"), {"--timeout", "10"}, idle);
  ASSERT_EQ(b.exit_code, 0) << b.err;
  auto a_samples = nlohmann::json::parse(a.out)["c"]["samples"];
  auto b_samples = nlohmann::json::parse(b.out)["c"]["samples"];
  ASSERT_FALSE(a_samples.empty());
  ASSERT_FALSE(b_samples.empty());
  // Both queues began at nearly the same moment, so b's oldest sample may be at most one step
  // later than a's. Had a's read taken b's samples as well, b would start about 10 values later,
  // which is 500 ms at 20 Hz.
  EXPECT_LE(b_samples.front()["value"].get<int>(), a_samples.front()["value"].get<int>() + 1);

  auto deadline = std::chrono::steady_clock::now() + 30s;
  auto dropped = [&] {
    std::string log = home.log();
    return log.find("consumer 'a' of " + server.endpoint() + " dropped: no read") !=
               std::string::npos &&
           log.find("consumer 'b' of " + server.endpoint() + " dropped: no read") !=
               std::string::npos;
  };
  // Polls the log instead of sleeping for a fixed time, so the test goes on as soon as both
  // consumers are gone and waits 30 s at the most.
  while (!dropped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(dropped()) << home.log();
  // Coming back later is a fresh start, not a queue of everything since.
  ProgramRun again = home.read(server.endpoint(), nodes("a"), {"--timeout", "10"}, idle);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // At least 2 s without a read is about 40 changes at 20 Hz, so a queue that had lived on would
  // show far more than 3 samples.
  EXPECT_LE(nlohmann::json::parse(again.out)["c"]["samples"].size(), 3u) << again.out;
}

TEST(Subscriptions, NodesThatCannotBeMonitoredAnswerWithTheirStatus) {
  QV_SKIP_WITHOUT_NODE();
  DemoServer server;
  OwnerHome home;
  // The adjacent literals join into one JSON object. "missing" is an unknown identifier and
  // "absent" names a namespace the server does not have; both end as unknown, while "malformed" is
  // no NodeId at all and ends as invalid.
  const std::string nodes = R"({"c":"ns=1;s=FastCounter","missing":"ns=1;s=NoSuchVariable",)"
                            R"("absent":"nsu=urn:qv-test:absent;s=X","malformed":"not a node id",)"
                            R"("~subscribe":{"samplingMs":0}})";
  ProgramRun run = home.read(server.endpoint(), nodes, {"--timeout", "30"});
  // Nodes that cannot be monitored do not fail the read: the good one still delivers samples
  // beside them.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto answer = nlohmann::json::parse(run.out);
  EXPECT_EQ(answer["c"]["statusCode"], "Good");
  EXPECT_FALSE(answer["c"]["samples"].empty());
  EXPECT_EQ(answer["missing"]["statusCode"], "BadNodeIdUnknown");
  EXPECT_EQ(answer["absent"]["statusCode"], "BadNodeIdUnknown");
  EXPECT_EQ(answer["malformed"]["statusCode"], "BadNodeIdInvalid");
}

}  // namespace
}  // namespace qv::test::opcua
