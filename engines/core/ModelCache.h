#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engines/core/Result.h"

namespace vantaro::engines::core {

// The on-disk layout of one repository in the shared hub cache, and the few operations that change it.
// Internal to the hub client; errors are in the HubClient domain.
//   ROOT/models--ORG--NAME/{blobs/ETAG, blobs/ETAG.incomplete, snapshots/COMMIT/PATH, refs/REVISION}
//   ROOT/.locks/models--ORG--NAME/ETAG.lock
class ModelCache {
public:
    // Checks `repo` ("ORG/NAME" or "NAME", letters, digits, '-', '_', '.'; no "..") and builds the layout.
    static Result<ModelCache> open(const std::filesystem::path& root, const std::string& repo);

    // A revision is a branch, tag or commit; it becomes a path below refs/, so its parts may not be empty,
    // "." or "..".
    static bool isValidRevision(const std::string& revision);
    // A commit id: 40 (or 64) lowercase hex digits.
    static bool isCommitHash(const std::string& text);
    // A file path inside a repository: relative, "/"-separated, no empty, "." or ".." parts, no NUL.
    static bool isValidFilePath(const std::string& path);
    // An ETag that can name a blob: letters, digits, '-', '_'; at most 128 characters.
    static bool isValidBlobName(const std::string& etag);

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path blobPath(const std::string& etag) const;
    std::filesystem::path incompletePath(const std::string& etag) const;
    std::filesystem::path lockPath(const std::string& etag) const;
    std::filesystem::path snapshotFolder(const std::string& commit) const;

    // The commit that refs/REVISION names, or REVISION itself when it is a commit hash. No value when
    // unknown.
    std::optional<std::string> resolveRevision(const std::string& revision) const;
    // Writes refs/REVISION = commit (atomically; nothing for a revision that is itself the commit).
    Result<void> writeRef(const std::string& revision, const std::string& commit) const;

    // Whether snapshots/COMMIT/PATH leads to an existing file (a dangling link does not count).
    bool hasSnapshotFile(const std::string& commit, const std::string& path) const;
    // Puts snapshots/COMMIT/PATH in place as a relative link to blobs/ETAG, replacing what was there.
    Result<void> linkSnapshotFile(const std::string& commit, const std::string& path,
                                  const std::string& etag) const;
    // The files below snapshots/COMMIT, as "/"-separated repository paths, sorted.
    std::vector<std::string> snapshotFiles(const std::string& commit) const;

private:
    ModelCache(std::filesystem::path root, std::filesystem::path folder, std::string folderName);
    std::filesystem::path root_;
    std::filesystem::path folder_;
    std::string folderName_;
};

} // namespace vantaro::engines::core
