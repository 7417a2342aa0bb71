/*
 * Decides whether a shared library file is long enough for the parts its own headers point at,
 * without mapping it. library_file_complete takes the size once and wraps an open stream in a
 * reader; library_parts_present then picks the ELF or PE walk from the first bytes. Table counts
 * and offsets come from the file itself, so read_table bounds them by the file size before they
 * size a buffer or a read. The first part that does not fit ends the walk with false.
 */
#include "plugins/library_file.h"

#include <array>
#include <fstream>
#include <system_error>
#include <vector>

namespace qv::plugins {
namespace {

// A header field of the file's own byte order.
std::uint64_t field(std::span<const unsigned char> bytes, std::size_t at, std::size_t width,
                    bool big_endian) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // Bytes are taken from the most significant down, so the little-endian pair 34 12 is read as
    // 12, then 34, and gives 0x1234.
    std::size_t index = big_endian ? at + i : at + width - 1 - i;
    value = (value << 8) | bytes[index];
  }
  return value;
}

// offset + size <= file_size, without overflow.
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  // The subtraction cannot wrap because size is tested first: offset 90 with size 20 in a 100-byte
  // file compares 90 with 80 and fails. An empty range at the very end passes.
  return size <= file_size && offset <= file_size - size;
}

// Field positions of the two ELF classes.
struct ElfLayout {
  std::size_t word;  // width of an address or offset
  std::size_t header_size, phoff, shoff, phentsize, phnum, shentsize, shnum;
  std::size_t ph_offset, ph_filesz;
  std::size_t sh_type, sh_offset, sh_size;
};

constexpr ElfLayout kElf32{4, 52, 28, 32, 42, 44, 46, 48, 4, 16, 4, 16, 20};
constexpr ElfLayout kElf64{8, 64, 32, 40, 54, 56, 58, 60, 8, 32, 4, 24, 32};
constexpr std::uint64_t kSectionWithoutBits = 8;  // SHT_NOBITS: .bss has no file contents

// Reads a table of count entries of entry_size bytes at offset, once its
// extent is known to be inside the file.
bool read_table(const ReadAt& read_at, std::uint64_t offset, std::uint64_t count,
                std::uint64_t entry_size, std::uint64_t file_size,
                std::vector<unsigned char>& table) {
  if (count == 0) return true;
  // Dividing keeps count * entry_size from overflowing and caps the resize below: a 1000-byte file
  // allows at most 17 entries of 56 bytes.
  if (entry_size == 0 || count > file_size / entry_size) return false;
  if (!inside(offset, count * entry_size, file_size)) return false;
  table.resize(count * entry_size);
  return read_at(offset, table);
}

bool elf_parts_present(std::uint64_t file_size, const ReadAt& read_at,
                       std::span<const unsigned char> ident) {
  const ElfLayout& layout = ident[4] == 2 ? kElf64 : kElf32;
  if (ident[4] != 1 && ident[4] != 2) return false;
  const bool big = ident[5] == 2;
  std::array<unsigned char, 64> header{};
  if (!read_at(0, std::span(header).first(layout.header_size))) return false;
  auto get = [&](std::span<const unsigned char> bytes, std::size_t at, std::size_t width) {
    return field(bytes, at, width, big);
  };
  const std::size_t w = layout.word;

  // Shared by both tables: reading the section table overwrites the program headers, so the
  // segments are checked first.
  std::vector<unsigned char> table;
  const std::uint64_t phentsize = get(header, layout.phentsize, 2);
  const std::uint64_t phnum = get(header, layout.phnum, 2);
  if (!read_table(read_at, get(header, layout.phoff, w), phnum, phentsize, file_size, table))
    return false;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    std::span<const unsigned char> entry = std::span(table).subspan(i * phentsize, phentsize);
    // The entry size comes from the file, so it must be shown to reach the last field used before
    // get indexes the entry: 32 + 8 = 40 bytes for a 64-bit segment.
    if (entry.size() < layout.ph_filesz + w) return false;
    if (!inside(get(entry, layout.ph_offset, w), get(entry, layout.ph_filesz, w), file_size))
      return false;
  }

  const std::uint64_t shoff = get(header, layout.shoff, w);
  const std::uint64_t shentsize = get(header, layout.shentsize, 2);
  const std::uint64_t shnum = get(header, layout.shnum, 2);
  if (shoff == 0) return true;  // no section table named
  if (!read_table(read_at, shoff, shnum, shentsize, file_size, table)) return false;
  for (std::uint64_t i = 0; i < shnum; ++i) {
    std::span<const unsigned char> entry = std::span(table).subspan(i * shentsize, shentsize);
    if (entry.size() < layout.sh_size + w) return false;
    // The size of such a section describes memory only; testing it would reject a complete library
    // with a large .bss.
    if (get(entry, layout.sh_type, 4) == kSectionWithoutBits) continue;
    if (!inside(get(entry, layout.sh_offset, w), get(entry, layout.sh_size, w), file_size))
      return false;
  }
  return true;
}

constexpr std::size_t kPeSectionEntry = 40;
constexpr std::size_t kCoffSymbolEntry = 18;

bool pe_parts_present(std::uint64_t file_size, const ReadAt& read_at) {
  std::array<unsigned char, 4> lfanew_bytes{};
  if (!read_at(0x3c, lfanew_bytes)) return false;
  const std::uint64_t pe = field(lfanew_bytes, 0, 4, false);
  // Signature "PE\0\0" and the COFF file header.
  std::array<unsigned char, 24> coff{};
  if (!inside(pe, coff.size(), file_size) || !read_at(pe, coff)) return false;
  if (coff[0] != 'P' || coff[1] != 'E' || coff[2] != 0 || coff[3] != 0) return false;
  const std::uint64_t sections = field(coff, 6, 2, false);
  const std::uint64_t symbols_at = field(coff, 12, 4, false);
  const std::uint64_t symbols = field(coff, 16, 4, false);
  const std::uint64_t optional_size = field(coff, 20, 2, false);
  if (symbols_at != 0) {
    // The symbol table, and the string table right after it, which opens
    // with its own size (long section names of MinGW's DLLs live there).
    if (symbols > file_size / kCoffSymbolEntry) return false;
    // Symbols at 1000 with 10 entries put the string table at 1000 + 10 * 18 = 1180.
    const std::uint64_t strings_at = symbols_at + symbols * kCoffSymbolEntry;
    std::array<unsigned char, 4> strings_size{};
    if (!inside(strings_at, strings_size.size(), file_size) || !read_at(strings_at, strings_size))
      return false;
    if (!inside(strings_at, field(strings_size, 0, 4, false), file_size)) return false;
  }

  std::vector<unsigned char> table;
  // The section table follows the optional header, whose length varies: with pe at 128 and 240
  // optional bytes it starts at 128 + 24 + 240 = 392.
  if (!read_table(read_at, pe + coff.size() + optional_size, sections, kPeSectionEntry, file_size,
                  table))
    return false;
  for (std::uint64_t i = 0; i < sections; ++i) {
    std::span<const unsigned char> entry = std::span(table).subspan(i * kPeSectionEntry);
    const std::uint64_t raw_size = field(entry, 16, 4, false);
    const std::uint64_t raw_at = field(entry, 20, 4, false);
    // A section without raw data takes nothing from the file, so its offset is not tested.
    if (raw_size != 0 && !inside(raw_at, raw_size, file_size)) return false;
  }
  return true;
}

}  // namespace

bool library_parts_present(std::uint64_t file_size, const ReadAt& read_at) {
  std::array<unsigned char, 6> ident{};
  // Six bytes reach the ELF class and byte order at indexes 4 and 5, which elf_parts_present
  // reads; a shorter file counts as neither format.
  if (file_size < ident.size() || !read_at(0, ident)) return true;
  if (ident[0] == 0x7f && ident[1] == 'E' && ident[2] == 'L' && ident[3] == 'F')
    return elf_parts_present(file_size, read_at, ident);
  if (ident[0] == 'M' && ident[1] == 'Z') return pe_parts_present(file_size, read_at);
  return true;
}

bool library_file_complete(const std::filesystem::path& path) {
  std::error_code error;
  const std::uint64_t size = std::filesystem::file_size(path, error);
  if (error) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  ReadAt read_at = [&](std::uint64_t offset, std::span<unsigned char> out) {
    if (!inside(offset, out.size(), size)) return false;
    // A short read leaves the end and fail bits set, and with the fail bit set the next seek would
    // do nothing.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return in.gcount() == static_cast<std::streamsize>(out.size());
  };
  return library_parts_present(size, read_at);
}

}  // namespace qv::plugins
