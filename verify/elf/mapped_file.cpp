// SPDX-License-Identifier: MIT
#include "verify/elf/mapped_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "verify/report/work.h"

namespace syscall_ret::verify {

namespace {

std::string file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a file of another kind";
}

// `path` opened without blocking, and its status; -1, with `error` set,
// where it cannot be, or is no regular file.
int open_regular(const std::string& path, struct stat& status, std::string& error) {
    // The kind is read from the open descriptor, not from the path, so the file that passes the
    // check is the very one the caller goes on to map.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
    } else if (fstat(fd, &status) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        error = path + " is " + file_kind(status.st_mode) + ", not a regular file";
    } else {
        return fd;
    }
    if (fd >= 0) close(fd);
    return -1;
}

}  // namespace

std::shared_ptr<const MappedFile> MappedFile::open(const std::string& path, bool keep_open, std::string& error) {
    ++work_done().reads;
    struct stat status;
    const int fd = open_regular(path, status, error);
    if (fd < 0) return nullptr;
    std::shared_ptr<MappedFile> file(new MappedFile);
    file->path_ = path;
    file->id_ = {status.st_dev, status.st_ino};
    file->size_ = static_cast<std::size_t>(status.st_size);
    // mmap refuses a length of zero, so an empty file keeps a null base; that is not MAP_FAILED,
    // and the open succeeds with empty bytes().
    void* base = file->size_ != 0 ? mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    // Saved before close(), which may overwrite errno.
    const int problem = errno;
    if (keep_open && base != MAP_FAILED) {
        file->fd_ = fd;
    } else {
        close(fd);
    }
    // base_ is still null here, so the destructor has nothing to unmap.
    if (base == MAP_FAILED) {
        error = "cannot read " + path + ": " + std::strerror(problem);
        return nullptr;
    }
    file->base_ = static_cast<const char*>(base);
    return file;
}

void MappedFile::release(std::span<const char> part) const {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // Both ends round down: with 4096-byte pages, a part from address 5000 to 13000 drops 4096 to
    // 12288 and leaves the page holding its tail.
    const auto begin = reinterpret_cast<std::uintptr_t>(part.data()) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(part.data()) + part.size()) / page * page;
    // The mapping is read-only: nothing of it is the process's own to lose.
    if (begin < end) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

MappedFile::~MappedFile() {
    if (base_ != nullptr) munmap(const_cast<char*>(base_), size_);
    if (fd_ >= 0) close(fd_);
}

WritableImage::WritableImage(const MappedFile& file, std::span<const char> bytes) {
    struct stat status{};
    std::string error;
    const bool again = file.fd_ < 0;
    // Empty `bytes` give -1 as a failed open does, and the view stays empty.
    const int fd = bytes.empty() ? -1 : again ? open_regular(file.path_, status, error) : file.fd_;
    if (fd < 0) return;
    // A descriptor held since the first open still refers to the same file, so only a reopened one
    // is compared.
    if (!again ||
        (FileId{status.st_dev, status.st_ino} == file.id_ && static_cast<std::size_t>(status.st_size) == file.size_)) {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const auto offset = static_cast<std::size_t>(bytes.data() - file.base_);
        // mmap takes only page-aligned offsets: 100 bytes at offset 5000 map 1004 bytes from 4096,
        // and data_ points 904 bytes in.
        const std::size_t start = offset / page * page;
        mapped_ = offset - start + bytes.size();
        void* mapping = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, static_cast<off_t>(start));
        if (mapping != MAP_FAILED) {
            mapping_ = mapping;
            data_ = static_cast<char*>(mapping) + (offset - start);
            size_ = bytes.size();
        }
    }
    // A borrowed descriptor stays open for its MappedFile; the mapping outlives the closing of a
    // reopened one.
    if (again) close(fd);
}

WritableImage::~WritableImage() {
    // Unmaps from the page-aligned start, since data_ may lie inside the first page; changes made
    // through the view go with it.
    if (mapping_ != nullptr) munmap(mapping_, mapped_);
}

}  // namespace syscall_ret::verify
