// SPDX-License-Identifier: MIT
// A libFuzzer target for the command's reader: each input, as a file, read
// as an object or archive, and every object read held to the object
// contract, whose checks read raw section bytes. A thin archive among the
// inputs names files beside it, the input itself among them.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "verify/elf_view.h"
#include "verify/object_contract.h"
#include "verify/routine_code.h"
#include "verify/routine_facts.h"

namespace {

using namespace syscall_ret::verify;

// A directory of this process's own, for its input's file.
std::string input_path() {
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base != nullptr ? base : "/tmp") + "/reader_fuzz.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    static const std::string removed = dir;
    std::atexit([] { std::filesystem::remove_all(removed); });
    return dir + "/input";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = input_path();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) std::abort();
    std::string error;
    const std::vector<ElfObject> objects = read_elf_objects(path, error);
    if (!error.empty()) return 0;
    for (const ElfObject& o : objects) {
        object_contract_violations(o.view, syscall_ret_facts());
        routine_code(o.view, syscall_ret_facts(), error);
    }
    return 0;
}
