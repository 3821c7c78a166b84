// The proof, from the routine's machine code as this build made it, that
// every one of the 2^64 raw results is translated right, errno is written
// exactly as promised, and the x86-64 calling convention holds on every path.
#include <elf.h>
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "tests/support/elf_view.h"
#include "tests/support/routine_prover.h"

namespace {

const std::string kRoutine = "__syscall_ret";
const std::string kRoutineSection = ".text.__syscall_ret";
const std::string kAccessor = "___errno_location";

// The routine's section, its functions and the relocations that patch it.
RoutineCode routine_code(const ElfView& elf, std::string& error) {
    RoutineCode code;
    const ElfSection* text = elf.section_named(kRoutineSection);
    if (text == nullptr) {
        error = "no section " + kRoutineSection;
        return code;
    }
    code.bytes = text->bytes;
    code.local[kRoutineSection] = 0;
    bool entry = false;
    for (const ElfSymbol& s : elf.symbols) {
        if (s.section_index != text->index || s.type != STT_FUNC) continue;
        code.local[s.name] = s.value;
        if (s.name == kRoutine) {
            code.entry = s.value;
            entry = true;
        }
    }
    if (!entry) error = "no " + kRoutine + " in " + kRoutineSection;
    for (const ElfRelocation& r : elf.relocations) {
        if (r.target_section == text->index) code.relocations.push_back({r.offset, r.symbol, r.addend});
    }
    return code;
}

TEST(MachineCodeProof, EveryInputOnEveryPathKeepsEveryRule) {
    std::string error;
    const ElfView elf = read_elf(ROUTINE_ARCHIVE, error);
    ASSERT_EQ(error, "");
    const RoutineCode code = routine_code(elf, error);
    ASSERT_EQ(error, "");

    const Proof proof = prove_routine(code, kAccessor);

    for (const std::string& v : proof.violations) ADD_FAILURE() << v;
    int success_paths = 0, failure_paths = 0;
    for (const ProvedPath& p : proof.paths) {
        (p.failure ? failure_paths : success_paths) += 1;
        std::cout << (p.failure ? "failure" : "success") << " path: " << p.instructions << " instructions, "
                  << p.inputs << "\n";
        RecordProperty(std::string(p.failure ? "failure" : "success") + "_path_instructions",
                       static_cast<int>(p.instructions));
    }
    EXPECT_GE(success_paths, 1) << "no path returns a success";
    EXPECT_GE(failure_paths, 1) << "no path stores an error number";
}

}  // namespace
