// SPDX-License-Identifier: MIT
// A libFuzzer target for the command's reader: each input, as a file, read
// as an object or archive, and every object read held to the rules of what
// it is and to the object contract, searched for the routine's code, and
// loaded as the loader loads a module, all of which read raw bytes. A thin archive among the inputs names files beside
// it, the input itself among them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "verify/elf/elf_view.h"
#include "verify/elf/loaded_image.h"
#include "verify/rules/object_contract.h"
#include "verify/rules/routine_facts.h"
#include "verify/rules/well_formed.h"
#include "verify/symbolic/routine_code.h"

namespace {

using namespace syscall_ret::verify;

// The input's file, in a directory of this process's own, removed at exit.
const std::string& input_path() {
    static const ScratchDir dir;
    static const std::string path = dir.path().empty() ? "" : dir.file("input");
    if (path.empty()) std::abort();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = input_path();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) std::abort();
    std::string error;
    const std::vector<ElfObject> objects = read_elf_objects(path, error);
    if (!error.empty()) return 0;
    const RoutineFacts& facts = syscall_ret_facts();
    for (const ElfObject& o : objects) {
        well_formed_violations(o.view);
        object_contract_violations(o.view, facts);
        routine_code(o.view, facts.section, facts.symbol, error);
        const std::optional<LoadedImage> loaded =
            load_image({reinterpret_cast<const unsigned char*>(o.view.image.data()), o.view.image.size()}, error);
        if (!loaded) continue;
        // What each relocation writes, as loaded, and its page's protection.
        loaded->for_each_relocation([&](const LoadedRelocation& r) {
            loaded->bytes(r.address, std::min<std::uint64_t>(r.width, 16));
            loaded->protection(r.address);
            return true;
        });
    }
    return 0;
}
