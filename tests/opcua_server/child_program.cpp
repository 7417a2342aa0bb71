// A child for the tests of the OPC UA program's process handling. It does
// what its arguments say, in order, so that one program stands in for the
// session worker on every system:
//   exit N        ends with status N
//   say TEXT      writes TEXT and a line feed to standard error
//   print TEXT    writes TEXT and a line feed to standard output
//   say-env NAME  writes "NAME=value", or "NAME unset", to standard error
//   reply TEXT    writes TEXT to descriptor 3, "\n" in it standing for a line feed
//   wait-input    reads standard input to its end
//   ignore-term   ignores SIGTERM from here on (POSIX)
//   sleep         sleeps for a minute

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <io.h>
#define QV_WRITE _write
#else
#include <unistd.h>
#define QV_WRITE ::write
#endif

namespace {

void reply(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool line_feed = text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n';
    out.push_back(line_feed ? '\n' : text[i]);
    i += line_feed ? 1 : 0;
  }
  if (QV_WRITE(3, out.data(), static_cast<unsigned>(out.size())) < 0) std::exit(90);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string action = argv[i];
    std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (action == "exit") return std::atoi(value.c_str());
    if (action == "wait-input") {
      while (std::getchar() != EOF) {
      }
      continue;
    }
    if (action == "ignore-term") {
      std::signal(SIGTERM, SIG_IGN);
      continue;
    }
    if (action == "sleep") {
      std::this_thread::sleep_for(std::chrono::minutes(1));
      continue;
    }
    ++i;
    if (action == "say") {
      std::fprintf(stderr, "%s\n", value.c_str());
      std::fflush(stderr);
    } else if (action == "print") {
      std::printf("%s\n", value.c_str());
      std::fflush(stdout);
    } else if (action == "say-env") {
      const char* found = std::getenv(value.c_str());
      std::fprintf(stderr, found ? "%s=%s\n" : "%s unset\n", value.c_str(), found ? found : "");
      std::fflush(stderr);
    } else if (action == "reply") {
      reply(value);
    } else {
      std::fprintf(stderr, "unknown action '%s'\n", action.c_str());
      return 99;
    }
  }
  return 0;
}
