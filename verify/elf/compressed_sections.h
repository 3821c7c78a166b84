/* SPDX-License-Identifier: MIT */
// What an object's compressed sections may decompress to, before anything
// decompresses them: the check of one object holds its sections
// decompressed, all together, within one budget, and a header's size is
// believed only where the compressed bytes could hold it.
#ifndef VERIFY_ELF_COMPRESSED_SECTIONS_H
#define VERIFY_ELF_COMPRESSED_SECTIONS_H

#include <cstdint>
#include <string>

#include "verify/elf/elf_view.h"

namespace syscall_ret::verify {

// The bytes an object's sections may decompress to, together: the larger
// of 256 MiB and 8 times the object's own size.
std::uint64_t decompression_budget(std::uint64_t object_size);

// Empty when every zlib or zstd section of `view` may be decompressed: its
// header claims no more than its compressed bytes can make (1032 bytes a
// byte for zlib, 32768 for zstd), and all of them together no more than the
// budget of `view`'s image. Else what refuses it, naming the section.
std::string compressed_sections_problem(const ElfView& view);

}  // namespace syscall_ret::verify

#endif
