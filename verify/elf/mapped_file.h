/* SPDX-License-Identifier: MIT */
// A regular file mapped read-only, once: every view of it reads its bytes
// where they lie. Its size is fstat's when it is opened; a file cut shorter
// while it is read ends the check (SIGBUS), as it would end any reader that
// maps it.
#ifndef VERIFY_ELF_MAPPED_FILE_H
#define VERIFY_ELF_MAPPED_FILE_H

#include <sys/types.h>

#include <memory>
#include <span>
#include <string>
#include <utility>

namespace syscall_ret::verify {

// A file by its device and inode.
using FileId = std::pair<dev_t, ino_t>;

class MappedFile {
public:
    // `path`, opened without blocking (a FIFO would wait for a writer) and
    // mapped once seen to be a regular file; none, with `error` naming why,
    // where it cannot be. `keep_open`: its descriptor is held for writable
    // images; else (a thin archive's members, which may be more than a
    // process may hold open) a writable image opens the file again.
    static std::shared_ptr<const MappedFile> open(const std::string& path, bool keep_open, std::string& error);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const char> bytes() const { return {base_, size_}; }
    FileId id() const { return id_; }
    // Drops the pages of `part` (of bytes()) from the process's memory,
    // from the one that holds its first byte to the last it holds whole:
    // read again, they are faulted in from the file.
    void release(std::span<const char> part) const;

private:
    friend class WritableImage;
    MappedFile() = default;
    std::string path_;
    int fd_ = -1;
    const char* base_ = nullptr;
    std::size_t size_ = 0;
    FileId id_{};
};

// A writable view of `bytes`, part of `file`, for libelf and libdw, which
// change the headers and sections they are given (decompressed, relocated):
// mapped again copy on write, so only the pages they change are copied and
// the file and its one read-only view are untouched. Empty where a file
// opened again is no longer the one mapped (its device, inode or size
// changed).
class WritableImage {
public:
    WritableImage(const MappedFile& file, std::span<const char> bytes);
    ~WritableImage();
    WritableImage(const WritableImage&) = delete;
    WritableImage& operator=(const WritableImage&) = delete;

    char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void* mapping_ = nullptr;
    std::size_t mapped_ = 0;
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace syscall_ret::verify

#endif
