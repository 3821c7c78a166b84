/* SPDX-License-Identifier: MIT */
// What a compressed section (SHF_COMPRESSED: its Elf64_Chdr, then zlib or
// zstd contents) decompresses to, streamed through a small buffer: nothing
// is held but its last bytes, and no more is decompressed than one byte past
// the size its header gives.
#ifndef VERIFY_ELF_DECOMPRESSED_H
#define VERIFY_ELF_DECOMPRESSED_H

#include <cstdint>
#include <span>
#include <vector>

namespace syscall_ret::verify {

struct Decompressed {
    // Whether the contents decompress, whole, to exactly the header's size.
    bool as_its_header_says = false;
    std::vector<unsigned char> tail;  // the last bytes, as many as asked
};

// `section`: the compressed section's bytes, its header first. Its last
// `keep` bytes decompressed are kept.
Decompressed decompress_section(std::span<const unsigned char> section, std::size_t keep);

}  // namespace syscall_ret::verify

#endif
