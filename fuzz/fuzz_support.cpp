/*
 * Gives the fuzz targets a private directory on disk and a way to stop on a broken expectation.
 * The first call to scratch_directory builds the directory and its context files, and write_input
 * goes through it, so no separate setup call is needed. The directory lives in a function-local
 * static whose destructor removes it.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <system_error>

namespace qv::fuzz {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

struct Scratch {
  fs::path path;

  Scratch() {
    // A random suffix keeps fuzzer processes running side by side out of each other's files.
    std::random_device random;
    path = fs::temp_directory_path() / ("qv-fuzz-" + std::to_string(random()));
    fs::create_directories(path);
    write_text(path / "qv_context.jsonld",
               R"({"@context": {"qv": "https://w3id.org/qv/qv#",)"
               R"( "xsd": "http://www.w3.org/2001/XMLSchema#",)"
               R"( "rdf": "http://www.w3.org/1999/02/22-rdf-syntax-ns#"}})");
    write_text(path / "nested.jsonld",
               R"({"@context": ["qv_context.jsonld", {"ex": "https://example.org/"}]})");
    write_text(path / "self.jsonld", R"({"@context": ["self.jsonld"]})");
    write_text(path / "broken.jsonld", R"({"@context": [)");
  }
  ~Scratch() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

}  // namespace

const fs::path& scratch_directory() {
  static const Scratch scratch;
  return scratch.path;
}

// Reusing a name replaces the earlier contents. The stream closes on return, so the bytes are
// flushed before the caller opens the path.
std::string write_input(const std::string& name, const std::uint8_t* data, std::size_t size) {
  const fs::path path = scratch_directory() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path.string();
}

void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  // abort skips static destructors, so the scratch directory remains after a failed check.
  std::abort();
}

}  // namespace qv::fuzz
