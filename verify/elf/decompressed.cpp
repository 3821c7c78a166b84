// SPDX-License-Identifier: MIT
#include "verify/elf/decompressed.h"

#include <elf.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <memory>

namespace syscall_ret::verify {

namespace {

// Takes each piece decompressed into `out`: false once past `size`.
class Sink {
public:
    Sink(std::uint64_t size, std::size_t keep) : size_(size), keep_(keep) {}

    // Counts the piece and keeps the last `keep_` bytes of all so far. With keep 4, pieces of 6
    // and 3 bytes leave 4 bytes, then 7 cut back to the last 4.
    bool take(const unsigned char* bytes, std::size_t n) {
        made_ += n;
        tail_.insert(tail_.end(), bytes, bytes + n);
        if (tail_.size() > keep_) tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(keep_));
        // Reaching the size is no failure, nor is falling short; whole() tells the two apart once
        // the stream has ended.
        return made_ <= size_;
    }
    bool whole() const { return made_ == size_; }
    std::vector<unsigned char> tail() const { return tail_; }

private:
    std::uint64_t size_, made_ = 0;
    std::size_t keep_;
    std::vector<unsigned char> tail_;
};

constexpr std::size_t kPiece = 1 << 16;

bool inflate_all(std::span<const unsigned char> in, Sink& sink) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    // Made only after inflateInit succeeded, so each return below releases the stream's state.
    std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, inflateEnd);
    z.next_in = const_cast<unsigned char*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    // avail_in is narrower than size_t: an input too long for it would be cut by the cast, and is
    // refused instead.
    if (z.avail_in != in.size()) return false;
    std::vector<unsigned char> piece(kPiece);
    for (;;) {
        z.next_out = piece.data();
        z.avail_out = static_cast<uInt>(piece.size());
        const int status = inflate(&z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) return false;
        if (!sink.take(piece.data(), piece.size() - z.avail_out)) return false;
        // Bytes left after the stream's end make the section invalid, even if the stream itself
        // was good.
        if (status == Z_STREAM_END) return z.avail_in == 0;
        // Used-up input alone proves nothing while the piece is full, since zlib may still hold
        // output for the next round.
        if (z.avail_out != 0 && z.avail_in == 0) return false;  // cut short
    }
}

bool zstd_all(std::span<const unsigned char> in, Sink& sink) {
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!context) return false;
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    std::vector<unsigned char> piece(kPiece);
    // Starts nonzero so that empty contents enter the loop and fail there, rather than pass as
    // decompressed.
    std::size_t status = 1;
    // Status 0 means a frame is complete and flushed. Input left then starts another frame; a
    // nonzero status with no input left asks for one more call to flush.
    while (input.pos < input.size || status != 0) {
        ZSTD_outBuffer output{piece.data(), piece.size(), 0};
        const std::size_t before = input.pos;
        status = ZSTD_decompressStream(context.get(), &output, &input);
        if (ZSTD_isError(status) || !sink.take(piece.data(), output.pos)) return false;
        if (status != 0 && input.pos == before && output.pos == 0) return false;  // cut short
    }
    return true;
}

}  // namespace

// A section too short for its header returns the defaults: not as its header says, with no tail.
Decompressed decompress_section(std::span<const unsigned char> section, std::size_t keep) {
    Decompressed out;
    Elf64_Chdr header;
    if (section.size() < sizeof header) return out;
    std::memcpy(&header, section.data(), sizeof header);
    Sink sink(header.ch_size, keep);
    const std::span<const unsigned char> contents = section.subspan(sizeof header);
    const bool read = header.ch_type == ELFCOMPRESS_ZLIB           ? inflate_all(contents, sink)
                      : header.ch_type == 2 /* ELFCOMPRESS_ZSTD */ ? zstd_all(contents, sink)
                                                                   : false;
    // Both are needed: a valid stream may make fewer bytes than the header gives. The tail is
    // filled even when this is false.
    out.as_its_header_says = read && sink.whole();
    out.tail = sink.tail();
    return out;
}

}  // namespace syscall_ret::verify
