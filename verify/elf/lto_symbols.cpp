// SPDX-License-Identifier: MIT
#include "verify/elf/lto_symbols.h"

#include <cstdint>
#include <cstring>

namespace syscall_ret::verify {

namespace {

// An entry of GCC's table: name and comdat key, each ended by a NUL; then
// kind, visibility, size (8 bytes) and slot (4 bytes).
constexpr std::size_t kGccEntryTail = 1 + 1 + 8 + 4;
enum GccKind : unsigned char { kDef = 0, kWeakDef = 1, kUndef = 2, kWeakUndef = 3, kCommon = 4 };

// LLVM's bitstream: bits taken from the low end of each byte on.
class Bits {
public:
    explicit Bits(std::string_view bytes) : bytes_(bytes) {}

    bool fixed(unsigned width, std::uint64_t& value) {
        value = 0;
        if (width > 64 || bytes_.size() * 8 - at_ < width) return false;
        for (unsigned i = 0; i < width; ++i, ++at_) {
            value |= static_cast<std::uint64_t>((static_cast<unsigned char>(bytes_[at_ / 8]) >> (at_ % 8)) & 1) << i;
        }
        return true;
    }
    bool vbr(unsigned width, std::uint64_t& value) {
        value = 0;
        if (width < 2 || width > 32) return false;
        for (unsigned shift = 0; shift < 64; shift += width - 1) {
            std::uint64_t chunk;
            if (!fixed(width, chunk)) return false;
            value |= (chunk & ((1ULL << (width - 1)) - 1)) << shift;
            if ((chunk & (1ULL << (width - 1))) == 0) return true;
        }
        return false;
    }
    bool align32() {
        at_ = (at_ + 31) / 32 * 32;
        return at_ <= bytes_.size() * 8;
    }
    bool skip_bytes(std::uint64_t n) {
        if (n > bytes_.size() - at_ / 8) return false;
        at_ += n * 8;
        return true;
    }
    std::size_t byte() const { return at_ / 8; }
    bool done() const { return at_ + 32 > bytes_.size() * 8; }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;  // in bits
};

// One operand of an abbreviation: a literal, or how a field is encoded.
struct Operand {
    enum Kind { literal, fixed, vbr, array, char6, blob } kind;
    std::uint64_t value;  // the literal, or the width
};

constexpr std::size_t kMostOperands = 64;
constexpr std::uint64_t kStrtabBlock = 23, kSymtabBlock = 25, kBlobRecord = 1;

// The blob of the first record of the block the stream is in (just after
// its header), ended by the block's END_BLOCK; none when there is none.
std::optional<std::string_view> block_blob(Bits& bits, unsigned width, std::string_view bytes) {
    std::vector<Operand> abbreviation;
    for (;;) {
        std::uint64_t id;
        if (!bits.fixed(width, id)) return std::nullopt;
        if (id == 2) {  // DEFINE_ABBREV, the one the record uses
            std::uint64_t count;
            if (!bits.vbr(5, count) || count > kMostOperands || !abbreviation.empty()) return std::nullopt;
            for (std::uint64_t i = 0; i < count; ++i) {
                std::uint64_t is_literal, value = 0, encoding;
                if (!bits.fixed(1, is_literal)) return std::nullopt;
                if (is_literal != 0) {
                    if (!bits.vbr(8, value)) return std::nullopt;
                    abbreviation.push_back({Operand::literal, value});
                    continue;
                }
                if (!bits.fixed(3, encoding) || encoding < 1 || encoding > 5) return std::nullopt;
                if ((encoding == 1 || encoding == 2) && !bits.vbr(5, value)) return std::nullopt;
                abbreviation.push_back({static_cast<Operand::Kind>(encoding), value});
            }
            continue;
        }
        if (id != 4 || abbreviation.empty()) return std::nullopt;  // the record, by that abbreviation
        bool code = true;
        for (const Operand& op : abbreviation) {
            std::uint64_t value = op.value;
            switch (op.kind) {
                case Operand::literal: break;
                case Operand::fixed:
                    if (!bits.fixed(static_cast<unsigned>(op.value), value)) return std::nullopt;
                    break;
                case Operand::vbr:
                    if (!bits.vbr(static_cast<unsigned>(op.value), value)) return std::nullopt;
                    break;
                case Operand::blob: {
                    std::uint64_t size;
                    if (code || !bits.vbr(6, size) || !bits.align32()) return std::nullopt;
                    const std::size_t start = bits.byte();
                    if (!bits.skip_bytes(size)) return std::nullopt;
                    return bytes.substr(start, size);
                }
                default: return std::nullopt;  // arrays and characters: no blob record's
            }
            if (code && value != kBlobRecord) return std::nullopt;
            code = false;
        }
        return std::nullopt;
    }
}

std::uint32_t word(std::string_view blob, std::size_t at) {
    std::uint32_t w;
    std::memcpy(&w, blob.data() + at, 4);
    return w;
}

}  // namespace

std::optional<std::vector<std::string>> gcc_lto_definitions(const ElfView& elf) {
    std::optional<std::vector<std::string>> names;
    for (const ElfSection& s : elf.sections) {
        if (s.name.rfind(".gnu.lto_.symtab.", 0) != 0) continue;
        if (!names) names.emplace();
        const std::string_view table(reinterpret_cast<const char*>(s.bytes.data()), s.bytes.size());
        for (std::size_t at = 0; at < table.size();) {
            const std::size_t name_end = table.find('\0', at);
            const std::size_t key_end = name_end == std::string_view::npos ? name_end : table.find('\0', name_end + 1);
            if (key_end == std::string_view::npos || table.size() - (key_end + 1) < kGccEntryTail) return std::nullopt;
            const auto kind = static_cast<unsigned char>(table[key_end + 1]);
            if (kind > kCommon) return std::nullopt;
            if (kind == kDef || kind == kWeakDef || kind == kCommon) {
                names->emplace_back(table.substr(at, name_end - at));
            }
            at = key_end + 1 + kGccEntryTail;
        }
    }
    return names;
}

std::optional<std::vector<std::string>> bitcode_definitions(std::string_view bytes) {
    // The wrapper: magic, version, offset and size of the bitcode, CPU type.
    if (bytes.substr(0, 4) == std::string_view("\xde\xc0\x17\x0b", 4)) {
        if (bytes.size() < 20) return std::nullopt;
        const std::uint32_t offset = word(bytes, 8), size = word(bytes, 12);
        if (offset > bytes.size() || size > bytes.size() - offset) return std::nullopt;
        bytes = bytes.substr(offset, size);
    }
    if (bytes.substr(0, 4) != std::string_view("BC\xc0\xde", 4)) return std::nullopt;
    Bits bits(bytes);
    std::uint64_t magic;
    bits.fixed(32, magic);
    std::optional<std::string_view> symtab, strtab;
    // The top level's blocks, each skipped by its length but the two tables.
    while (!bits.done() && !(symtab && strtab)) {
        std::uint64_t id, block, width, words;
        if (!bits.fixed(2, id) || id != 1 || !bits.vbr(8, block) || !bits.vbr(4, width) || !bits.align32() ||
            !bits.fixed(32, words)) {
            return std::nullopt;
        }
        if (block == kSymtabBlock || block == kStrtabBlock) {
            Bits inner = bits;
            std::optional<std::string_view> blob = block_blob(inner, static_cast<unsigned>(width), bytes);
            if (!blob) return std::nullopt;
            (block == kSymtabBlock ? symtab : strtab) = blob;
        }
        if (!bits.skip_bytes(words * 4)) return std::nullopt;
    }
    if (!symtab || !strtab) return std::nullopt;
    // Its header, in 32-bit words: version, producer (offset, size), then
    // the ranges (offset, count) of modules, comdats and symbols; a symbol
    // is its name and IR name (offset, size into the string table), comdat
    // index and flags, bit 3 of which marks it undefined.
    constexpr std::size_t kSymbols = 7 * 4, kSymbolSize = 6 * 4;
    constexpr std::uint32_t kUndefined = 1U << 3;
    if (symtab->size() < kSymbols + 8) return std::nullopt;
    const std::uint32_t first = word(*symtab, kSymbols), count = word(*symtab, kSymbols + 4);
    if (first > symtab->size() || count > (symtab->size() - first) / kSymbolSize) return std::nullopt;
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = first + std::size_t{i} * kSymbolSize;
        const std::uint32_t name = word(*symtab, at), size = word(*symtab, at + 4), flags = word(*symtab, at + 20);
        if (name > strtab->size() || size > strtab->size() - name) return std::nullopt;
        if ((flags & kUndefined) == 0) names.emplace_back(strtab->substr(name, size));
    }
    return names;
}

}  // namespace syscall_ret::verify
