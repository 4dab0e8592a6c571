#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform {

// Where a program's code signature lives: the contents of the one ELF section named
// ".quillon_signature", added after linking by scripts/codesign.sh. The section is not loaded
// into memory; its bytes hold the DER of the CMS signature followed by zero padding.
class SignatureSection {
 public:
  static constexpr const char* kName = ".quillon_signature";

  // Reads the ELF headers of the open file. Absent when the file is no well-formed
  // little-endian ELF file, has no such section or more than one, or the section is loaded,
  // empty, or overlaps the ELF header or the section header table.
  static std::optional<SignatureSection> find(int fd);

  // Reads exactly `size` bytes at `offset` of the open file; false on a short read or an error.
  static bool readExactly(int fd, void* buffer, size_t size, uint64_t offset);

  uint64_t offset() const { return offset_; }
  uint64_t size() const { return size_; }

 private:
  SignatureSection(uint64_t offset, uint64_t size) : offset_(offset), size_(size) {}

  uint64_t offset_;
  uint64_t size_;
};

}  // namespace platform
