/* SPDX-License-Identifier: MIT */
// The whole check of the routine's object, as the command runs it: the
// object contract and the translation proof, with the ceilings of the
// compiler that made it.
#ifndef VERIFY_VERIFY_ROUTINE_H
#define VERIFY_VERIFY_ROUTINE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "verify/routine_facts.h"
#include "verify/translation_proof.h"

namespace syscall_ret::verify {

struct VerifyOptions {
    // The compiler the build made the object with, by a name compiler_named()
    // knows; it decides the ceilings. Without it, the object's .comment does.
    std::optional<std::string> compiler;
    // Whether the paths are held to the compiler's ceilings. Every build of
    // the routine's source is: off only for an object no compiler made
    // (hand-written assembly), whose figures no compiler's promise covers.
    bool ceilings = true;
    // The control-flow protection marks (GNU_PROPERTY_X86_FEATURE_1_AND bits)
    // the build asked for, which the object must then carry exactly; without,
    // any of them.
    std::optional<std::uint32_t> x86_features;
};

struct Verdict {
    std::string object;  // what was checked: the file, or the archive member
    std::string compiler;
    std::optional<PathCeilings> ceilings;
    std::vector<ProvedPath> paths;
    // Each broken rule as "<rule>: <what breaks it>", with the input that
    // shows it where there is one; empty when every rule holds.
    std::vector<std::string> broken;
    // Set when nothing could be checked: an unreadable file, no compiler
    // known for the ceilings. Then the rest is empty.
    std::string error;
};

// Checks the routine in the object or archive at `path`: in an archive, the
// one object that defines facts.symbol or holds facts.section.
Verdict verify_routine(const std::string& path, const RoutineFacts& facts, const VerifyOptions& options);

// "gcc" or "clang" for a compiler's name as the command takes it: gcc or
// GNU, clang or Clang, or a command such as g++-14 or /usr/bin/clang++-19;
// none for any other.
std::optional<std::string> compiler_named(const std::string& name);

}  // namespace syscall_ret::verify

#endif
