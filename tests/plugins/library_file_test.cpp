// The plugin file check on headers built by hand: files cut short or with
// headers that name parts past the end are refused, without reading or
// allocating what a hostile count asks for; other files are left to the loader.

#include "plugins/library_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qv::plugins {
namespace {

using Bytes = std::vector<unsigned char>;

void put(Bytes& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  if (bytes.size() < at + width) bytes.resize(at + width);
  for (std::size_t i = 0; i < width; ++i)
    bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// A 64-bit little-endian ELF header with one program header and one section
// header right after it, each naming `part_size` bytes at `part_at`.
Bytes elf64(std::uint64_t part_at, std::uint64_t part_size) {
  Bytes b(64 + 56 + 64, 0);
  b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 2, b[5] = 1;
  put(b, 32, 64, 8);               // e_phoff
  put(b, 40, 120, 8);              // e_shoff
  put(b, 54, 56, 2);               // e_phentsize
  put(b, 56, 1, 2);                // e_phnum
  put(b, 58, 64, 2);               // e_shentsize
  put(b, 60, 1, 2);                // e_shnum
  put(b, 64 + 8, part_at, 8);      // p_offset
  put(b, 64 + 32, part_size, 8);   // p_filesz
  put(b, 120 + 4, 1, 4);           // sh_type: PROGBITS
  put(b, 120 + 24, part_at, 8);    // sh_offset
  put(b, 120 + 32, part_size, 8);  // sh_size
  return b;
}

// A PE header at 0x40 with one section of `raw_size` bytes at `raw_at`.
Bytes pe(std::uint64_t raw_at, std::uint64_t raw_size) {
  Bytes b(0x40 + 24 + 40, 0);
  b[0] = 'M', b[1] = 'Z';
  put(b, 0x3c, 0x40, 4);
  b[0x40] = 'P', b[0x41] = 'E';
  put(b, 0x40 + 6, 1, 2);  // NumberOfSections
  put(b, 0x40 + 24 + 16, raw_size, 4);
  put(b, 0x40 + 24 + 20, raw_at, 4);
  return b;
}

bool check(const Bytes& bytes) {
  return library_parts_present(bytes.size(),
                               [&](std::uint64_t offset, std::span<unsigned char> out) {
                                 if (offset > bytes.size() || out.size() > bytes.size() - offset)
                                   return false;
                                 std::memcpy(out.data(), bytes.data() + offset, out.size());
                                 return true;
                               });
}

Bytes with(Bytes bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  put(bytes, at, value, width);
  return bytes;
}

Bytes cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

struct FileCase {
  const char* name;
  Bytes bytes;
  bool complete;
};

TEST(LibraryFile, PartsNamedPastTheEndAreRefused) {
  const Bytes whole_elf = elf64(0, 184);
  const Bytes whole_pe = pe(0, 104);
  const FileCase cases[] = {
      {"ELF whose parts are all there", whole_elf, true},
      {"ELF segment past the end", elf64(100, 200), false},
      {"ELF cut inside its section table", cut(whole_elf, 150), false},
      {"ELF cut inside its header", cut(whole_elf, 40), false},
      {"ELF with 65535 program headers named", with(whole_elf, 56, 0xffff, 2), false},
      {"ELF with program headers of size 0", with(whole_elf, 54, 0, 2), false},
      {"ELF section table at an offset near 2^64", with(whole_elf, 40, ~0ull - 8, 8), false},
      {"ELF section without file contents past the end",
       with(with(whole_elf, 120 + 4, 8, 4), 120 + 24, 1 << 20, 8), true},
      {"ELF of an unknown class", with(whole_elf, 4, 7, 1), false},
      {"PE whose section is there", whole_pe, true},
      {"PE section past the end", pe(50, 100), false},
      {"PE header offset past the end", with(whole_pe, 0x3c, 0x7fffffff, 4), false},
      {"PE with 65535 sections named", with(whole_pe, 0x40 + 6, 0xffff, 2), false},
      {"PE symbol table past the end", with(with(whole_pe, 0x40 + 12, 90, 4), 0x40 + 16, 1000, 4),
       false},
      {"MZ without a PE signature", with(whole_pe, 0x40, 'X', 1), false},
      {"a text file, left to the loader", Bytes{'h', 'e', 'l', 'l', 'o', '\n', 'x'}, true},
      {"a file shorter than any magic", Bytes{0x7f, 'E'}, true},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.bytes), c.complete);
  }
}

}  // namespace
}  // namespace qv::plugins
