// "--metrics-listen" as Prometheus, probes and hostile clients meet it: the
// engine runs in the background and is asked over HTTP.

#include <gtest/gtest.h>

#if !defined(_WIN32) && defined(QV_TEST_HTTP)

#include <httplib.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "service/background_program.h"
#include "service/service_test_support.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// A status of 0 stands for no HTTP answer at all, so a test can compare the status without first
// asking whether the request got through.
struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
};

Answer ask(int port, const std::string& method, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(5, 0);
  // Any method other than HEAD and POST is sent as a GET.
  httplib::Result result = method == "HEAD"   ? client.Head(path.c_str())
                           : method == "POST" ? client.Post(path.c_str(), "x", "text/plain")
                                              : client.Get(path.c_str());
  if (!result) return {};
  return {result->status, result->body, result->get_header_value("Content-Type")};
}

// The engine iterating every 50 ms until it is stopped.
struct ListeningEngine {
  ListeningEngine(const ServiceFixture& fx, std::vector<std::string> extra)
      : program(fx.engine_argv([&] {
          // Port 0 lets the system choose, so engines of several tests do not collide. With 100000
          // iterations at 0.05 s the run would last some 5000 s, far beyond the deadlines used
          // here. The extra options follow the common ones.
          std::vector<std::string> args = {"--iterations", "100000",           "--interval",
                                           "0.05",         "--metrics-listen", "127.0.0.1:0"};
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        }()),
                engine_env(fx.env()), fx.scratch().path().string()),
        port(wait_for_metrics_port(program.err_path())) {}

  // A sample that is not found counts as -1, so a scrape without either gives -2 and stays below
  // the thresholds the tests wait for.
  double iterations() {
    Answer answer = ask(port, "GET", "/metrics");
    return sample_value(answer.body, "qv_iterations_total{result=\"success\"}").value_or(-1) +
           sample_value(answer.body, "qv_iterations_total{result=\"failure\"}").value_or(-1);
  }

  // Must stay declared before the port: members are initialised in this order, and the port is
  // read from the error file of the program already started.
  BackgroundProgram program;
  int port;
};

// Waits until the condition holds, or a generous deadline passes.
template <typename Condition>
bool eventually(Condition condition) {
  // The deadline is looked at only between calls, so a condition that blocks, such as a request
  // with its 5 s time limits, can run past it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(MetricsEndpoint, ServesMetricsAndProbesAndRefusesTheRest) {
  ServiceFixture fx;
  ListeningEngine engine(fx, {});
  ASSERT_GT(engine.port, 0) << read_file(engine.program.err_path());
  // The endpoint may answer before the first iteration ends. Two finished iterations are what the
  // check further down, that the source ran more than once, rests on.
  ASSERT_TRUE(eventually([&] { return engine.iterations() >= 2; }));

  // The method is judged before the path, so a POST to an unknown path gives 405 and not 404.
  // Paths must match in full: /metrics/x is unknown although it begins like a known one.
  const struct {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/metrics", 200},  {"HEAD", "/metrics", 200}, {"GET", "/healthz", 200},
      {"GET", "/readyz", 200},   {"HEAD", "/readyz", 200},  {"POST", "/metrics", 405},
      {"POST", "/nothing", 405}, {"GET", "/nothing", 404},  {"GET", "/metrics/x", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Answer answer = ask(engine.port, c.method, c.path);
    EXPECT_EQ(answer.status, c.status);
    if (std::string(c.method) == "HEAD") {
      EXPECT_EQ(answer.body, "");
    }
  }
  const Answer metrics = ask(engine.port, "GET", "/metrics");
  // The version is that of the Prometheus text format, not the engine's.
  EXPECT_EQ(metrics.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_GT(sample_value(metrics.body, "qv_node_runs_total{node=\"source\"}").value_or(0), 1);

  // A requested stop counts as success: the exit code must be 0 although most of the iterations
  // are still to come.
  engine.program.send_signal(SIGTERM);
  std::optional<ProgramRun> run = engine.program.wait(30s);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_code, 0) << run->err;
}

TEST(MetricsEndpoint, ReadinessFollowsTheFailuresInARow) {
  // With limit 0 the engine keeps running through its failures but reports itself not ready. With
  // 1000 the failures in a row stay below the limit, since at 50 ms each it would take about 50 s
  // to reach it, so it remains ready.
  const struct {
    const char* limit;  // "--max-consecutive-failures"
    int ready_status;   // while every iteration fails
  } cases[] = {{"0", 503}, {"1000", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    ServiceFixture fx(0, 0, 1);  // every iteration fails
    ListeningEngine engine(
        fx, {"--on-iteration-failure", "continue", "--max-consecutive-failures", c.limit});
    ASSERT_GT(engine.port, 0) << read_file(engine.program.err_path());
    ASSERT_TRUE(eventually([&] { return engine.iterations() >= 2; }));
    EXPECT_EQ(ask(engine.port, "GET", "/readyz").status, c.ready_status);
    // Health only says that the process is alive and answering, so failing iterations must not
    // change it.
    EXPECT_EQ(ask(engine.port, "GET", "/healthz").status, 200);
  }
}

TEST(MetricsEndpoint, HostileClientsNeitherStopNorSlowTheLoop) {
  ServiceFixture fx;
  ListeningEngine engine(fx, {});
  ASSERT_GT(engine.port, 0) << read_file(engine.program.err_path());
  ASSERT_TRUE(eventually([&] { return engine.iterations() >= 1; }));

  const std::string huge_path(20000, 'a');
  const std::vector<std::string> requests = {
      "GARBAGE\r\n\r\n",
      "GET\r\n\r\n",
      "GET /metrics HTTP/9.9\r\n\r\n",
      "GET /" + huge_path + " HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n",
      "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
          std::string(100000, 'c'),
      "DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),  // TLS on a plain port
      "GET /metrics HTTP/1.1\r\nHost: x\r\n",                           // never finished
  };
  // Read right beside the clock, so that the rise of the counter and the measured seconds cover
  // the same span.
  const double before = engine.iterations();
  const auto started = std::chrono::steady_clock::now();
  // The client threads share these: the counters are atomic, while the list of wrong answers needs
  // its lock.
  std::atomic<int> answered{0}, closed{0};
  std::mutex wrong_lock;
  std::vector<std::string> wrong;  // the first line of every other answer
  // A GET of /metrics whose only fault is a missing last line may be answered
  // in full: the library takes the end of the stream for it.
  const auto judge = [&](const std::string& request, const std::string& answer) {
    // Searching backwards from position 0 can only match at the start, so this is a test for a
    // prefix.
    const bool plain_get = request.rfind("GET /metrics HTTP/1.1\r\nHost: x\r\n", 0) == 0;
    // No bytes at all counts as closed. That covers a server that hung up without a word, and also
    // an exchange that never connected or ran out of its 10 s.
    if (answer.empty()) {
      ++closed;
    } else if (answer.rfind("HTTP/1.1 4", 0) == 0 ||
               (plain_get && answer.rfind("HTTP/1.1 200", 0) == 0)) {
      ++answered;
    } else {
      const std::lock_guard<std::mutex> lock(wrong_lock);
      // If there is no carriage return, the whole answer is kept.
      wrong.push_back(answer.substr(0, answer.find('\r')));
    }
  };
  std::vector<std::thread> clients;
  // More stalling clients than the endpoint has threads: each holds one until
  // the endpoint's read time limit closes it.
  constexpr int kStalling = 16;
  for (int s = 0; s < kStalling; ++s)
    clients.emplace_back([&] {
      const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
      judge(request, raw_exchange(engine.port, request, 0ms, true));
    });
  constexpr int kClients = 8;
  // The 16 stalling clients are part of the total, which leaves 984 requests for the others.
  constexpr int kRequests = 1000 - kStalling;
  for (int t = 0; t < kClients; ++t) {
    // The thread number is copied because the loop goes on changing its variable while the threads
    // already run.
    clients.emplace_back([&, t] {
      // Each thread steps by the number of clients: thread 3 takes 3, 11, 19 and so on. The eight
      // together cover 0 to 983 once, 123 requests each.
      for (int i = t; i < kRequests; i += kClients) {
        const std::string& request = requests[static_cast<std::size_t>(i) % requests.size()];
        // Every 50th client is a slow one, sending half and pausing.
        judge(request, raw_exchange(engine.port, request, i % 50 == 0 ? 300ms : 0ms));
      }
    });
  }
  // The list of wrong answers is read below without its lock, which is sound only once the threads
  // have ended.
  for (std::thread& client : clients) client.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The check below asks for half the nominal pace: if the clients took 10 s, 200 iterations were
  // due and at least 100 must have happened.
  const double after = engine.iterations();
  // Each exchange raises one counter or adds to the wrong answers, so a wrong one makes this fail
  // too, and the next check shows its first line.
  EXPECT_EQ(answered + closed, 1000);
  EXPECT_EQ(wrong, std::vector<std::string>{});
  // Without this, a server that closed each connection unanswered would pass the sum above.
  EXPECT_GT(answered, 0);
  // At 50 ms an iteration; only a loop held up by the clients falls this far behind.
  EXPECT_GE(after - before, seconds / 0.05 / 2) << seconds << " s";
  EXPECT_TRUE(engine.program.running());
  EXPECT_EQ(ask(engine.port, "GET", "/healthz").status, 200);
}

TEST(MetricsEndpoint, AnAddressInUseEndsTheRunBeforeItsFirstIteration) {
  ServiceFixture fx;
  ListeningEngine first(fx, {});
  ASSERT_GT(first.port, 0) << read_file(first.program.err_path());
  const std::string address = "127.0.0.1:" + std::to_string(first.port);
  // The first engine still holds the port while the second one runs to its end.
  ProgramRun second = run_engine(fx.args({"--metrics-listen", address}), fx.env());
  EXPECT_EQ(second.exit_code, 1);
  // Standard error is compared as a whole, so any line from an iteration would show up here.
  EXPECT_EQ(second.err, "Failed to listen for metrics on '" + address + "'\n");
}

// A client that sends header lines without end is cut off and costs the
// engine no memory to speak of.
TEST(MetricsEndpoint, EndlessHeadersAreCutOff) {
  ServiceFixture fx;
  ListeningEngine engine(fx, {});
  ASSERT_GT(engine.port, 0) << read_file(engine.program.err_path());
  // True only if the server broke off before the 20 s were over; a server that kept reading, or
  // just stopped reading, gives false.
  EXPECT_TRUE(flood_headers(engine.port, 20s));
  const Answer metrics = ask(engine.port, "GET", "/metrics");
  // A missing sample reads as 1e12 and fails, so its absence cannot pass for low memory use. The
  // bound is 100 million bytes.
  EXPECT_LT(sample_value(metrics.body, "process_resident_memory_bytes").value_or(1e12), 100e6);
}

// Prometheus itself scrapes the engine: the target is up and the iteration
// counter it stored rises between two scrapes.
TEST(MetricsEndpoint, PrometheusScrapesTheEngine) {
  if (!std::filesystem::exists("/usr/bin/prometheus")) GTEST_SKIP() << "no /usr/bin/prometheus";
  ServiceFixture fx;
  ListeningEngine engine(fx, {});
  ASSERT_GT(engine.port, 0) << read_file(engine.program.err_path());

  ScratchDir prometheus_dir;
  // The timeout is set along with the interval because Prometheus refuses a configuration whose
  // scrape timeout is longer than its scrape interval.
  const std::string config =
      prometheus_dir.write("prometheus.yml",
                           "global:\n  scrape_interval: 500ms\n  scrape_timeout: 400ms\n"
                           "scrape_configs:\n  - job_name: qv\n    static_configs:\n"
                           "      - targets: ['127.0.0.1:" +
                               std::to_string(engine.port) + "']\n");
  const int port = free_port();
  BackgroundProgram prometheus({"/usr/bin/prometheus", "--config.file=" + config,
                                "--storage.tsdb.path=" + prometheus_dir.file("data"),
                                "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                               {}, prometheus_dir.path().string());

  const auto query = [port](const std::string& expression) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5, 0);
    httplib::Result result =
        client.Get("/api/v1/query", httplib::Params{{"query", expression}}, httplib::Headers{});
    // The null value means no answer yet; the wait below sees that it is not an array and asks
    // again while Prometheus is still starting.
    if (!result || result->status != 200) return nlohmann::json();
    return nlohmann::json::parse(result->body, nullptr, false)["data"]["result"];
  };
  nlohmann::json samples;
  ASSERT_TRUE(eventually([&] {
    // The range of one minute makes Prometheus return the stored samples themselves, listed under
    // values, where a plain query gives a single value.
    samples = query("qv_iterations_total{job=\"qv\",result=\"success\"}[1m]");
    return samples.is_array() && samples.size() == 1 && samples[0]["values"].size() >= 2;
  })) << read_file(prometheus.err_path());
  // Refers into the samples, which must stay unchanged while it is in use; the later queries go
  // into variables of their own.
  const nlohmann::json& values = samples[0]["values"];
  // Each entry is a time and a number written as text. The text is converted first, because as
  // strings 9 would sort after 10. Some ten iterations fit between two scrapes, so the later value
  // must be strictly greater.
  EXPECT_LT(std::stod(values.front()[1].get<std::string>()),
            std::stod(values.back()[1].get<std::string>()));
  const nlohmann::json up = query("up{job=\"qv\"}");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0]["value"][1], "1");
  const nlohmann::json build = query("qv_build_info");
  ASSERT_EQ(build.size(), 1u);
  EXPECT_EQ(build[0]["metric"]["version"], QV_TEST_VERSION);

  // promtool finds nothing to complain about in what the endpoint serves.
  const std::string scraped =
      fx.scratch().write("scraped.prom", ask(engine.port, "GET", "/metrics").body);
  // promtool reads the metrics from its standard input, so a small script does the redirection
  // from the file named by its first argument.
  const std::string script =
      fx.scratch().write("check.sh", "/usr/bin/promtool check metrics < \"$1\"\n");
  ProgramRun check = run_program("/bin/sh", {script, scraped});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  // Any output fails the test, even when the exit code is 0.
  EXPECT_EQ(check.out + check.err, "");
}

// node_exporter's textfile collector reads the engine's file without an error.
TEST(MetricsFile, NodeExporterReadsIt) {
  const std::string exporter = "/usr/bin/prometheus-node-exporter";
  if (!std::filesystem::exists(exporter)) GTEST_SKIP() << "no " << exporter;
  ServiceFixture fx;
  ScratchDir collected;
  // This run is over before the exporter starts, so the file no longer changes and the counts
  // below can be exact.
  ProgramRun run = run_engine(
      fx.args({"--iterations", "2", "--metrics-file", collected.file("qv.prom")}), fx.env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const int port = free_port();
  ScratchDir output;
  // With the default collectors off, only the textfile collector reads, and its directory holds
  // just the engine's file.
  BackgroundProgram node_exporter({exporter, "--collector.disable-defaults", "--collector.textfile",
                                   "--collector.textfile.directory=" + collected.path().string(),
                                   "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                                  {}, output.path().string());
  // Declared outside the wait so that the answer that ended it is the one checked below.
  Answer answer;
  ASSERT_TRUE(eventually([&] {
    answer = ask(port, "GET", "/metrics");
    return answer.status == 200;
  })) << read_file(node_exporter.err_path());
  // The exporter sets this to 1 when it cannot read or parse a file. A missing sample is not equal
  // to 0 either, so it fails as well.
  EXPECT_EQ(sample_value(answer.body, "node_textfile_scrape_error"), 0);
  EXPECT_EQ(sample_value(answer.body, "qv_iterations_total{result=\"success\"}"), 2);
  EXPECT_EQ(sample_value(answer.body, "qv_node_runs_total{node=\"sink\"}"), 2);
}

}  // namespace
}  // namespace qv::test

#else

// Takes the place of the tests above where they are not built, so that the report shows a skipped
// test and not silence.
TEST(MetricsEndpoint, ThroughTheEngine) {
  GTEST_SKIP() << "this build has no HTTP server library: --metrics-listen is absent";
}

#endif
