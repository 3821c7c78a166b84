/* SPDX-License-Identifier: MIT */
// An object's debugging sections as a debugger reads them once it is linked:
// decompressed, and their relocations applied with every section of the
// object at address 0, so that an address is an offset in its section and a
// reference into another debugging section an offset in that one. libdw
// reads an object's sections as they are, relocations unapplied.
#ifndef VERIFY_ELF_DEBUG_RELOCATIONS_H
#define VERIFY_ELF_DEBUG_RELOCATIONS_H

#include <libelf.h>

#include <string>
#include <vector>

#include "verify/elf/elf_view.h"

namespace syscall_ret::verify {

// Applies, in `elf` (libelf's handle of a copy of `view`'s image, which it
// changes), the relocations of every section that is not loaded:
// R_X86_64_64 and R_X86_64_32 against a symbol of the object, into the
// section decompressed (zlib or zstd; what libelf cannot decompress held in
// `storage`, which must outlive `elf`'s use). Returns false, with `error`
// set, for any other relocation or one it cannot place.
bool relocate_debug_sections(Elf* elf, const ElfView& view, std::vector<std::vector<unsigned char>>& storage,
                             std::string& error);

// Gives every compressed section of `elf` (libelf's handle of a copy of
// `view`'s image) that is not loaded its contents decompressed, as
// relocate_debug_sections() does: a linked module's, whose relocations are
// applied already. Returns false, with `error` set, for one it cannot.
bool decompress_debug_sections(Elf* elf, const ElfView& view, std::vector<std::vector<unsigned char>>& storage,
                               std::string& error);

}  // namespace syscall_ret::verify

#endif
