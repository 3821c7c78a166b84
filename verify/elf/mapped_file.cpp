// SPDX-License-Identifier: MIT
#include "verify/elf/mapped_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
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

}  // namespace

std::shared_ptr<const MappedFile> MappedFile::open(const std::string& path, std::string& error) {
    ++work_done().reads;
    std::shared_ptr<MappedFile> file(new MappedFile);
    file->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (file->fd_ < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat status;
    if (fstat(file->fd_, &status) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) {
        error = path + " is " + file_kind(status.st_mode) + ", not a regular file";
        return nullptr;
    }
    file->id_ = {status.st_dev, status.st_ino};
    file->size_ = static_cast<std::size_t>(status.st_size);
    if (file->size_ == 0) return file;
    void* base = mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, file->fd_, 0);
    if (base == MAP_FAILED) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    file->base_ = static_cast<const char*>(base);
    return file;
}

MappedFile::~MappedFile() {
    if (base_ != nullptr) munmap(const_cast<char*>(base_), size_);
    if (fd_ >= 0) close(fd_);
}

WritableImage::WritableImage(const MappedFile& file, std::span<const char> bytes) : size_(bytes.size()) {
    if (bytes.empty()) return;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const auto offset = static_cast<std::size_t>(bytes.data() - file.base_);
    const std::size_t start = offset / page * page;
    mapped_ = offset - start + bytes.size();
    mapping_ = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE, file.fd_, static_cast<off_t>(start));
    if (mapping_ == MAP_FAILED) {
        mapping_ = nullptr;
        size_ = 0;
        return;
    }
    data_ = static_cast<char*>(mapping_) + (offset - start);
}

WritableImage::~WritableImage() {
    if (mapping_ != nullptr) munmap(mapping_, mapped_);
}

}  // namespace syscall_ret::verify
