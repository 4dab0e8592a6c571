/*
 * Finds the byte range of the one signature section in an open little-endian ELF file. find checks
 * the identification bytes and picks the 32- or 64-bit layout. findIn reads the header, the
 * section header table and the name string table, each bounds-checked against the file size, then
 * scans the names. readExactly performs every positioned read.
 */
#include "platform/codesign/signature_section.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace platform {
namespace {

constexpr uint64_t kMaxSections = 65535;

// Half-open ranges that share a byte: (10,5) and (14,2) overlap because 10<16 and 14<15, while
// (10,5) and (15,2) do not.
bool overlaps(uint64_t aStart, uint64_t aSize, uint64_t bStart, uint64_t bSize) {
  return aStart < bStart + bSize && bStart < aStart + aSize;
}

template <typename Ehdr, typename Shdr>
std::optional<std::pair<uint64_t, uint64_t>> findIn(int fd, uint64_t fileSize) {
  Ehdr header;
  if (!SignatureSection::readExactly(fd, &header, sizeof header, 0)) return std::nullopt;
  // The entry size must equal the struct so the table can be read as an array, and e_shstrndx must
  // index a real header.
  if (header.e_shentsize != sizeof(Shdr) || header.e_shnum == 0 ||
      header.e_shstrndx >= header.e_shnum || header.e_shnum > kMaxSections)
    return std::nullopt;
  const uint64_t tableSize = uint64_t{header.e_shnum} * sizeof(Shdr);
  // Subtracting instead of adding keeps a huge e_shoff from wrapping around, and e_shoff is tested
  // first so the subtraction cannot underflow.
  if (header.e_shoff > fileSize || tableSize > fileSize - header.e_shoff) return std::nullopt;
  std::vector<Shdr> sections(header.e_shnum);
  if (!SignatureSection::readExactly(fd, sections.data(), tableSize, header.e_shoff)) return std::nullopt;

  const Shdr& names = sections[header.e_shstrndx];
  // The name table must be a real string table inside the file, capped at 1<<24 bytes (16 MiB).
  if (names.sh_type != SHT_STRTAB || names.sh_offset > fileSize ||
      names.sh_size > fileSize - names.sh_offset || names.sh_size > (1u << 24))
    return std::nullopt;
  std::string nameTable(names.sh_size, '\0');
  if (!SignatureSection::readExactly(fd, nameTable.data(), nameTable.size(), names.sh_offset)) return std::nullopt;

  std::optional<std::pair<uint64_t, uint64_t>> found;
  for (const Shdr& section : sections) {
    // strcmp stays in bounds because std::string keeps a NUL after its last byte.
    if (section.sh_name >= nameTable.size()) continue;
    if (std::strcmp(nameTable.c_str() + section.sh_name, SignatureSection::kName) != 0) continue;
    // A second section with the same name makes the whole result absent.
    if (found) return std::nullopt;
    if (section.sh_type == SHT_NOBITS || (section.sh_flags & SHF_ALLOC) || section.sh_size == 0 ||
        section.sh_offset > fileSize || section.sh_size > fileSize - section.sh_offset ||
        overlaps(section.sh_offset, section.sh_size, 0, sizeof(Ehdr)) ||
        overlaps(section.sh_offset, section.sh_size, header.e_shoff, tableSize))
      return std::nullopt;
    found.emplace(section.sh_offset, section.sh_size);
  }
  return found;
}

}  // namespace

std::optional<SignatureSection> SignatureSection::find(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto fileSize = static_cast<uint64_t>(st.st_size);
  unsigned char ident[EI_NIDENT];
  if (!SignatureSection::readExactly(fd, ident, sizeof ident, 0)) return std::nullopt;
  // The headers are read raw into native structs, so only the little-endian data encoding is
  // accepted.
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_DATA] != ELFDATA2LSB)
    return std::nullopt;
  std::optional<std::pair<uint64_t, uint64_t>> range;
  if (ident[EI_CLASS] == ELFCLASS64) {
    range = findIn<Elf64_Ehdr, Elf64_Shdr>(fd, fileSize);
  } else if (ident[EI_CLASS] == ELFCLASS32) {
    range = findIn<Elf32_Ehdr, Elf32_Shdr>(fd, fileSize);
  }
  // Also reached for an ELF class other than 32 or 64 bits.
  if (!range) return std::nullopt;
  return SignatureSection(range->first, range->second);
}

bool SignatureSection::readExactly(int fd, void* buffer, size_t size, uint64_t offset) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
    // Zero means end of file before size bytes arrived, so a short file fails, and any error fails
    // too.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace platform
