#pragma once

// What every fuzz target shares: a scratch directory of its own holding the
// context files a fuzzed document may name, so nothing is ever fetched.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace qv::fuzz {

// Created on first use below the system's temporary directory, with the files
//   qv_context.jsonld  a context defining qv, xsd and rdf,
//   nested.jsonld      a context naming qv_context.jsonld and an inline object,
//   self.jsonld        a context that names itself,
//   broken.jsonld      a context that is no JSON;
// removed when the process ends normally.
[[nodiscard]] const std::filesystem::path& scratch_directory();

// Writes the bytes to that file name in the scratch directory; returns its path.
std::string write_input(const std::string& name, const std::uint8_t* data, std::size_t size);

// Ends the run as a crash: the fuzzer keeps the input that got here.
[[noreturn]] void fail(const char* what);

}  // namespace qv::fuzz
