// SPDX-License-Identifier: MIT
#include "verify/elf/compressed_sections.h"

#include <elf.h>

#include <algorithm>
#include <cstring>

namespace syscall_ret::verify {

namespace {

constexpr std::uint64_t kLeastBudget = std::uint64_t{256} << 20;
constexpr std::uint64_t kBudgetPerByte = 8;
// The most a compressed byte makes: deflate's longest match, 258 bytes, in
// two bits; zstd's RLE block, 128 KiB, in four bytes.
constexpr std::uint64_t kMostZlibRatio = 1032;
constexpr std::uint64_t kMostZstdRatio = 32768;
constexpr std::uint32_t kZstd = 2;  // ELFCOMPRESS_ZSTD, which older <elf.h> lack

}  // namespace

std::uint64_t decompression_budget(std::uint64_t object_size) {
    return std::max(kLeastBudget, object_size * kBudgetPerByte);  // a size in memory: no wrap
}

std::string compressed_sections_problem(const ElfView& view) {
    const std::uint64_t budget = decompression_budget(view.image.size());
    std::uint64_t total = 0;
    for (const ElfSection& s : view.sections) {
        if ((s.flags & SHF_COMPRESSED) == 0 || s.bytes.size() < sizeof(Elf64_Chdr)) continue;
        Elf64_Chdr header;
        std::memcpy(&header, s.bytes.data(), sizeof header);
        if (header.ch_type != ELFCOMPRESS_ZLIB && header.ch_type != kZstd) continue;  // the rules name it
        const std::uint64_t payload = s.bytes.size() - sizeof header;
        const std::uint64_t ratio = header.ch_type == kZstd ? kMostZstdRatio : kMostZlibRatio;
        const std::string claims = s.name + " claims " + std::to_string(header.ch_size) + " bytes decompressed";
        if (header.ch_size / ratio > payload) {
            return claims + ", more than its " + std::to_string(payload) + " compressed bytes can make";
        }
        total += header.ch_size;  // no wrap: each at most 32768 times a size in memory
        if (total > budget) {
            return claims +
                   (total == header.ch_size
                        ? ""
                        : ", the object's compressed sections " + std::to_string(total) + " together") +
                   ", past the budget of " + std::to_string(budget) + " bytes the check decompresses";
        }
    }
    return "";
}

}  // namespace syscall_ret::verify
