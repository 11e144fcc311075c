#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engines/core/Result.h"

namespace vantaro::engines::core {

// How thoroughly a blob of the hub cache is checked against its name (the ETag) and its announced size.
//   full:  the size, and the content hash the ETag names: 64 hex digits are the sha256 of the contents (LFS
//          files), 40 hex digits the git blob sha1 ("blob SIZE\0" + contents; small files). Any other ETag
//          names no hash, and only the size is checked.
//   onUse: the same, except that sha256 (LFS) blobs are not hashed again. They were hashed before they were
//          published, and hashing them costs about a second per 1.3 GB on every model load; the size check
//          still catches a file cut short. Small files are hashed each time: they are kilobytes.
enum class BlobCheck { full, onUse };

// Whether the file at `path` is the blob named `etag` of `size` bytes (no size: not checked). The error
// (checksumMismatch in the HubClient domain, fileSystem when it cannot be read) says what differs.
Result<void> checkBlob(const std::filesystem::path& path, const std::string& etag,
                       std::optional<std::uint64_t> size, BlobCheck depth);

} // namespace vantaro::engines::core
