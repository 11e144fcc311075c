#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engines/core/Result.h"

namespace vantaro::engines::core {

// Where the hub is and how to talk to it. fromEnvironment() reads the variables that every tool sharing the
// hub cache honours, so that a model fetched by one is found by the others.
struct HubConfig {
    // Base URL without a trailing slash. HF_ENDPOINT, default "https://huggingface.co".
    std::string endpoint;
    // The cache root holding models--ORG--NAME folders. HF_HUB_CACHE, else $HF_HOME/hub, else
    // $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub.
    std::filesystem::path cacheDir;
    // HF_HUB_OFFLINE=1 (or true/yes/on): never touch the network, answer from the cache only.
    bool offline = false;
    // Sent as "Authorization: Bearer TOKEN" to the endpoint (never to the storage hosts it redirects to).
    // HF_TOKEN, else the token file ($HF_TOKEN_PATH, else $HF_HOME/token); empty means anonymous.
    std::string token;
    // How often a download that broke off is resumed (with a Range request) before it fails.
    int maxResumeAttempts = 5;
    // The whole time one metadata request (a file's HEAD, the repository's file list) may take, however the
    // bytes trickle in: these answers are small, so a slow one is a broken one.
    std::chrono::milliseconds metadataDeadline{std::chrono::seconds(60)};
    // A file download that brings fewer than minimumDownloadRate bytes a second, averaged over
    // stallTimeoutSeconds, counts as broken (and is resumed, see maxResumeAttempts). A rate rather than a
    // deadline, so that a multi-gigabyte file on a slow but working line is never cut off: the defaults fail
    // only a line that brings less than 60 KiB in a minute.
    int stallTimeoutSeconds = 60;
    long minimumDownloadRate = 1024;

    static HubConfig fromEnvironment();
};

// How far a call of HubClient::ensureFiles has come. Bytes count what is transferred in this call (files
// already in the cache count in neither figure).
struct HubProgress {
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0; // known after every file's size was asked; 0 before
    std::string currentFile;      // the file being transferred, as named in the repository
    std::size_t filesDone = 0;
    std::size_t filesTotal = 0;
};

// Called on the thread that called ensureFiles(), at most about ten times a second and once at the end of
// every file. Must not call back into the same HubClient.
using HubProgressCallback = std::function<void(const HubProgress&)>;

// What a repository holds at one revision (the hub's model info: "sha" and "siblings").
struct HubRepositoryInfo {
    std::string commit;             // the 40-hex commit the revision resolved to
    std::vector<std::string> files; // paths inside the repository, "/"-separated
};

// The client of the model hub and its local cache (the standard layout shared with other tools):
//   CACHE/models--ORG--NAME/blobs/ETAG             file contents, named by their ETag (sha256 for LFS)
//   CACHE/models--ORG--NAME/snapshots/COMMIT/PATH  relative symbolic links to ../../blobs/ETAG
//   CACHE/models--ORG--NAME/refs/REVISION          the commit a branch or tag name resolved to
// Downloads go to blobs/ETAG.incomplete, are resumed with Range requests after a broken connection (also in a
// later process), verified (size; sha256 for LFS files, the git blob sha1 for small ones) and only then
// renamed into place, so a blob in the cache is always complete. A blob already in the cache is checked again
// on use (see BlobCheck::onUse) and fetched anew when it fails, so that a damaged one cannot stay for good.
// A lock file per blob keeps concurrent downloads (threads or processes) apart.
//
// Every call blocks the calling thread: run it on a worker thread. One HubClient may be used by several
// threads at once. Errors are in errorDomain with an ErrorCode; messages name the repository and file.
class HubClient {
public:
    static constexpr const char* errorDomain = "HubClient";

    enum class ErrorCode : int {
        network = 1,            // no connection, DNS failure, timeout, connection broken too often
        repositoryNotFound = 2, // the repository does not exist (or is private and no token allows it)
        revisionNotFound = 3,   // no such branch, tag or commit
        fileNotFound = 4,       // no such file in the repository at that revision
        accessDenied = 5,       // 401/403: gated or private repository, missing or refused token
        checksumMismatch = 6,   // the downloaded bytes do not hash to the ETag, or their size is wrong
        diskFull = 7,           // not enough space in the cache folder (checked before and while writing)
        cancelled = 8,          // the stop token was triggered; the partial download is kept for resuming
        notCached = 9,          // offline (or the hub unreachable) and the files are not in the cache
        badResponse = 10,       // the hub answered something unusable (no commit, malformed JSON, bad names)
        invalidArgument = 11,   // a malformed repository id, revision or file path
        fileSystem = 12,        // the cache folder cannot be written (permissions, I/O error)
        server = 13,            // HTTP 5xx or another unexpected status
    };

    explicit HubClient(HubConfig config = HubConfig::fromEnvironment());
    ~HubClient();
    HubClient(const HubClient&) = delete;
    HubClient& operator=(const HubClient&) = delete;

    const HubConfig& config() const { return config_; }

    // The cache folder of one repository: CACHE/models--ORG--NAME. Pure path arithmetic (no I/O).
    // `repo` is "ORG/NAME" (or "NAME"); an invalid id gives invalidArgument.
    Result<std::filesystem::path> repositoryFolder(const std::string& repo) const;

    // Makes sure that `files` of `repo` at `revision` (a branch, tag or commit; "main" usually) are in the
    // cache, downloading what is missing, and returns the snapshot folder CACHE/models--ORG--NAME/snapshots/
    // COMMIT in which each file is found at its repository path. All files come from one commit: the one the
    // revision resolves to at the first request. refs/REVISION is updated to that commit.
    // Offline (config().offline), and when the hub cannot be reached or fails (HTTP 5xx), the answer comes
    // from the cache alone: the snapshot that refs/REVISION (or the commit itself) names, if it holds every
    // file; otherwise notCached (or network). Cancellation through `stop` ends the call with `cancelled`
    // within about a second.
    Result<std::filesystem::path> ensureFiles(const std::string& repo, const std::string& revision,
                                              const std::vector<std::string>& files,
                                              const HubProgressCallback& progress = {},
                                              std::stop_token stop = {});

    // The repository's file list at `revision` and the commit it resolves to, from
    // ENDPOINT/api/models/REPO/revision/REVISION. Offline (or with the hub unreachable or failing), the files
    // of the cached snapshot (which may be fewer than the repository holds: only what was downloaded).
    Result<HubRepositoryInfo> repositoryInfo(const std::string& repo, const std::string& revision,
                                             std::stop_token stop = {});

    // The files of `info` whose paths match any of `patterns` (shell globs: "*.json", "model-*.safetensors";
    // "*" does not cross "/", "**" does). A convenience for choosing what to pass to ensureFiles().
    static std::vector<std::string> matchingFiles(const HubRepositoryInfo& info,
                                                  const std::vector<std::string>& patterns);

    // repositoryInfo() + matchingFiles() + ensureFiles(): every file of the repository at `revision` that
    // matches one of `patterns` (e.g. {"*.json", "*.safetensors"} for a sharded model). fileNotFound when
    // nothing matches; otherwise as ensureFiles(). Offline, only what the cached snapshot holds can match.
    Result<std::filesystem::path> ensureMatchingFiles(const std::string& repo, const std::string& revision,
                                                      const std::vector<std::string>& patterns,
                                                      const HubProgressCallback& progress = {},
                                                      std::stop_token stop = {});

    // The snapshot folder for `revision` if the cache holds every one of `files` there; never touches the
    // network. notCached when something is missing or a small file's blob fails its git blob sha1 (the
    // message names the first such file).
    Result<std::filesystem::path> cachedSnapshot(const std::string& repo, const std::string& revision,
                                                 const std::vector<std::string>& files) const;

private:
    HubConfig config_;
};

} // namespace vantaro::engines::core
