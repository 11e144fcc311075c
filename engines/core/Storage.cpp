/*
 * Provides the two kinds of Storage: zero-filled, 64-byte-aligned heap buffers released with
 * std::free, and read-only private mappings of whole files released with munmap. Each is handed
 * out in a shared_ptr, so its bytes are released when the last holder lets go.
 */
#include "engines/core/Storage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantaro::engines::core {

namespace {

constexpr std::size_t storageAlignment = 64;

class HeapStorage final : public Storage {
public:
    HeapStorage(std::byte* data, std::size_t size) : Storage(data, size, true) {}
    // Memory from std::aligned_alloc is returned with std::free.
    ~HeapStorage() override { std::free(data()); }
};

class MappedStorage final : public Storage {
public:
    MappedStorage(std::byte* data, std::size_t size) : Storage(data, size, false) {}
    ~MappedStorage() override { ::munmap(data(), size()); }
};

} // namespace

std::shared_ptr<Storage> Storage::allocate(std::size_t bytes) {
    // Round up so that aligned_alloc's size rule holds and vector loads near the end stay inside.
    const std::size_t rounded = (bytes + storageAlignment - 1) / storageAlignment * storageAlignment;
    void* memory = std::aligned_alloc(storageAlignment, rounded == 0 ? storageAlignment : rounded);
    if (!memory)
        throw std::bad_alloc();
    std::memset(memory, 0, rounded == 0 ? storageAlignment : rounded);
    return std::make_shared<HeapStorage>(static_cast<std::byte*>(memory), bytes);
}

Result<std::shared_ptr<Storage>> Storage::mapFile(const std::string& path) {
    // O_CLOEXEC keeps the descriptor from being inherited by programs started through exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return makeError("Storage", StorageError::openFailed,
                         "Cannot open \"" + path + "\": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return makeError("Storage", StorageError::openFailed, "\"" + path + "\" is not a regular file");
    }
    // mmap refuses a zero-length mapping, so an empty file is reported with its own code first.
    if (info.st_size == 0) {
        ::close(fd);
        return makeError("Storage", StorageError::emptyFile, "\"" + path + "\" is empty");
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // errno is saved before close(), which may overwrite it; the mapping stays valid after the
    // descriptor is closed.
    const int mapErrno = errno;
    ::close(fd);
    if (address == MAP_FAILED)
        return makeError("Storage", StorageError::mapFailed,
                         "Cannot map \"" + path + "\": " + std::strerror(mapErrno));
    return std::shared_ptr<Storage>(std::make_shared<MappedStorage>(static_cast<std::byte*>(address), size));
}

} // namespace vantaro::engines::core
