/*
 * Maps a repository id to folders in a shared cache and keeps its refs and snapshot entries up to
 * date. open validates the id and fixes the repository folder; the path helpers then only join
 * names under it, while the static checks decide which revisions, file paths and ETags may become
 * path components. Writes go to a temporary name beside the target and are renamed into place, so
 * other readers see either the old entry or the new one.
 */
#include "engines/core/ModelCache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <unistd.h>

#include "engines/core/HubClient.h"

namespace fs = std::filesystem;

namespace vantaro::engines::core {

namespace {

Error cacheError(HubClient::ErrorCode code, std::string message) {
    return makeError(HubClient::errorDomain, code, std::move(message));
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// A part may not be empty, longer than 96 characters, contain "..", or start with '-' or '.', so
// it can never name a parent or a hidden entry.
bool isValidRepoPart(const std::string& part) {
    return !part.empty() && part.size() <= 96 && part != "." && part != ".." &&
           part.find("..") == std::string::npos && part.front() != '-' && part.front() != '.' &&
           std::all_of(part.begin(), part.end(), isNameChar);
}

// Empty parts are kept: "a//b" gives a, empty, b, and a leading or trailing slash gives an empty
// first or last part.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        parts.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// Rejects absolute paths, since a leading slash yields an empty first part, along with paths over
// 1024 bytes or holding a NUL.
bool partsAreSafe(const std::string& path) {
    if (path.empty() || path.size() > 1024 || path.find('\0') != std::string::npos)
        return false;
    for (const auto& part : splitPath(path))
        if (part.empty() || part == "." || part == "..")
            return false;
    return true;
}

// A unique name beside `target` for write-then-rename.
fs::path temporaryBeside(const fs::path& target) {
    // The process id keeps names apart across processes and the atomic counter across threads of
    // one process: the third call in process 42 gives TARGET.tmp.42.2.
    static std::atomic<unsigned> counter{0};
    return fs::path(target.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++));
}

} // namespace

ModelCache::ModelCache(fs::path root, fs::path folder, std::string folderName)
    : root_(std::move(root)), folder_(std::move(folder)), folderName_(std::move(folderName)) {}

Result<ModelCache> ModelCache::open(const fs::path& root, const std::string& repo) {
    auto slash = repo.find('/');
    bool valid = slash == std::string::npos
                     ? isValidRepoPart(repo)
                     : isValidRepoPart(repo.substr(0, slash)) && isValidRepoPart(repo.substr(slash + 1));
    if (!valid)
        return cacheError(HubClient::ErrorCode::invalidArgument,
                          "\"" + repo + "\" is not a repository id of the form ORG/NAME");
    // For "org/model" the slash sits at index 3, which is index 8 + 3 in "models--org/model" after
    // the eight-character prefix, giving "models--org--model".
    std::string name = "models--" + repo;
    if (slash != std::string::npos)
        name.replace(8 + slash, 1, "--");
    return ModelCache(root, root / name, name);
}

bool ModelCache::isValidRevision(const std::string& revision) {
    return revision.size() <= 256 && partsAreSafe(revision);
}

bool ModelCache::isCommitHash(const std::string& text) {
    return (text.size() == 40 || text.size() == 64) && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool ModelCache::isValidFilePath(const std::string& path) {
    return partsAreSafe(path);
}

bool ModelCache::isValidBlobName(const std::string& etag) {
    return !etag.empty() && etag.size() <= 128 && std::all_of(etag.begin(), etag.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

fs::path ModelCache::blobPath(const std::string& etag) const {
    return folder_ / "blobs" / etag;
}

fs::path ModelCache::incompletePath(const std::string& etag) const {
    return folder_ / "blobs" / (etag + ".incomplete");
}

fs::path ModelCache::lockPath(const std::string& etag) const {
    return root_ / ".locks" / folderName_ / (etag + ".lock");
}

fs::path ModelCache::snapshotFolder(const std::string& commit) const {
    return folder_ / "snapshots" / commit;
}

std::optional<std::string> ModelCache::resolveRevision(const std::string& revision) const {
    if (!isValidRevision(revision))
        return std::nullopt;
    // The revision is checked before it becomes a path under refs/; only the first line counts,
    // with trailing carriage returns and spaces removed, and a line that is not a hash falls back
    // to the revision itself.
    std::ifstream in(folder_ / "refs" / revision);
    std::string commit;
    if (in && std::getline(in, commit)) {
        while (!commit.empty() && (commit.back() == '\r' || commit.back() == ' '))
            commit.pop_back();
        if (isCommitHash(commit))
            return commit;
    }
    if (isCommitHash(revision))
        return revision;
    return std::nullopt;
}

Result<void> ModelCache::writeRef(const std::string& revision, const std::string& commit) const {
    // A revision that is already the commit needs no ref file, so nothing is written.
    if (revision == commit)
        return {};
    auto target = folder_ / "refs" / revision;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    auto temporary = temporaryBeside(target);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << commit; // no newline: the other tools write it this way
        out.close();
        if (!out) {
            fs::remove(temporary, ec);
            return cacheError(HubClient::ErrorCode::fileSystem, "Cannot write " + target.string());
        }
    }
    // The temporary file sits in the same folder, so the rename replaces the ref in one step.
    fs::rename(temporary, target, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return cacheError(HubClient::ErrorCode::fileSystem,
                          "Cannot write " + target.string() + ": " + ec.message());
    }
    return {};
}

bool ModelCache::hasSnapshotFile(const std::string& commit, const std::string& path) const {
    std::error_code ec;
    // is_regular_file follows links, so a link to a missing blob reports false, as does an invalid
    // path.
    return isValidFilePath(path) && fs::is_regular_file(snapshotFolder(commit) / path, ec);
}

Result<void> ModelCache::linkSnapshotFile(const std::string& commit, const std::string& path,
                                          const std::string& etag) const {
    auto target = snapshotFolder(commit) / path;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
        return cacheError(HubClient::ErrorCode::fileSystem,
                          "Cannot create " + target.parent_path().string() + ": " + ec.message());
    // snapshots/COMMIT/a/b/FILE -> ../../../../blobs/ETAG: relative, so the cache can move as a whole.
    std::string relative;
    // One "../" per slash plus two for the commit and snapshots folders: "f" gives
    // "../../blobs/ETAG", and "a/b/f" climbs four steps to reach the repository folder.
    auto depth = std::count(path.begin(), path.end(), '/') + 2;
    for (long i = 0; i < depth; ++i)
        relative += "../";
    relative += "blobs/" + etag;

    auto temporary = temporaryBeside(target);
    // The link is made under a temporary name and renamed over the target, so an existing file or
    // link is replaced whole.
    fs::create_symlink(relative, temporary, ec);
    if (ec) {
        // A file system without symbolic links still gets a usable snapshot: a copy of the blob.
        std::error_code copyError;
        fs::copy_file(blobPath(etag), temporary, fs::copy_options::overwrite_existing, copyError);
        if (copyError)
            return cacheError(HubClient::ErrorCode::fileSystem,
                              "Cannot place " + target.string() + ": " + copyError.message());
    }
    fs::rename(temporary, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return cacheError(HubClient::ErrorCode::fileSystem,
                          "Cannot place " + target.string() + ": " + ec.message());
    }
    return {};
}

// A missing folder gives an empty list, iteration stops at the first error, and links to missing
// blobs are skipped because is_regular_file follows them; names are sorted for a stable order.
std::vector<std::string> ModelCache::snapshotFiles(const std::string& commit) const {
    std::vector<std::string> files;
    auto base = snapshotFolder(commit);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code statError;
        if (fs::is_regular_file(it->path(), statError))
            files.push_back(it->path().lexically_relative(base).generic_string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace vantaro::engines::core
