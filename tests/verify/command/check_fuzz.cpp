// SPDX-License-Identifier: MIT
// A libFuzzer target for the whole check, as the command runs it: each
// input, as a file, read as an object, archive or linked module, its
// compiler told by what it records (.comment, the debugging information),
// then checked with no ceilings: the contract, the debugging information,
// the unwind tables and search table, their decompression, the proof, and a
// module's system calls walked to the routine.
// A stripped module's debug file is looked for beside the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "verify/command/check_object.h"
#include "verify/elf/elf_view.h"
#include "verify/rules/compilers.h"
#include "verify/rules/routine_facts.h"

namespace {

using namespace syscall_ret::verify;

const ScratchDir& scratch() {
    static const ScratchDir dir;
    if (dir.path().empty()) std::abort();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = scratch().file("input");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) std::abort();
    const RoutineFacts& facts = syscall_ret_facts();
    std::string error;
    const std::vector<ElfObject> objects = read_elf_objects(path, error);
    for (const ElfObject& o : error.empty() ? objects : std::vector<ElfObject>{}) {
        compiler_of(o.view, error);
        for (const ElfSymbol& s : o.view.symbols) {
            bool unit_found = false;
            if (s.name == facts.symbol) compiler_of_code(o.view, s.value, error, unit_found);
        }
    }
    VerifyOptions options;
    options.ceilings = false;
    // A module's system calls walked to the routine too.
    options.callers = objects.size() == 1 && objects.front().view.linked();
    options.debug_dir = scratch().path();
    check_object(path, facts, options);
    return 0;
}
