/* SPDX-License-Identifier: MIT */
// How an unwinder finds a linked module's unwind entries: PT_GNU_EH_FRAME's
// segment (.eh_frame_hdr) holds a table of every FDE's start, sorted, which
// it searches for the pc it stands at; a static program's start files
// register its .eh_frame instead. A module without either, or whose table or
// frames miss the routine, leaves the unwinder (the C++ runtime, a
// profiler) no way out of the routine, whatever .eh_frame holds.
#ifndef VERIFY_RULES_UNWIND_SEARCH_TABLE_H
#define VERIFY_RULES_UNWIND_SEARCH_TABLE_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "verify/elf/elf_view.h"
#include "verify/report/violation.h"
#include "verify/symbolic/explorer.h"

namespace syscall_ret::verify {

// An observer of the exploration of a module's code loaded at `base`: the
// table must lead every instruction run to an FDE that covers it. In a
// static program without the table, the frames its start files register
// instead: from the symbol `__EH_FRAME_BEGIN__` (in `symbols`, the module's
// or its debug file's) to the first zero length, one FDE covering each; a
// program that links an unwinder but registers none breaks the rule.
class SearchTableCheck : public Observer {
public:
    SearchTableCheck(const ElfView& module, const ElfView& symbols, std::uint64_t base);

    // The symbols it reads: the registered frames' start, and the unwinder.
    static constexpr const char* kFramesBegin = "__EH_FRAME_BEGIN__";
    static constexpr const char* kUnwinder = "_Unwind_Find_FDE";

    void step(Path& p, const x86::Instruction& insn) override;

    // Each broken rule found, once.
    std::vector<Violation> violations() const { return violations_; }

private:
    struct Fde {
        std::uint64_t begin = 0, end = 0;
    };
    // The FDE the table leads `address` to; none, with `error` set.
    bool find(std::uint64_t address, Fde& fde, std::string& error) const;
    bool read(std::uint64_t address, void* to, std::size_t bytes) const;
    bool plain_cie(std::uint64_t address) const;
    void register_frames(const ElfView& symbols);
    bool find_registered(std::uint64_t address, Fde& fde, std::string& error) const;
    void add(const std::string& what);

    const ElfView& module_;
    std::uint64_t base_;
    std::uint64_t table_ = 0;  // the header's address
    std::uint32_t count_ = 0;
    bool usable_ = false;
    std::vector<Fde> covered_;  // FDEs found so far
    // A static program's registered frames, from their first record's address.
    bool registered_ = false;
    std::uint64_t frames_begin_ = 0;
    std::vector<Fde> frames_;
    std::set<std::string> found_;
    std::vector<Violation> violations_;
};

}  // namespace syscall_ret::verify

#endif
