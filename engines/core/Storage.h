#pragma once

#include "engines/core/Result.h"

#include <cstddef>
#include <memory>
#include <string>

namespace vantaro::engines::core {

// The bytes behind one or more tensors. Tensors share their storage through std::shared_ptr, so a view or a
// tensor read from a memory-mapped file keeps the bytes (the mapping) alive for as long as it exists.
class Storage {
public:
    virtual ~Storage() = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    std::byte* data() const { return data_; }
    std::size_t size() const { return size_; }
    // False for read-only storage (a mapped file): writing through a tensor on it is a programming error.
    bool writable() const { return writable_; }

    // A zero-filled heap buffer of `bytes` bytes, aligned to 64 bytes (a cache line, a full AVX-512 vector).
    // Throws std::bad_alloc when memory runs out, like any allocation.
    static std::shared_ptr<Storage> allocate(std::size_t bytes);

    // Maps the whole file read-only (MAP_PRIVATE, pages are loaded on first touch and shared with the page
    // cache). Fails with domain "Storage" and one of StorageError for a missing, unreadable or empty file.
    static Result<std::shared_ptr<Storage>> mapFile(const std::string& path);

protected:
    Storage(std::byte* data, std::size_t size, bool writable)
        : data_(data), size_(size), writable_(writable) {}

private:
    std::byte* data_;
    std::size_t size_;
    bool writable_;
};

// Codes of the "Storage" error domain.
enum class StorageError : int {
    openFailed = 1, // missing, a folder, or not readable
    emptyFile = 2,  // zero bytes: nothing to map
    mapFailed = 3,  // mmap refused (address space, limits)
};

} // namespace vantaro::engines::core
