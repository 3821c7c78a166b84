// SPDX-License-Identifier: MIT
#include "verify/rules/callers.h"

#include <dwarf.h>
#include <elf.h>
#include <elfutils/libdw.h>
#include <libelf.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "verify/elf/debug_relocations.h"
#include "verify/report/hex.h"
#include "verify/rules/system_calls.h"
#include "verify/x86/abi.h"
#include "verify/x86/flow.h"

namespace syscall_ret::verify {

namespace {

using x86::FlowInstruction;
using x86::FlowKind;
using x86::Operand;

// The walk's budget: per site and over the whole module.
constexpr long kSiteInstructions = 20000;
constexpr std::size_t kSitePaths = 512;
constexpr long kModuleInstructions = 4000000;
// A path that has made three returns and meets another ret with callers ends as undecided, which
// bounds recursion and deep wrappers.
constexpr int kReturnsIntoCallers = 3;
// With 16 callers each one is walked; with 17 none is, and the path is undecided.
constexpr std::size_t kCallersFollowed = 16;  // of a function that returns the result
// Longest chain followed back for one value; numbers_at() also stops after eight times as many
// steps in all, 2048.
constexpr int kBackSteps = 256;
// How far a path goes on once nothing holds the result: far enough to see
// the routine handed something else instead.
constexpr int kAfterDropped = 64;
// The branches and returns a witness names, at most.
constexpr std::size_t kPathShown = 8;
// Where the walk places a frame pointer set before the site: far from every
// offset of the stack pointer, which it does not know rbp's distance to.
constexpr std::int64_t kFramePointer = std::int64_t{1} << 40;
constexpr std::size_t kNumbers = 32;

constexpr unsigned bit(x86::Register r) { return 1U << r; }
// Registers the System V ABI lets a callee change. What the walk holds in rbx or r12 to r15
// therefore survives a call.
constexpr unsigned kCallerSaved = bit(x86::kRax) | bit(x86::kRcx) | bit(x86::kRdx) | bit(x86::kRsi) | bit(x86::kRdi) |
                                  bit(x86::kR8) | bit(x86::kR9) | bit(x86::kR10) | bit(x86::kR11);
// Argument registers of a system call: the fourth is r10, where an ordinary call, as in pass(),
// uses rcx, because the syscall instruction itself overwrites rcx.
constexpr x86::Register kArguments[] = {x86::kRdi, x86::kRsi, x86::kRdx, x86::kR10, x86::kR8, x86::kR9};

// What a location holds: the site's raw result, a form of it, or nothing of
// it (the result of a later system call, a constant, or anything else).
enum class Shape : std::uint8_t { none, foreign, constant, raw, low32, sext32, narrow, negated, derived };

// Relies on the order of Shape: raw and the entries after it are forms of the site's result. A new
// shape must go on the proper side of raw.
bool of_result(Shape s) { return s >= Shape::raw; }

// What is known of a register or slot. The shape decides the verdict; the origin serves the
// wording, so that a message can name the instruction that narrowed or overwrote the value.
struct Value {
    Shape shape = Shape::none;
    std::uint64_t origin = 0;  // the instruction that made it, 0 for the site's entry state
};

// A stored value with the width of its store, which lets read() tell a reload of that size or less
// from one that also takes in neighbouring bytes.
struct Slot {
    Value value;
    unsigned bytes;
};

// The state of one path between two instructions. step() changes it in place, copies it at a
// conditional branch, and starts a fresh one for each caller returned into.
struct Walk {
    std::uint64_t pc = 0;
    std::array<Value, x86::kRegisterCount> regs{};
    std::map<std::int64_t, Slot> stack{};  // by offset from the site's stack pointer
    // Offsets count from rsp at the site, so rsp starts at 0 and sub $0x18 makes it -24. Empty
    // means unknown, and memory reached through that register is then not tracked.
    std::optional<std::int64_t> rsp = 0, rbp{};
    // The latest cmp or test that involved the result. It is no verdict by itself: that comes when
    // a jcc, cmov or set uses the flags.
    struct Compare {
        Shape shape;
        bool error_range;  // against -4095 or -4096
        bool zero;         // test r, r or cmp r, 0
        std::uint64_t at;
        std::string text;
    };
    std::optional<Compare> compare{};
    int returns = 0;
    std::uint64_t frame = 0;             // the function a ret returns from, where a return into a caller told it
    int dropped_for = 0;                 // instructions walked since no location holds the result
    std::string used{};                  // where the result was stored or passed on untranslated
    std::vector<std::uint64_t> taken{};  // the branches taken and returns made since the site, the first few
};

// How a path ended. An empty how marks a ret whose callers are queued as paths of their own;
// note() passes over it.
struct Outcome {
    SiteClass kind;
    std::string how;
};

// Orders outcomes so that the worst path decides the site: one that translates outweighs those
// that hand over, and so does an undecided one, since its unwalked rest might be worse.
int rank(SiteClass k) {
    switch (k) {
        case SiteClass::no_return:
        case SiteClass::untranslated: return 0;
        case SiteClass::hands_over: return 1;
        case SiteClass::undecided: return 2;
        case SiteClass::changed: return 3;
        case SiteClass::translated: return 4;
    }
    return 0;
}

std::string shape_name(Shape s) {
    switch (s) {
        case Shape::raw: return "the raw result";
        case Shape::low32: return "its low 32 bits, zero-extended";
        case Shape::sext32: return "its low 32 bits, sign-extended";
        case Shape::narrow: return "its low 8 or 16 bits";
        case Shape::negated: return "its negation";
        case Shape::derived: return "a value computed from it";
        case Shape::foreign: return "another system call's result";
        case Shape::constant: return "a constant";
        case Shape::none: break;
    }
    return "nothing of it";
}

// The module's code, decoded once by a linear sweep that starts again at
// every name, and what the walks look up in it.
class Code {
public:
    // Sweeps each chunk once and indexes what it finds. The module is kept by reference, so it
    // must outlive this object, and its names must already ascend by address, as module_code()
    // leaves them.
    explicit Code(const ModuleCode& module) : module_(module) {
        for (const ModuleCode::Bytes& chunk : module.code) sweep(chunk);
        // Each chunk's starts ascend; the chunks, as a module lays out its sections, mostly do too.
        if (!std::is_sorted(starts_.begin(), starts_.end())) std::sort(starts_.begin(), starts_.end());
    }

    // Decodes afresh at the address, which need not be a start the sweep found. Empty when the
    // address is outside the module's chunks or the bytes do not decode.
    std::optional<FlowInstruction> at(std::uint64_t address) const {
        for (const ModuleCode::Bytes& chunk : module_.code) {
            if (address < chunk.address || address - chunk.address >= chunk.bytes.size()) continue;
            const std::uint64_t offset = address - chunk.address;
            return decoder_.decode(chunk.bytes.data() + offset, chunk.bytes.size() - offset, address);
        }
        return std::nullopt;
    }
    // The binary search needs no_return in ascending order; module_code() sorts it.
    bool returns_from(std::uint64_t stub) const {
        return !std::binary_search(module_.no_return.begin(), module_.no_return.end(), stub);
    }
    bool in_stub(std::uint64_t address) const {
        return std::any_of(module_.stubs.begin(), module_.stubs.end(),
                           [&](const ModuleCode::Range& r) { return address >= r.begin && address < r.end; });
    }
    // The instruction the sweep found just before `address`, if it ends there.
    std::optional<FlowInstruction> before(std::uint64_t address) const {
        // lower_bound finds the first start at or after the address, so the one before it is the
        // nearest below. For a 3-byte instruction at 0x10, 0x13 gets it and 0x14 gets nothing,
        // because the two do not touch.
        auto it = std::lower_bound(starts_.begin(), starts_.end(), address);
        if (it == starts_.begin()) return std::nullopt;
        std::optional<FlowInstruction> insn = at(*--it);
        if (!insn || insn->next() != address) return std::nullopt;
        return insn;
    }
    const std::vector<std::uint64_t>& jumps_to(std::uint64_t address) const { return find(jumps_, address); }
    const std::vector<std::uint64_t>& calls_to(std::uint64_t address) const { return find(calls_, address); }
    const std::vector<std::uint64_t>& sites() const { return sites_; }
    // The direct calls of the function at `function`, and of the functions
    // that jump to it (the stubs of a shared tail), at most kCallersFollowed
    // and one more.
    std::vector<std::uint64_t> callers_of(std::uint64_t function) const {
        // One more than kCallersFollowed is enough for ret to tell too many from just enough,
        // without copying a long list.
        const std::vector<std::uint64_t>& calls = calls_to(function);
        std::vector<std::uint64_t> callers(
            calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(std::min(calls.size(), kCallersFollowed + 1)));
        // A jump here from another function is a tail call: the return goes to whoever called that
        // other function. Jumps from within the function, such as a loop to its start, are passed
        // over.
        for (std::uint64_t from : jumps_to(function)) {
            const ModuleCode::Name* n = name_of(from);
            if (n == nullptr || n->address == function) continue;
            for (std::uint64_t at : calls_to(n->address)) {
                if (callers.size() > kCallersFollowed) break;
                callers.push_back(at);
            }
        }
        return callers;
    }

    // The name that holds `address`, the nearest at or below it.
    const ModuleCode::Name* name_of(std::uint64_t address) const {
        // upper_bound gives the first name above the address, so the step back lands on the
        // nearest at or below it. A sized name ends with its size: one at 0x100 of size 0x20 holds
        // 0x11f but not 0x120. A name of size 0 reaches up to the next name.
        auto it = std::upper_bound(module_.names.begin(), module_.names.end(), address,
                                   [](std::uint64_t a, const ModuleCode::Name& n) { return a < n.address; });
        if (it == module_.names.begin()) return nullptr;
        --it;
        if (it->size != 0 && address - it->address >= it->size) return nullptr;
        return &*it;
    }
    bool starts_name(std::uint64_t address) const {
        const ModuleCode::Name* n = name_of(address);
        return n != nullptr && n->address == address;
    }

    // The registers a direct call of `target` may change: the callee's own
    // writes where it is one function that calls and leaves nothing,
    // every caller-saved register otherwise.
    unsigned clobbers(std::uint64_t target) const {
        const auto cached = clobbers_.find(target);
        if (cached != clobbers_.end()) return cached->second;
        // rax counts as written whatever the scan sees, so a result left there is not carried over
        // the call.
        unsigned written = bit(x86::kRax);
        const ModuleCode::Name* n = name_of(target);
        bool known = n != nullptr && n->address == target && n->size != 0 && n->size <= 4096;
        for (std::uint64_t a = target; known && a < target + n->size;) {
            const std::optional<FlowInstruction> insn = at(a);
            if (!insn) break;
            // Once control can go to code this scan does not cover, what that code writes is
            // unknown, so the whole caller-saved set is assumed. A jump that stays inside the
            // function is covered by the straight scan.
            const bool leaves = insn->kind == FlowKind::call || insn->kind == FlowKind::call_indirect ||
                                insn->kind == FlowKind::jmp_indirect || insn->kind == FlowKind::syscall;
            if (leaves || ((insn->kind == FlowKind::jmp || insn->kind == FlowKind::jcc) &&
                           (insn->target < target || insn->target >= target + n->size))) {
                known = false;
            }
            written |= insn->writes;
            a = insn->next();
        }
        // Callee-saved registers are masked out: a function may write rbx, but under the ABI it
        // restores it before returning.
        const unsigned result = known ? (written & kCallerSaved) | bit(x86::kRax) : kCallerSaved;
        clobbers_.emplace(target, result);
        return result;
    }

private:
    static const std::vector<std::uint64_t>& find(
        const std::unordered_map<std::uint64_t, std::vector<std::uint64_t>>& m, std::uint64_t a) {
        static const std::vector<std::uint64_t> none;
        const auto it = m.find(a);
        return it == m.end() ? none : it->second;
    }

    void sweep(const ModuleCode::Bytes& chunk) {
        const std::uint64_t end = chunk.address + chunk.bytes.size();
        auto name = std::lower_bound(module_.names.begin(), module_.names.end(), chunk.address,
                                     [](const ModuleCode::Name& n, std::uint64_t a) { return n.address < a; });
        for (std::uint64_t a = chunk.address; a < end;) {
            while (name != module_.names.end() && name->address < a) ++name;
            const std::uint64_t offset = a - chunk.address;
            const std::optional<x86::FlowStep> insn =
                decoder_.step(chunk.bytes.data() + offset, chunk.bytes.size() - offset, a);
            // A byte that does not decode is skipped alone, and the sweep tries again at the next.
            std::uint64_t next = insn ? insn->next() : a + 1;
            // An instruction that runs over a name's start: the sweep starts again there.
            if (name != module_.names.end() && name->address > a && name->address < next) {
                // A 5-byte instruction decoded at 0x100 with a name at 0x103 is not recorded, and
                // decoding goes on at 0x103: a name is a surer start than the end of the bytes
                // before it.
                a = name->address;
                continue;
            }
            if (insn) {
                // Addresses go in as they ascend within the chunk, which the binary search in
                // before() depends on.
                starts_.push_back(a);
                if (insn->kind == FlowKind::syscall) sites_.push_back(a);
                if (insn->kind == FlowKind::jmp || insn->kind == FlowKind::jcc) jumps_[insn->target].push_back(a);
                if (insn->kind == FlowKind::call) calls_[insn->target].push_back(a);
            }
            a = next;
        }
    }

    const ModuleCode& module_;
    x86::FlowDecoder decoder_;
    std::vector<std::uint64_t> starts_, sites_;
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> jumps_, calls_;
    // Filled by clobbers() although that is const, so two threads must not use one Code at the
    // same time.
    mutable std::unordered_map<std::uint64_t, unsigned> clobbers_;
};

// The name alone at a function's start, name+0x1c inside it, the bare address where no name holds
// it. listed() cuts the text at the plus sign again.
std::string where(const Code& code, std::uint64_t address) {
    const ModuleCode::Name* n = code.name_of(address);
    if (n == nullptr) return hex(address);
    return n->name + (address == n->address ? "" : "+" + hex(address - n->address));
}

std::string insn_at(const FlowInstruction& insn) { return hex(insn.address) + " (" + insn.text + ")"; }

// What push and pop reach.
Operand top_of_stack() {
    // push lowers rsp before it writes through this operand; pop and leave read through it before
    // they raise rsp.
    Operand top;
    top.kind = Operand::kMemory;
    top.bits = 64;
    top.base = Operand::kBaseRegister;
    top.base_reg = x86::kRsp;
    return top;
}

// The system-call numbers rax may hold at `site`, walked back over straight
// code and the direct jumps into it; `unknown` says where no number was found.
struct Numbers {
    std::set<std::uint64_t> known;
    std::string unknown;
};

// Searches breadth first from the site for what last wrote rax, changing register when a mov
// copies from another. For mov $39, %ebx; mov %ebx, %eax; syscall it looks for rax, then for rbx
// above the second mov, and finds 39.
Numbers numbers_at(const Code& code, std::uint64_t site) {
    Numbers found;
    struct Step {
        std::uint64_t address;
        x86::Register reg;
        int depth;
    };
    std::deque<Step> work{{site, x86::kRax, 0}};
    // An address met again for the same register is not followed twice, which ends the walk in a
    // loop.
    std::set<std::pair<std::uint64_t, unsigned>> seen;
    int steps = 0;
    // One way in that gives no number settles the matter, since the call can then be anything;
    // check_callers() drops the numbers found so far.
    while (!work.empty() && found.unknown.empty()) {
        const Step s = work.front();
        work.pop_front();
        if (!seen.insert({s.address, s.reg}).second) continue;
        // Past the steps in all, the length of one chain or the count of numbers, the set might be
        // incomplete, so it is reported as unknown.
        if (++steps > kBackSteps * 8 || s.depth > kBackSteps || found.known.size() > kNumbers) {
            found.unknown = "the walk back went past its budget";
            break;
        }
        std::vector<FlowInstruction> preds;
        if (std::optional<FlowInstruction> p = code.before(s.address)) {
            // Control comes from the instruction above unless that one leaves for good. At a
            // name's start the one above belongs to another function, so falling in from there is
            // not considered.
            const bool falls = p->kind != FlowKind::jmp && p->kind != FlowKind::jmp_indirect &&
                               p->kind != FlowKind::ret && p->kind != FlowKind::stop;
            if (falls && !code.starts_name(s.address)) preds.push_back(*p);
        }
        for (std::uint64_t from : code.jumps_to(s.address)) {
            if (std::optional<FlowInstruction> j = code.at(from)) preds.push_back(*j);
        }
        // Nothing leads here. At a function's entry the register comes from its caller, and this
        // walk does not go into callers.
        if (preds.empty()) {
            found.unknown = std::string(x86::kRegisterNames[s.reg]) +
                            (code.starts_name(s.address) ? " as " + where(code, s.address) + " is entered"
                                                         : " where " + hex(s.address) + " is reached");
            break;
        }
        for (const FlowInstruction& p : preds) {
            if ((p.writes & bit(s.reg)) == 0) {
                work.push_back({p.address, s.reg, s.depth + 1});
                continue;
            }
            // A 32-bit write clears the upper half and so sets the whole register; an 8- or 16-bit
            // one leaves old bits behind and cannot give the number by itself.
            const bool two = p.operands.size() == 2 && p.operands[0].kind == Operand::kRegister &&
                             p.operands[0].reg == s.reg && p.operands[0].bits >= 32;
            if (p.kind == FlowKind::mov && two && p.operands[1].kind == Operand::kImmediate) {
                found.known.insert(static_cast<std::uint64_t>(p.operands[1].value) & 0xffffffff);
            } else if (p.kind == FlowKind::mov && two && p.operands[1].kind == Operand::kRegister) {
                work.push_back({p.address, p.operands[1].reg, s.depth + 1});
            } else if (p.kind == FlowKind::xor_ && two && p.operands[1].kind == Operand::kRegister &&
                       p.operands[1].reg == s.reg) {
                found.known.insert(0);
            } else {
                // Another kind of write, such as a load or an addition, leaves the number unknown;
                // the loop's condition then ends the search.
                found.unknown = std::string(x86::kRegisterNames[s.reg]) + " computed at " + insn_at(p);
                break;
            }
        }
    }
    return found;
}

// The walk forward from one site, along every path, within the site's and
// the module's budgets; the worst outcome of its paths.
class Walker {
public:
    // All but the site's address is held by reference and must outlive the walker. The budget is
    // the module's: what this site uses is gone for the next ones.
    Walker(const Code& code, const ModuleCode& module, std::uint64_t site, const std::vector<const SystemCall*>& calls,
           long& budget)
        : code_(code), module_(module), site_(site), calls_(calls), budget_(budget) {}

    // Takes paths from the queue in the order they were forked and steps each until it ends.
    // Returns nothing when no path ended with words, as when each runs into a state already
    // walked.
    std::optional<Outcome> run() {
        Walk start;
        start.pc = site_;
        std::deque<Walk> work;
        // The site itself: rax its raw result; rcx and r11 the kernel's.
        start.regs[x86::kRax] = {Shape::raw, site_};
        start.regs[x86::kRcx] = start.regs[x86::kR11] = {Shape::none, site_};
        if (const ModuleCode::Name* f = code_.name_of(site_)) {
            // Returns are made from the function that holds the site, even if a jump first leads
            // into a shared tail under another name.
            start.frame = f->address;
            // A function that keeps its frame in rbp reaches its slots by
            // rbp: they are slots too, in a frame of their own offsets.
            if (frame_pointer(f->address)) start.rbp = kFramePointer;
        }
        // The walk begins after the site's own syscall. Stepping it would mark rax as another
        // call's result, which is what happens when a loop brings a path back here.
        const std::optional<FlowInstruction> first = code_.at(site_);
        if (!first) return Outcome{SiteClass::undecided, "no instruction at the site"};
        start.pc = first->next();
        work.push_back(start);
        std::size_t paths = 0;
        while (!work.empty()) {
            // The walk stops with paths still queued, hence undecided; a worse outcome found
            // earlier still stands.
            if (++paths > kSitePaths) {
                note({SiteClass::undecided, "the walk went past its " + std::to_string(kSitePaths) + " paths"});
                break;
            }
            Walk w = std::move(work.front());
            work.pop_front();
            std::optional<Outcome> end;
            while (!end) {
                // Once either budget is spent, each path still queued ends here at once as
                // undecided, which keeps a partly walked site from passing as handed over.
                if (steps_ >= kSiteInstructions || budget_ <= 0) {
                    end = Outcome{SiteClass::undecided, "the walk went past its budget at " + hex(w.pc)};
                    break;
                }
                // The first path to reach this state covers what follows, so this one ends without
                // an outcome. Without the check a loop would run until the budget is gone.
                if (!seen_.insert(signature(w)).second) break;  // a state walked already
                ++steps_;
                --budget_;
                end = step(w, work);
            }
            // An empty how must stay empty for note() to pass over it, so no branches are added to
            // one.
            if (end && !w.taken.empty() && !end->how.empty()) {
                end->how += "; on the path through";
                for (std::uint64_t at : w.taken) end->how += " " + hex(at);
            }
            if (end) note(*end);
        }
        return best_;
    }
    long steps() const { return steps_; }

private:
    // Whether the function at `entry` starts push %rbp; mov %rsp, %rbp
    // (after an endbr64).
    bool frame_pointer(std::uint64_t entry) const {
        std::optional<FlowInstruction> insn = code_.at(entry);
        if (insn && insn->text == "endbr64") insn = code_.at(insn->next());
        if (!insn || insn->kind != FlowKind::push || insn->operands.size() != 1 ||
            insn->operands[0].kind != Operand::kRegister || insn->operands[0].reg != x86::kRbp) {
            return false;
        }
        insn = code_.at(insn->next());
        return insn && insn->kind == FlowKind::mov && insn->operands.size() == 2 &&
               insn->operands[0].kind == Operand::kRegister && insn->operands[0].reg == x86::kRbp &&
               insn->operands[0].bits == 64 && insn->operands[1].kind == Operand::kRegister &&
               insn->operands[1].reg == x86::kRsp;
    }

    // An outcome without words ends a path that went on in the callers.
    void note(const Outcome& o) {
        if (o.how.empty()) return;
        // Among outcomes of equal rank the first stays.
        if (!best_ || rank(o.kind) > rank(best_->kind)) best_ = o;
    }

    // Walks with the same signature are taken as one. Origins, the used text and the branches
    // taken are left out, as they change the wording of an outcome and not its kind; with them in,
    // a loop could look new on each round.
    std::string signature(const Walk& w) const {
        std::string s = std::to_string(w.pc) + ":" + std::to_string(w.rsp.value_or(1)) + ":" +
                        std::to_string(w.rbp.value_or(1)) + ":" + std::to_string(w.returns) + ":" +
                        (w.compare ? std::to_string(w.compare->at) : "") + ":";
        // One letter for each register: at the site, rax gives d for raw and the others a for
        // none.
        for (const Value& v : w.regs) s += static_cast<char>('a' + static_cast<int>(v.shape));
        for (const auto& [offset, slot] : w.stack) {
            if (of_result(slot.value.shape)) s += std::to_string(offset) + std::to_string(slot.bytes);
        }
        return s;
    }

    // The shape after reading the low bits of a value: raw or sext32 is low32 at 32 bits and
    // narrow at 16. A narrow value stays narrow at 32 bits, since its upper bits are already lost.
    // negated and derived are kept at any width.
    static Shape narrowed(Shape s, unsigned bits) {
        if (bits >= 64 || !of_result(s) || s == Shape::negated || s == Shape::derived) return s;
        if (bits == 32) return s == Shape::narrow ? Shape::narrow : Shape::low32;
        return Shape::narrow;
    }

    // Where a base-plus-displacement operand lies in the tracked frame: with rsp at -24, 8(%rsp)
    // is -16. Empty for an index, another base register or an offset no longer known; write() then
    // treats the store as going outside the frame.
    std::optional<std::int64_t> stack_offset(const Walk& w, const Operand& m) const {
        if (m.kind != Operand::kMemory || m.base != Operand::kBaseRegister || m.index) return std::nullopt;
        if (m.base_reg == x86::kRsp && w.rsp) return *w.rsp + m.displacement;
        if (m.base_reg == x86::kRbp && w.rbp) return *w.rbp + m.displacement;
        return std::nullopt;
    }

    // A value read through `op` at its width, from the walk's registers and stack.
    Value read(const Walk& w, const Operand& op, const FlowInstruction& insn) const {
        if (op.kind == Operand::kRegister) {
            const Value& v = w.regs[op.reg];
            // A 64-bit read passes the origin on, for the value is unchanged. A narrower one makes
            // a new form here, so messages name this instruction. A high byte such as ah is not
            // the low end of the value and counts as derived.
            return {op.high_byte ? (of_result(v.shape) ? Shape::derived : v.shape) : narrowed(v.shape, op.bits),
                    op.bits == 64 ? v.origin : insn.address};
        }
        if (op.kind == Operand::kMemory) {
            const std::optional<std::int64_t> at = stack_offset(w, op);
            if (!at) return {Shape::none, insn.address};
            const auto it = w.stack.find(*at);
            if (it == w.stack.end()) return {Shape::none, insn.address};
            const unsigned bits = op.bits;
            // Reading 8 bytes from a 4-byte slot mixes the result with whatever lay beside it.
            if (bits > it->second.bytes * 8) {
                return {of_result(it->second.value.shape) ? Shape::derived : Shape::none, insn.address};
            }
            return {narrowed(it->second.value.shape, bits), bits == 64 ? it->second.value.origin : insn.address};
        }
        return {Shape::none, insn.address};
    }

    // Writes `v` through `op`; an outcome when the write translates it.
    std::optional<Outcome> write(Walk& w, const Operand& op, Value v, const FlowInstruction& insn) {
        if (op.kind == Operand::kRegister) {
            // An 8- or 16-bit write keeps the rest of the register, which ends up as a mix:
            // derived if either the old or the new part is of the result.
            if (op.bits < 32) {
                const Shape old = w.regs[op.reg].shape;
                v.shape = of_result(old) || of_result(v.shape) ? Shape::derived : Shape::none;
            }
            // A general write to rsp or rbp loses its offset. step() itself handles a mov between
            // the two and an add or sub of an immediate to rsp, so those keep it.
            if (op.reg == x86::kRsp) w.rsp.reset();
            if (op.reg == x86::kRbp) w.rbp.reset();
            // A form of the result keeps where it was made; anything else, where it was written.
            if (!of_result(v.shape)) v.origin = insn.address;
            w.regs[op.reg] = v;
            return std::nullopt;
        }
        if (op.kind != Operand::kMemory) return std::nullopt;
        const unsigned bytes = std::max(1U, op.bits / 8);
        if (const std::optional<std::int64_t> at = stack_offset(w, op)) {
            // A store ends each slot it touches, even in part. With 8 bytes held at -16, a 4-byte
            // store at -12 overlaps, so the old slot goes and the four bytes at -12 are tracked
            // alone.
            for (auto it = w.stack.begin(); it != w.stack.end();) {
                const bool overlaps = it->first < *at + bytes && *at < it->first + it->second.bytes;
                it = overlaps ? w.stack.erase(it) : std::next(it);
            }
            w.stack[*at] = {v, bytes};
            return std::nullopt;
        }
        // The negated result stored outside the tracked frame is what setting errno looks like, so
        // it counts as translation. A negated value spilled to the frame was just kept in its slot
        // above.
        if (v.shape == Shape::negated) {
            return Outcome{SiteClass::translated,
                           "negated into memory by " + insn_at(insn) + " (" + where(code_, insn.address) + ")"};
        }
        // Storing it as it is does not end the path, which may still hand over another copy. The
        // first such use is kept for untranslated() to tell.
        if (of_result(v.shape) && w.used.empty()) w.used = "stored untranslated by " + insn_at(insn);
        return std::nullopt;
    }

    // Looks at the stack as well as the registers: a result spilled across a call is not dropped.
    bool anywhere(const Walk& w) const {
        for (const Value& v : w.regs) {
            if (of_result(v.shape)) return true;
        }
        return std::any_of(w.stack.begin(), w.stack.end(),
                           [](const auto& s) { return of_result(s.second.value.shape); });
    }

    std::string held(const Walk& w) const {
        std::string in;
        for (unsigned r = 0; r < x86::kRegisterCount; ++r) {
            if (of_result(w.regs[r].shape)) in += std::string(in.empty() ? "" : ", ") + x86::kRegisterNames[r];
        }
        return in.empty() ? "no register" : in;
    }

    // The list must not be empty, as all_of is true of nothing: check_callers() empties it when
    // the number is unknown, and such a call must count as able to fail. So must a number without
    // an entry.
    bool none_fail() const {
        return !calls_.empty() && std::all_of(calls_.begin(), calls_.end(),
                                              [](const SystemCall* c) { return c != nullptr && !c->can_fail; });
    }

    // As in none_fail(), an unknown call or number gives false, so a sign extension is then
    // reported as a change.
    bool all_fit() const {
        return !calls_.empty() && std::all_of(calls_.begin(), calls_.end(),
                                              [](const SystemCall* c) { return c != nullptr && c->fits_32_bits; });
    }

    std::string made_at(std::uint64_t origin) const {
        const std::optional<FlowInstruction> insn = code_.at(origin);
        return insn ? insn_at(*insn) : hex(origin);
    }

    // The routine called (or jumped to) at `insn`.
    std::optional<Outcome> hand_over(Walk& w, const FlowInstruction& insn) {
        // Judges rdi, where the routine takes its argument. An outcome ends the path; an empty
        // answer means the routine got something that is not this site's, and the jump or call in
        // step() decides how to go on.
        const Value& rdi = w.regs[x86::kRdi];
        const std::string at = ", reaching the routine at " + insn_at(insn);
        switch (rdi.shape) {
            case Shape::raw: return Outcome{SiteClass::hands_over, "hands over the raw result in rdi" + at};
            // Sign extension restores a result that fits in 32 bits: 0xfffffff2 becomes -14 again.
            // A pointer above 4 GiB would lose its upper half, so the calls must be known to fit.
            case Shape::sext32:
                if (all_fit()) {
                    return Outcome{SiteClass::hands_over,
                                   "hands over its sign extension from 32 bits, which "
                                   "every result of the call fits" +
                                       at};
                }
                return Outcome{SiteClass::changed, "sign-extended from 32 bits by " + made_at(rdi.origin) +
                                                       (calls_.empty() ? ", for a call not known to fit"
                                                                       : ", which the call's results need not fit") +
                                                       at};
            // Another system call's hand-over, or an error number set directly.
            case Shape::foreign:
            case Shape::constant: return std::nullopt;
            case Shape::none:
                if (!anywhere(w)) return std::nullopt;  // dropped before: the routine gets something else
                // The result is still at hand but rdi holds something else, so the routine would
                // be given the wrong value.
                return Outcome{
                    SiteClass::changed,
                    std::string("rdi holds no result of this call") +
                        (rdi.origin != 0 && rdi.origin != site_ ? " (written by " + made_at(rdi.origin) + ")" : "") +
                        "; it is in " + held(w) + at};
            // low32, narrow, negated and derived end here. Even low32 is a change: -14
            // zero-extended is 4294967282, which no longer looks like an error.
            default:
                return Outcome{SiteClass::changed,
                               "rdi holds " + shape_name(rdi.shape) + ", made by " + made_at(rdi.origin) + at};
        }
    }

    // A call of other code: what it may take of the result in its arguments.
    void pass(Walk& w, const FlowInstruction& insn) const {
        // The first argument register that holds the result is the one named. Passing it does not
        // end the path, since another copy may still be handed over.
        for (x86::Register r : {x86::kRdi, x86::kRsi, x86::kRdx, x86::kRcx, x86::kR8, x86::kR9}) {
            if (of_result(w.regs[r].shape) && w.used.empty()) {
                w.used = std::string("passed untranslated in ") + x86::kRegisterNames[r] + " to the call at " +
                         insn_at(insn);
            }
        }
    }

    // The origin becomes this instruction, so a message can say which call overwrote the value.
    // Flags are not relied on after a call either, so the compare goes too.
    void clobber(Walk& w, unsigned registers, const FlowInstruction& insn) {
        for (unsigned r = 0; r < x86::kRegisterCount; ++r) {
            if ((registers & (1U << r)) != 0) w.regs[r] = {Shape::none, insn.address};
        }
        w.compare.reset();
    }

    std::optional<Outcome> untranslated(const Walk& w, const std::string& how) const {
        // An earlier store or passing on tells more than the place where the result was dropped,
        // so it takes over the wording.
        return Outcome{SiteClass::untranslated, w.used.empty() ? how : w.used};
    }

    // Runs one instruction on w. Empty means the path goes on at w.pc, an outcome that it ends.
    // Cases that model the instruction fully return; those that break fall to the general rule
    // after the switch, which treats what is written as computed from what is read.
    std::optional<Outcome> step(Walk& w, std::deque<Walk>& work) {
        const std::optional<FlowInstruction> decoded = code_.at(w.pc);
        if (!decoded) return Outcome{SiteClass::undecided, "undecodable bytes or no code at " + hex(w.pc)};
        const FlowInstruction& insn = *decoded;
        const auto& ops = insn.operands;
        // Set before the switch so that the fall-through is the default. A followed jump
        // overwrites it; at a jcc the copy gets the target and w keeps this.
        w.pc = insn.next();
        const bool result_here = anywhere(w);
        // Counted before the instruction runs, so the 65th in a row with no form of the result in
        // a register or slot ends the path.
        w.dropped_for = result_here ? 0 : w.dropped_for + 1;
        if (w.dropped_for > kAfterDropped) return untranslated(w, "dropped before " + insn_at(insn));
        switch (insn.kind) {
            case FlowKind::syscall: {
                // Checked before the clobber below. A result given to the next system call, such
                // as a descriptor from open to read, is used as it came, so the path ends as
                // untranslated.
                for (x86::Register r : kArguments) {
                    if (of_result(w.regs[r].shape)) {
                        return untranslated(w, std::string("passed in ") + x86::kRegisterNames[r] +
                                                   " to the system call at " + insn_at(insn));
                    }
                }
                if (!result_here) return untranslated(w, "dropped before the system call at " + hex(insn.address));
                clobber(w, bit(x86::kRax) | bit(x86::kRcx) | bit(x86::kR11), insn);
                // foreign and not none: if this later result goes to the routine, hand_over()
                // leaves it to that call's own site.
                w.regs[x86::kRax].shape = Shape::foreign;
                return std::nullopt;
            }
            case FlowKind::mov:
            case FlowKind::movsx:
            case FlowKind::movzx: {
                if (ops.size() != 2) break;
                Value v =
                    ops[1].kind == Operand::kImmediate ? Value{Shape::constant, insn.address} : read(w, ops[1], insn);
                // From 32 bits, raw or low32 becomes sext32, which hand_over() may accept. From 8
                // or 16 bits it is narrow, and a negated or derived source of 32 bits ends as
                // derived.
                if (insn.kind == FlowKind::movsx && of_result(v.shape)) {
                    v = {ops[1].bits == 32 && v.shape != Shape::negated && v.shape != Shape::derived ? Shape::sext32
                                                                                                     : Shape::narrow,
                         insn.address};
                    if (v.shape == Shape::narrow && ops[1].bits == 32) v.shape = Shape::derived;
                } else if (insn.kind == FlowKind::movzx && of_result(v.shape)) {
                    v = {Shape::narrow, insn.address};
                }
                // mov %rsp, %rbp gives rbp the known offset, so slots can be reached through
                // either. Going through write() would forget it.
                if (ops[0].kind == Operand::kRegister && ops[0].reg == x86::kRbp && ops[1].kind == Operand::kRegister &&
                    ops[1].reg == x86::kRsp && ops[0].bits == 64) {
                    w.regs[x86::kRbp] = v;
                    w.rbp = w.rsp;
                    return std::nullopt;
                }
                // mov %rbp, %rsp in an epilogue brings rsp back to a known offset, where rbp has
                // one, even after an adjustment the walk could not follow.
                if (ops[0].kind == Operand::kRegister && ops[0].reg == x86::kRsp && ops[1].kind == Operand::kRegister &&
                    ops[1].reg == x86::kRbp && ops[0].bits == 64) {
                    w.rsp = w.rbp;
                    return std::nullopt;
                }
                return write(w, ops[0], v, insn);
            }
            case FlowKind::sign_extend_rax: {
                Value& rax = w.regs[x86::kRax];
                if (of_result(rax.shape) && rax.shape != Shape::negated && rax.shape != Shape::derived) {
                    rax = {rax.shape == Shape::narrow ? Shape::narrow : Shape::sext32, insn.address};
                }
                return std::nullopt;
            }
            case FlowKind::lea: {
                if (ops.size() != 2 || ops[1].kind != Operand::kMemory) break;
                const Operand& m = ops[1];
                Value v{Shape::none, insn.address};
                // lea (%rax), %rdi is a plain copy and keeps the shape, narrowed to the
                // destination's width. With a displacement or an index it is arithmetic, so lea
                // 1(%rax), %rdi is derived.
                const bool copy = m.base == Operand::kBaseRegister && !m.index && m.displacement == 0;
                if (copy) {
                    Operand base;
                    base.kind = Operand::kRegister;
                    base.bits = ops[0].bits;
                    base.reg = m.base_reg;
                    v = read(w, base, insn);
                }
                if (!copy && ((m.base == Operand::kBaseRegister && of_result(w.regs[m.base_reg].shape)) ||
                              (m.index && of_result(w.regs[*m.index].shape)))) {
                    v.shape = Shape::derived;
                }
                return write(w, ops[0], v, insn);
            }
            case FlowKind::xor_:
                // A register xored with itself is zero whatever it held. The general rule would
                // call it derived, because the instruction reads a register that has the result.
                if (ops.size() == 2 && ops[0].kind == Operand::kRegister && ops[1].kind == Operand::kRegister &&
                    ops[0].reg == ops[1].reg) {
                    w.compare.reset();
                    return write(w, ops[0], {Shape::none, insn.address}, insn);
                }
                break;
            case FlowKind::neg:
                if (ops.size() == 1) {
                    Value v = read(w, ops[0], insn);
                    w.compare.reset();
                    // Negation turns an error such as -2 into the positive errno 2. In a register
                    // that is no verdict yet: write() judges it if it goes to memory, hand_over()
                    // if it reaches rdi.
                    return write(w, ops[0], {of_result(v.shape) ? Shape::negated : Shape::none, insn.address}, insn);
                }
                break;
            case FlowKind::push: {
                if (ops.size() != 1) break;
                // Read before rsp moves: push 8(%rsp) takes its address from the old rsp.
                const Value v = read(w, ops[0], insn);
                if (w.rsp) *w.rsp -= 8;
                // With rsp unknown there is no slot to put the value in, so this copy is not
                // tracked.
                if (w.rsp) return write(w, top_of_stack(), v, insn);
                return std::nullopt;
            }
            case FlowKind::pop: {
                if (ops.size() != 1) break;
                Value v{Shape::none, insn.address};
                if (w.rsp) {
                    v = read(w, top_of_stack(), insn);
                    *w.rsp += 8;
                }
                if (ops[0].kind == Operand::kRegister && ops[0].reg == x86::kRsp) {
                    w.rsp.reset();
                    return std::nullopt;
                }
                return write(w, ops[0], v, insn);
            }
            case FlowKind::leave: {
                // leave is mov %rbp, %rsp followed by pop %rbp: rsp becomes known if rbp was, and
                // the rbp that is loaded has no known offset.
                w.rsp = w.rbp;
                Value v{Shape::none, insn.address};
                if (w.rsp) {
                    v = read(w, top_of_stack(), insn);
                    *w.rsp += 8;
                }
                w.regs[x86::kRbp] = v;
                w.rbp.reset();
                return std::nullopt;
            }
            case FlowKind::add:
            case FlowKind::sub:
                // Taking or freeing frame space moves the offset alone. Slots keep theirs, since
                // these count from the site and not from the current rsp.
                if (ops.size() == 2 && ops[0].kind == Operand::kRegister && ops[0].reg == x86::kRsp &&
                    ops[1].kind == Operand::kImmediate && ops[0].bits == 64) {
                    if (w.rsp) *w.rsp += insn.kind == FlowKind::add ? ops[1].value : -ops[1].value;
                    w.compare.reset();
                    return std::nullopt;
                }
                if (insn.kind == FlowKind::sub && ops.size() == 2 && ops[0].kind == Operand::kRegister &&
                    ops[1].kind == Operand::kRegister && ops[0].reg == ops[1].reg) {
                    w.compare.reset();
                    return write(w, ops[0], {Shape::none, insn.address}, insn);
                }
                break;
            case FlowKind::cmp:
            case FlowKind::test: {
                w.compare.reset();
                if (ops.size() != 2) return std::nullopt;
                // The result may stand on either side. Where neither side has it the compare stays
                // empty, so flags from an unrelated test give no verdict.
                const Value a = read(w, ops[0], insn), b = read(w, ops[1], insn);
                const Value& v = of_result(a.shape) ? a : b;
                if (!of_result(v.shape)) return std::nullopt;
                const Operand& other = of_result(a.shape) ? ops[1] : ops[0];
                const unsigned bits = ops[0].bits == 0 ? 64 : ops[0].bits;
                // Shifting by 64 would be undefined, hence the case apart. The mask brings the
                // immediate and the bounds to the same width: at 32 bits, -4095 is 0xfffff001 on
                // both sides.
                const std::uint64_t mask = bits >= 64 ? ~0ULL : (1ULL << bits) - 1;
                const std::uint64_t k = static_cast<std::uint64_t>(other.value) & mask;
                const bool imm = other.kind == Operand::kImmediate;
                const bool same =
                    ops[0].kind == Operand::kRegister && ops[1].kind == Operand::kRegister && ops[0].reg == ops[1].reg;
                // Linux returns errors as -4095 to -1, so a failure test compares unsigned with
                // -4095 (at or above) or with -4096 (above); both count.
                w.compare = Walk::Compare{
                    v.shape, insn.kind == FlowKind::cmp && imm && (k == (mask & -4095ULL) || k == (mask & -4096ULL)),
                    (insn.kind == FlowKind::test && same) || (insn.kind == FlowKind::cmp && imm && k == 0),
                    insn.address, insn.text};
                return std::nullopt;
            }
            case FlowKind::jcc:
            case FlowKind::cmov:
            case FlowKind::set: {
                // Flags made from the result are in use, so the compare now matters. The error
                // range settles it under any condition; a compare with zero needs one that looks
                // at the sign, so test and je, which asks for zero, is no translation.
                if (w.compare && of_result(w.compare->shape)) {
                    const x86::Condition c = insn.condition;
                    const bool sign = c == x86::Condition::s || c == x86::Condition::ns || c == x86::Condition::l ||
                                      c == x86::Condition::ge || c == x86::Condition::le || c == x86::Condition::g;
                    if (w.compare->error_range) {
                        return Outcome{SiteClass::translated, "compared against the error range at " +
                                                                  hex(w.compare->at) + " (" + w.compare->text + "), " +
                                                                  where(code_, w.compare->at)};
                    }
                    // A call that cannot fail has no failure to test its sign for.
                    if (w.compare->zero && sign && !none_fail()) {
                        return Outcome{SiteClass::translated, "its sign tested as failure at " + hex(w.compare->at) +
                                                                  " (" + w.compare->text + ", " + insn.text + "), " +
                                                                  where(code_, w.compare->at)};
                    }
                }
                // cmov and set also write a destination, which the general rule takes care of; jcc
                // alone splits the path.
                if (insn.kind != FlowKind::jcc) break;
                // The taken side is a copy put in the queue, and w goes on with the fall-through.
                // Both keep the compare, so a second branch on the same flags is judged as well.
                Walk taken = w;
                taken.pc = insn.target;
                if (taken.taken.size() < kPathShown) taken.taken.push_back(insn.address);
                work.push_back(std::move(taken));
                return std::nullopt;
            }
            case FlowKind::jmp:
                // A tail call of the routine: nothing comes back here, so the path ends even when
                // hand_over() has no verdict.
                if (insn.target == module_.routine) {
                    if (std::optional<Outcome> o = hand_over(w, insn)) return o;
                    return untranslated(w, "dropped: the routine gets another value at " + insn_at(insn));
                }
                // A stub leads out of the module, where the walk cannot follow, so a result still
                // held makes the path undecided.
                if (code_.in_stub(insn.target)) {
                    if (!result_here) return untranslated(w, "dropped");
                    return Outcome{SiteClass::undecided,
                                   "leaves the module by its PLT at " + insn_at(insn) + ", the result in " + held(w)};
                }
                // Other direct jumps are followed, into another function too; w.frame stays,
                // because a ret there still returns to this function's callers.
                w.pc = insn.target;
                return std::nullopt;
            case FlowKind::jmp_indirect:
                if (!result_here) return untranslated(w, "dropped before " + insn_at(insn));
                return Outcome{SiteClass::undecided,
                               "an indirect jump at " + insn_at(insn) + ", whose targets the walk does not know"};
            case FlowKind::call:
                if (insn.target == module_.routine) {
                    // A call comes back, so when hand_over() has no verdict the path goes on and
                    // may reach the routine again with this result, if it sits in a callee-saved
                    // register or a slot.
                    if (std::optional<Outcome> o = hand_over(w, insn)) return o;
                    clobber(w, kCallerSaved, insn);
                    return std::nullopt;
                }
                // pass() must come before clobber(), which empties the argument registers it looks
                // at.
                pass(w, insn);
                if (code_.in_stub(insn.target) && !code_.returns_from(insn.target)) {
                    return untranslated(w, "the path ends in a call that does not return at " + insn_at(insn));
                }
                // For a function of this module the scan may show that fewer registers change, so
                // a result left in rdx, say, can outlive the call. What a stub leads to is
                // unknown, so the full caller-saved set goes.
                clobber(w, code_.in_stub(insn.target) ? kCallerSaved : code_.clobbers(insn.target), insn);
                return std::nullopt;
            case FlowKind::call_indirect:
                pass(w, insn);
                clobber(w, kCallerSaved, insn);
                return std::nullopt;
            case FlowKind::ret: {
                const Value& rax = w.regs[x86::kRax];
                // A copy elsewhere, in a callee-saved register or the frame, does not count as
                // returned.
                if (!of_result(rax.shape)) return untranslated(w, "dropped: not returned at " + insn_at(insn));
                const ModuleCode::Name* f = code_.name_of(w.frame != 0 ? w.frame : insn.address);
                const std::vector<std::uint64_t> callers =
                    f == nullptr ? std::vector<std::uint64_t>{} : code_.callers_of(f->address);
                // No direct call is found, as for a function called through a pointer, so the
                // result leaves the walk's reach untranslated.
                if (callers.empty()) {
                    return untranslated(w, "returned untranslated in rax, as " + shape_name(rax.shape) + ", at " +
                                               insn_at(insn) + (f == nullptr ? "" : " from " + f->name));
                }
                if (w.returns >= kReturnsIntoCallers || callers.size() > kCallersFollowed) {
                    return Outcome{SiteClass::undecided,
                                   "returned at " + insn_at(insn) + " from " + f->name + ", " +
                                       std::to_string(w.returns) + " returns deep, into " +
                                       (callers.size() > kCallersFollowed ? "more than " : "") +
                                       std::to_string(std::min(callers.size(), kCallersFollowed)) +
                                       " callers: more than the walk follows"};
                }
                for (std::uint64_t at : callers) {
                    const std::optional<FlowInstruction> call = code_.at(at);
                    if (!call) continue;
                    // A fresh state: of the registers, rax alone crosses the return, with its
                    // shape and origin. Offsets start again at 0 from the caller's rsp, and the
                    // caller's rbp and slots are unknown.
                    Walk back;
                    back.pc = call->next();
                    back.regs[x86::kRax] = rax;
                    back.returns = w.returns + 1;
                    back.used = w.used;
                    const ModuleCode::Name* caller = code_.name_of(at);
                    // The next ret then returns from the caller; 0, where no name holds the call,
                    // makes ret go by its own address.
                    back.frame = caller == nullptr ? 0 : caller->address;
                    back.taken = w.taken;
                    if (back.taken.size() < kPathShown) back.taken.push_back(insn.address);
                    work.push_back(std::move(back));
                }
                // The paths just queued in the callers decide, hence no words.
                return Outcome{SiteClass::untranslated, ""};
            }
            case FlowKind::stop: return untranslated(w, "the path stops at " + insn_at(insn));
            case FlowKind::other: break;
        }
        // Anything else: what it writes is computed from what it reads.
        bool from_result = false;
        // One input that is a form of the result is enough: after add %rax, %rbx with rax raw, rbx
        // is derived. With no such input, what is written becomes none.
        for (unsigned r = 0; r < x86::kRegisterCount; ++r) {
            if ((insn.reads & (1U << r)) != 0 && of_result(w.regs[r].shape) && r != x86::kRsp) from_result = true;
        }
        for (const Operand& op : ops) {
            if (op.kind == Operand::kMemory && of_result(read(w, op, insn).shape)) from_result = true;
        }
        w.compare.reset();
        // After and $-16, %rsp, for example, the distance to the site's rsp is unknown, so slots
        // cannot be reached through rsp until it is set from a known rbp.
        if ((insn.writes & bit(x86::kRsp)) != 0) w.rsp.reset();
        if ((insn.writes & bit(x86::kRbp)) != 0) w.rbp.reset();
        for (unsigned r = 0; r < x86::kRegisterCount; ++r) {
            if ((insn.writes & (1U << r)) != 0 && r != x86::kRsp) {
                w.regs[r] = {from_result ? Shape::derived : Shape::none, insn.address};
            }
        }
        // An instruction with memory first that writes no register, such as add $1, 8(%rsp), is
        // taken to change that memory, so the slot there stops counting as the result.
        if (!ops.empty() && ops[0].kind == Operand::kMemory && insn.writes == 0) {
            if (std::optional<std::int64_t> at = stack_offset(w, ops[0])) w.stack.erase(*at);
        }
        return std::nullopt;
    }

    const Code& code_;
    const ModuleCode& module_;
    std::uint64_t site_;
    const std::vector<const SystemCall*>& calls_;
    long& budget_;
    long steps_ = 0;
    std::set<std::string> seen_;
    std::optional<Outcome> best_;
};

// The innermost inlined function at each address, by the debugging
// information of `debug`; empty where there is none.
std::map<std::uint64_t, std::string> inlined_at(const ElfView& debug, const std::vector<std::uint64_t>& addresses) {
    std::map<std::uint64_t, std::string> names;
    // libelf works on this memory in place, so the image and the storage are declared before the
    // handles and last until both are closed.
    const WritableImage image(*debug.file, debug.image);
    std::vector<std::vector<unsigned char>> storage;
    std::string error;
    Elf* handle = elf_memory(image.data(), image.size());
    if (handle == nullptr) return names;
    // If relocation fails, dwarf stays null: no units are found, and the function ends with no
    // names and the Elf handle closed as usual.
    Dwarf* dwarf = relocate_debug_sections(handle, debug, storage, error)
                       ? dwarf_begin_elf(handle, DWARF_C_READ, nullptr)
                       : nullptr;
    // The units by their code: clang writes no .debug_aranges to look them up by.
    std::vector<Dwarf_Die> units;
    // dwarf_nextcu() gives the offset of the next unit and the size of this one's header, so the
    // unit's own entry lies at offset + header.
    Dwarf_Off offset = 0, next = 0;
    std::size_t header = 0;
    for (; dwarf != nullptr && dwarf_nextcu(dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0;
         offset = next) {
        Dwarf_Die unit;
        if (dwarf_offdie(dwarf, offset + header, &unit) != nullptr) units.push_back(unit);
    }
    for (std::uint64_t address : addresses) {
        auto unit =
            std::find_if(units.begin(), units.end(), [&](Dwarf_Die& u) { return dwarf_haspc(&u, address) > 0; });
        Dwarf_Die* scopes = nullptr;
        if (unit == units.end()) continue;
        const int count = dwarf_getscopes(&*unit, address, &scopes);
        // The scopes run from the innermost outwards, so the first inlined subroutine is the one
        // wanted, and the loop stops there even if it has no name. A count of -1, on error, skips
        // the loop.
        for (int i = 0; i < count; ++i) {
            Dwarf_Attribute name;
            if (dwarf_tag(&scopes[i]) != DW_TAG_inlined_subroutine) continue;
            // The name of an inlined function usually stands at its abstract origin, which
            // dwarf_attr_integrate() follows.
            if (dwarf_attr_integrate(&scopes[i], DW_AT_name, &name) != nullptr && dwarf_formstring(&name) != nullptr) {
                names[address] = dwarf_formstring(&name);
            }
            break;
        }
        // dwarf_getscopes() allocates the array for its caller to free.
        std::free(scopes);
    }
    // In this order, because the Dwarf handle was opened on the Elf one.
    if (dwarf != nullptr) dwarf_end(dwarf);
    elf_end(handle);
    return names;
}

bool listed(const CallerSite& site, const std::vector<std::string>& names) {
    // The function is kept as name+0x1c, so the offset is cut off; with no plus sign, find() gives
    // npos and the whole text stays.
    const std::string function = site.function.substr(0, site.function.find('+'));
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
        return n == function || n == site.inlined || n == hex(site.address) ||
               std::find(site.call_names.begin(), site.call_names.end(), n) != site.call_names.end();
    });
}

// Functions of the platform that never return; the C++ runtime's
// std::__throw_* helpers are matched by their mangled prefix.
constexpr std::string_view kNoReturn[] = {"abort",
                                          "exit",
                                          "_exit",
                                          "_Exit",
                                          "quick_exit",
                                          "__stack_chk_fail",
                                          "__chk_fail",
                                          "__fortify_fail",
                                          "__assert_fail",
                                          "__cxa_throw",
                                          "__cxa_rethrow",
                                          "__cxa_bad_cast",
                                          "__cxa_bad_typeid",
                                          "_ZSt9terminatev",
                                          "pthread_exit",
                                          "longjmp",
                                          "siglongjmp",
                                          "__cxa_throw_bad_array_new_length"};

bool never_returns(const std::string& name) {
    if (std::find(std::begin(kNoReturn), std::end(kNoReturn), name) != std::end(kNoReturn)) return true;
    // _ZSt<length>__throw_...
    if (name.rfind("_ZSt", 0) != 0) return false;
    // _ZSt20__throw_length_errorPKc has its digits at 4 and 5, so i stops at 6, where __throw_
    // must begin. At least one digit is required.
    std::size_t i = 4;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    return i > 4 && name.compare(i, 8, "__throw_") == 0;
}

// The PLT entries in `plt` whose jump goes through a GOT slot the dynamic
// linker fills with a function that never returns: the entry's start (its
// endbr64, where it has one) for each.
void no_return_entries(const ElfView& module, const ElfSection& plt, std::vector<std::uint64_t>& entries) {
    std::set<std::uint64_t> slots;
    for (const ElfRelocation& r : module.relocations) {
        // Both relocation types put the symbol's address into the slot at r.offset.
        if ((r.type == R_X86_64_JUMP_SLOT || r.type == R_X86_64_GLOB_DAT) && never_returns(r.symbol)) {
            slots.insert(r.offset);
        }
    }
    if (slots.empty()) return;
    const x86::FlowDecoder decoder;
    std::uint64_t endbr = 0;  // the endbr64 just before, if any
    for (std::uint64_t a = plt.address; a < plt.address + plt.bytes.size();) {
        const std::uint64_t offset = a - plt.address;
        const std::optional<FlowInstruction> insn =
            decoder.decode(plt.bytes.data() + offset, plt.bytes.size() - offset, a);
        if (!insn) {
            // An endbr64 before bytes that do not decode no longer counts as directly before the
            // jump.
            endbr = 0;
            ++a;
            continue;
        }
        // The slot's address counts from the next instruction: a 6-byte jmp at 0x1034 with
        // displacement 0x2fc6 goes through 0x103a + 0x2fc6 = 0x4000.
        if (insn->kind == FlowKind::jmp_indirect && insn->operands.size() == 1 &&
            insn->operands[0].kind == Operand::kMemory && insn->operands[0].base == Operand::kRipBase &&
            slots.count(insn->next() + static_cast<std::uint64_t>(insn->operands[0].displacement)) != 0) {
            // With an endbr64 in front, calls go to that and not to the jump, so its address is
            // the one returns_from() will be asked for.
            entries.push_back(endbr != 0 ? endbr : a);
        }
        endbr = insn->text == "endbr64" ? a : 0;
        a = insn->next();
    }
}

std::string site_name(const CallerSite& site) {
    return hex(site.address) + " " + site.function + (site.inlined.empty() ? "" : " (inlined " + site.inlined + ")");
}

}  // namespace

ModuleCode module_code(const ElfView& module, const ElfView& symbols, std::uint64_t routine) {
    ModuleCode code;
    code.routine = routine;
    for (const ElfSection& s : module.sections) {
        if ((s.flags & SHF_EXECINSTR) == 0 || s.type != SHT_PROGBITS || s.address == 0 || s.bytes.empty()) continue;
        // Stubs are kept apart from the code and not swept, so step() must ask in_stub() before it
        // follows a jump.
        if (s.name.rfind(".plt", 0) == 0 || s.name == ".iplt") {
            code.stubs.push_back({s.address, s.address + s.bytes.size()});
            no_return_entries(module, s, code.no_return);
            continue;
        }
        code.code.push_back({s.address, s.bytes});
    }
    // Keyed by address, so there is one name for each and they come out ascending, as the binary
    // searches in Code need.
    std::map<std::uint64_t, ModuleCode::Name> names;
    for (const ElfSymbol& s : symbols.symbols) {
        // Section indexes from SHN_LORESERVE up are special, such as SHN_ABS, and name no section
        // that holds code.
        if ((s.type != STT_FUNC && s.type != STT_NOTYPE) || s.section_index == SHN_UNDEF || s.name.empty() ||
            s.section_index >= SHN_LORESERVE) {
            continue;
        }
        const ElfSection* in = symbols.section_at(s.section_index);
        if (in == nullptr || (in->flags & SHF_EXECINSTR) == 0) continue;
        auto [it, added] = names.emplace(s.value, ModuleCode::Name{s.name, s.value, s.size});
        // A function's name over a label's; a global's over a local's alias.
        if (!added && it->second.size == 0 && s.size != 0) it->second = {s.name, s.value, s.size};
    }
    std::sort(code.no_return.begin(), code.no_return.end());
    for (auto& [address, name] : names) code.names.push_back(std::move(name));
    // The module's own debugging information is preferred. The pointer is to the caller's view,
    // which must therefore live as long as it is used.
    for (const ElfView* elf : {&module, &symbols}) {
        if (code.debug == nullptr && elf->section_named(".debug_info") != nullptr) code.debug = elf;
    }
    return code;
}

const char* class_name(SiteClass kind) {
    switch (kind) {
        case SiteClass::hands_over: return "hands over";
        case SiteClass::untranslated: return "untranslated";
        case SiteClass::no_return: return "no return";
        case SiteClass::undecided: return "undecided";
        case SiteClass::changed: return "changed";
        case SiteClass::translated: return "translated";
    }
    return "";
}

std::string describe(const CallerSite& site) {
    return site_name(site) + ": " + site.call + ": " + class_name(site.kind) + (site.listed ? " (listed)" : "") + ": " +
           site.how;
}

// For each site, finds the numbers the call may have, walks on from it with what is known of those
// calls, and turns a bad class into a finding unless the site is listed.
CallersReport check_callers(const ModuleCode& module, const CallersOptions& options) {
    CallersReport report;
    const Code code(module);
    // One budget for the whole module: after it is spent, later sites that need a walk come out
    // undecided.
    long budget = kModuleInstructions;
    report.found = code.sites().size();
    std::size_t findings = 0, unlisted = 0;
    const std::map<std::uint64_t, std::string> inlined =
        module.debug == nullptr ? std::map<std::uint64_t, std::string>{} : inlined_at(*module.debug, code.sites());
    for (std::uint64_t address : code.sites()) {
        // Sites past the limit are not looked at, while report.found still has the full number.
        if (report.sites.size() >= kMaxSites) break;
        CallerSite site;
        site.address = address;
        site.function = where(code, address);
        if (const auto it = inlined.find(address); it != inlined.end()) site.inlined = it->second;
        const Numbers numbers = numbers_at(code, address);
        std::vector<const SystemCall*> calls;
        std::string names;
        for (std::uint64_t n : numbers.known) {
            const SystemCall* c = system_call(n);
            // A number with no entry goes in as null, which the tests over calls read as one that
            // can fail, returns and need not fit.
            calls.push_back(c);
            const std::string name = c == nullptr ? "an unknown call" : c->name;
            if (c != nullptr) site.call_names.push_back(name);
            // With six numbers the text is "one of 6", four names and then dots.
            if (calls.size() <= 4) names += (names.empty() ? "" : ", ") + name + " (" + std::to_string(n) + ")";
        }
        if (calls.size() > 4) names += ", ...";
        if (!numbers.unknown.empty()) {
            // One way in without a number means that other calls are possible, so those found must
            // not vouch for the site; the empty list makes none_fail() and all_fit() false.
            calls.clear();
            site.call = "a number known only at run time (" + numbers.unknown + ")";
        } else {
            site.call = calls.size() == 1 ? names : "one of " + std::to_string(calls.size()) + ": " + names;
        }
        // Each possible call must be one that does not return, and there must be at least one,
        // since an empty list would pass all_of.
        const bool never_returns = !calls.empty() && std::all_of(calls.begin(), calls.end(), [](const SystemCall* c) {
            return c != nullptr && !c->returns;
        });
        if (never_returns) {
            site.kind = SiteClass::no_return;
            site.how = "the call does not return";
        } else {
            Walker walker(code, module, address, calls, budget);
            const std::optional<Outcome> o = walker.run();
            report.instructions += walker.steps();
            // There is no outcome when the paths all run into states already seen, as in an
            // endless loop. Nothing is shown then, so the site is undecided.
            site.kind = o ? o->kind : SiteClass::undecided;
            site.how = o ? o->how : "no path of the walk comes to an end";
        }
        for (const SystemCall* c : calls) {
            if (c != nullptr && c->form == CallForm::vfork) site.how += "; vfork: the child shares this stack";
        }
        site.listed = listed(site, options.translated);
        // Listing keeps a site from being a finding but not out of the report. An undecided one
        // breaks a rule in strict mode alone.
        const bool breaks = !site.listed && (site.kind == SiteClass::translated || site.kind == SiteClass::changed ||
                                             (options.strict && site.kind == SiteClass::undecided));
        // The count goes up for each breaking site, also past the limit, so the closing entry can
        // tell how many were left out.
        if (breaks && ++unlisted <= kMaxFindings) {
            const Rule rule = site.kind == SiteClass::translated ? Rule::callers_translated
                              : site.kind == SiteClass::changed  ? Rule::callers_changed
                                                                 : Rule::callers_decided;
            report.broken.push_back({rule, site_name(site) + ": " + site.call + ": " + site.how, address});
            ++findings;
        }
        report.sites.push_back(std::move(site));
    }
    if (unlisted > findings) {
        // With 3 more breaking sites than findings it says "3 more sites", under the rule of the
        // last finding listed.
        report.broken.push_back({report.broken.back().rule, std::to_string(unlisted - findings) + " more sites"});
    }
    return report;
}

}  // namespace syscall_ret::verify
