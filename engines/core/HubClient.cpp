/*
 * Fetches files of a model-hub repository into a local cache laid out by ModelCache, and answers
 * from that cache when the hub is offline or unreachable. ensureFiles validates and deduplicates
 * the requested paths and asks fetchMetadata (a HEAD walk over redirects) for each file's commit,
 * ETag and size, pinning later files to the first file's commit. downloadBlob then resumes
 * blobs/ETAG.incomplete under an flock, verifies it with checkBlob and renames it into place; only
 * after that are the snapshot link and the revision ref written. repositoryInfo lists a revision's
 * files from the hub's JSON API, and ensureMatchingFiles filters that list with globMatch before
 * calling ensureFiles. ProgressReporter carries byte and file counts through one ensureFiles call
 * and throttles the callback.
 */
#include "engines/core/HubClient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "engines/core/BlobCheck.h"
#include "engines/core/HubHttp.h"
#include "engines/core/ModelCache.h"

namespace fs = std::filesystem;

namespace vantaro::engines::core {

namespace {

using Code = HubClient::ErrorCode;
using Clock = std::chrono::steady_clock;

// Every error of this file is made in HubClient's domain, so callers can compare error().code with
// ErrorCode values.
Error hubError(Code code, std::string message) {
    return makeError(HubClient::errorDomain, code, std::move(message));
}

// An unset variable and an empty one both give an empty string; every caller here treats empty as
// not set.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Case-insensitive: "TRUE", "On" and "1" count. Anything else, including "0", "false" and an unset
// variable, is false.
bool isTruthy(std::string value) {
    for (auto& c : value)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return value == "1" || value == "true" || value == "yes" || value == "on";
}

// Trailing whitespace is cut by std::isspace, leading whitespace only as space, tab, CR and LF. An
// all-blank text becomes empty, so a token file holding just a newline yields no token.
std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    auto first = text.find_first_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : text.substr(first);
}

// "W/\"abc\"" -> abc: the blob name is the bare tag.
std::string normalizeEtag(std::string etag) {
    if (etag.rfind("W/", 0) == 0)
        etag.erase(0, 2);
    // Quotes are removed only as a matching pair; a tag with one quote keeps it.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
        etag = etag.substr(1, etag.size() - 2);
    return etag;
}

// Only plain decimal digits are accepted, so "-1", " 5" or "0x10" give no size. std::stoull throws
// out_of_range above 2^64-1, which also gives no size.
std::optional<std::uint64_t> parseSize(const std::string& text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    try {
        return std::stoull(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Decimal megabytes with one digit: 1500000 bytes prints "1.5 MB".
std::string describeBytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
    return text;
}

// Sleeps in short slices so that a stop request is noticed within a tenth of a second.
bool sleepUnlessStopped(std::chrono::milliseconds duration, const std::stop_token& stop) {
    // Returns false as soon as a stop is seen, before or after the wait. The wait itself may run
    // up to one 50 ms slice past duration.
    auto until = Clock::now() + duration;
    while (Clock::now() < until) {
        if (stop.stop_requested())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !stop.stop_requested();
}

// An open file descriptor, closed on every path out.
struct FileDescriptor {
    // The constructor takes the raw result of ::open, so a failed open is held as a negative value
    // and the destructor skips it.
    int fd = -1;
    explicit FileDescriptor(int f) : fd(f) {}
    ~FileDescriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same descriptor twice.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
};

// What the hub says about one file at one revision.
struct FileMetadata {
    // From X-Repo-Commit on any hop; fetchMetadata rejects it unless ModelCache::isCommitHash
    // accepts it.
    std::string commit;
    // The bare tag, X-Linked-Etag preferred over ETag. It is the blob's file name and the hash
    // that checkBlob compares.
    std::string etag;
    // nullopt when neither X-Linked-Size nor a 2xx Content-Length was usable; the download then
    // cannot stop at a known length, and only the final hash check decides.
    std::optional<std::uint64_t> size;
    // Either the endpoint URL the HEAD walk ended on, or the first redirect target outside the
    // endpoint.
    std::string downloadUrl;
};

// The error for a hub answer that is not a success, from the hub's X-Error-Code where it sends one.
Error statusError(const HttpResponse& response, const std::string& repo, const std::string& revision,
                  const std::string& file, bool hasToken) {
    // The checks run in priority order: the hub's X-Error-Code names win over the raw status, so a
    // 404 carrying RevisionNotFound becomes revisionNotFound, not fileNotFound. Only then do
    // 401/403, 404, 5xx and finally any other status decide.
    auto errorCode = response.header("x-error-code");
    auto serverText = response.header("x-error-message");
    auto suffix = serverText.empty() ? std::string() : " (" + serverText + ")";
    auto status = response.status;
    // An empty file name means the request concerned the repository itself, as repositoryInfo
    // passes {}.
    std::string what = file.empty() ? "the repository " + repo : "\"" + file + "\" of " + repo;
    if (errorCode == "RepoNotFound")
        return hubError(Code::repositoryNotFound, "The repository " + repo +
                                                      " was not found on the model hub" +
                                                      (hasToken ? "" : " (or it is private)") + suffix);
    if (errorCode == "RevisionNotFound")
        return hubError(Code::revisionNotFound,
                        "The revision \"" + revision + "\" of " + repo + " was not found" + suffix);
    if (errorCode == "EntryNotFound")
        return hubError(Code::fileNotFound, "The file \"" + file + "\" is not in " + repo +
                                                " at revision \"" + revision + "\"" + suffix);
    // A gated repository is accessDenied whatever its status; the hint depends only on whether a
    // token was configured.
    if (errorCode == "GatedRepo" || status == 401 || status == 403)
        return hubError(
            Code::accessDenied,
            "Access to " + what + " was refused (HTTP " + std::to_string(status) + ")" +
                (hasToken ? ": the token does not allow it" : ": it needs an access token (HF_TOKEN)") +
                suffix);
    if (status == 404)
        return hubError(file.empty() ? Code::repositoryNotFound : Code::fileNotFound,
                        "Not found on the model hub: " + what + " at revision \"" + revision + "\"" + suffix);
    if (status >= 500)
        return hubError(Code::server, "The model hub failed to serve " + what + " (HTTP " +
                                          std::to_string(status) + ")" + suffix);
    return hubError(Code::server,
                    "The model hub answered HTTP " + std::to_string(status) + " for " + what + suffix);
}

// Bookkeeping behind the progress callback of one ensureFiles() call.
class ProgressReporter {
public:
    // Holds the callback by reference, so the reporter must not outlive it. ensureFiles keeps this
    // by creating both within the same call.
    ProgressReporter(const HubProgressCallback& callback, std::size_t filesTotal) : callback_(callback) {
        state_.filesTotal = filesTotal;
    }
    void setTotal(std::uint64_t bytes) { state_.bytesTotal = bytes; }
    // initialLength is what the partial file already held, so bytes from an earlier run are not
    // counted again. Example: a 400 MB partial growing to 450 MB adds 50 MB.
    void startFile(const std::string& file, std::uint64_t initialLength) {
        state_.currentFile = file;
        fileInitial_ = initialLength;
        fileGained_ = 0;
    }
    // Takes the file's whole current length. A length at or below the starting point counts as
    // nothing gained. Reports are throttled to one per 100 ms, while finishFile always reports.
    void fileLength(std::uint64_t length) {
        fileGained_ = length > fileInitial_ ? length - fileInitial_ : 0;
        state_.bytesDone = finishedBytes_ + fileGained_;
        auto now = Clock::now();
        if (now - lastReport_ >= std::chrono::milliseconds(100))
            report(now);
    }
    // Only bytes gained in this call are added, which matches the total of missing bytes that
    // ensureFiles set.
    void finishFile() {
        finishedBytes_ += fileGained_;
        fileGained_ = 0;
        state_.bytesDone = finishedBytes_;
        ++state_.filesDone;
        report(Clock::now());
    }
    void report(Clock::time_point now) {
        lastReport_ = now;
        if (callback_)
            callback_(state_);
    }

private:
    const HubProgressCallback& callback_;
    HubProgress state_;
    std::uint64_t finishedBytes_ = 0, fileInitial_ = 0, fileGained_ = 0;
    // Starts at the clock's epoch, so the first fileLength call always reports.
    Clock::time_point lastReport_{};
};

// Holds an exclusive flock on the blob's lock file (the same lock the other hub tools take) for its lifetime.
class BlobLock {
public:
    // Opens or creates the lock file and retries a non-blocking flock every 200 ms until it is
    // granted. It gives up only on a cancel or on an errno other than EWOULDBLOCK and EINTR. The
    // BlobLock is built before the loop, so its destructor closes the descriptor on each early
    // return.
    static Result<std::unique_ptr<BlobLock>> acquire(const fs::path& path, const std::stop_token& stop) {
        std::error_code ec;
        // ec is not checked: if the folder cannot be made, the open below fails and reports why.
        fs::create_directories(path.parent_path(), ec);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return hubError(Code::fileSystem,
                            "Cannot create the lock file " + path.string() + ": " + std::strerror(errno));
        auto lock = std::unique_ptr<BlobLock>(new BlobLock(fd));
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR)
                return hubError(Code::fileSystem,
                                "Cannot lock " + path.string() + ": " + std::strerror(errno));
            // Someone else downloads this blob right now; wait for them rather than fetch it twice.
            if (!sleepUnlessStopped(std::chrono::milliseconds(200), stop))
                return hubError(Code::cancelled, "The download was cancelled");
        }
        return lock;
    }
    // Lets a process waiting in acquire take the lock once the download step that held it returns.
    ~BlobLock() {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }

private:
    explicit BlobLock(int fd) : fd_(fd) {}
    int fd_;
};

// Checks the blob a snapshot entry links to, as far as its name tells (the size is only known to the hub).
// A plain copy (on a file system without links) carries no name and passes.
Result<void> checkSnapshotFile(const ModelCache& cache, const std::string& commit, const std::string& file) {
    std::error_code ec;
    const auto entry = cache.snapshotFolder(commit) / file;
    // An error from is_symlink also reads as not a link and passes; cachedSnapshot asks
    // hasSnapshotFile before calling this.
    if (!fs::is_symlink(entry, ec))
        return {};
    // The last part of the link target is taken as the blob name; a target that does not pass
    // isValidBlobName is not checked.
    const auto etag = fs::read_symlink(entry, ec).filename().string();
    if (ec || !ModelCache::isValidBlobName(etag))
        return {};
    // With onUse and no size, a 64-digit (LFS) blob is only measured, so just a missing or
    // unreadable blob fails it, while 40-digit blobs are hashed each time.
    return checkBlob(cache.blobPath(etag), etag, std::nullopt, BlobCheck::onUse);
}

} // namespace

// Cache folder order: HF_HUB_CACHE, then HUGGINGFACE_HUB_CACHE, then HF_HOME/hub. HF_HOME itself
// defaults to $XDG_CACHE_HOME/huggingface, or else $HOME/.cache/huggingface. With only HOME set to
// H, cacheDir becomes H/.cache/huggingface/hub.
HubConfig HubConfig::fromEnvironment() {
    HubConfig config;
    config.endpoint = environment("HF_ENDPOINT");
    if (config.endpoint.empty())
        config.endpoint = "https://huggingface.co";

    fs::path hfHome = environment("HF_HOME");
    if (hfHome.empty()) {
        auto xdgCache = environment("XDG_CACHE_HOME");
        auto home = environment("HOME");
        hfHome = !xdgCache.empty() ? fs::path(xdgCache) / "huggingface"
                                   : fs::path(home) / ".cache" / "huggingface";
    }
    config.cacheDir = environment("HF_HUB_CACHE");
    if (config.cacheDir.empty())
        config.cacheDir = environment("HUGGINGFACE_HUB_CACHE"); // the older name, still honoured by the tools
    if (config.cacheDir.empty())
        config.cacheDir = hfHome / "hub";

    config.offline = isTruthy(environment("HF_HUB_OFFLINE"));

    // HF_TOKEN wins. Otherwise the first line of HF_TOKEN_PATH, or of HF_HOME/token, is used, and
    // a missing file leaves the token empty.
    config.token = trimmed(environment("HF_TOKEN"));
    if (config.token.empty()) {
        fs::path tokenFile = environment("HF_TOKEN_PATH");
        if (tokenFile.empty())
            tokenFile = hfHome / "token";
        std::ifstream in(tokenFile);
        std::string line;
        if (in && std::getline(in, line))
            config.token = trimmed(line);
    }
    return config;
}

// Clamps the config so later code can rely on it. Trailing slashes are cut so that endpoint + "/"
// + repo never doubles a slash, the resume count is never negative, and the stall window, minimum
// rate and metadata deadline are at least 1. That keeps the worthwhile-progress product in
// downloadBlob above zero.
HubClient::HubClient(HubConfig config) : config_(std::move(config)) {
    while (!config_.endpoint.empty() && config_.endpoint.back() == '/')
        config_.endpoint.pop_back();
    if (config_.maxResumeAttempts < 0)
        config_.maxResumeAttempts = 0;
    if (config_.stallTimeoutSeconds < 1)
        config_.stallTimeoutSeconds = 1;
    if (config_.minimumDownloadRate < 1)
        config_.minimumDownloadRate = 1;
    if (config_.metadataDeadline < std::chrono::milliseconds(1))
        config_.metadataDeadline = std::chrono::milliseconds(1);
}

HubClient::~HubClient() = default;

// Fails only when ModelCache::open rejects the repository name; no network is used.
Result<fs::path> HubClient::repositoryFolder(const std::string& repo) const {
    auto cache = ModelCache::open(config_.cacheDir, repo);
    if (!cache)
        return cache.error();
    return cache->folder();
}

// Answers without the network. The revision goes through ModelCache::resolveRevision, and every
// requested file must be present and pass checkSnapshotFile. An empty file list only needs the
// snapshot folder to exist, which repositoryInfo relies on.
Result<fs::path> HubClient::cachedSnapshot(const std::string& repo, const std::string& revision,
                                           const std::vector<std::string>& files) const {
    auto cache = ModelCache::open(config_.cacheDir, repo);
    if (!cache)
        return cache.error();
    if (!ModelCache::isValidRevision(revision))
        return hubError(Code::invalidArgument, "\"" + revision + "\" is not a valid revision");
    auto commit = cache->resolveRevision(revision);
    if (!commit || !fs::is_directory(cache->snapshotFolder(*commit)))
        return hubError(Code::notCached, "The revision \"" + revision + "\" of " + repo +
                                             " is not in the model cache " + config_.cacheDir.string());
    for (const auto& file : files) {
        if (!ModelCache::isValidFilePath(file))
            return hubError(Code::invalidArgument, "\"" + file + "\" is not a valid file path");
        if (!cache->hasSnapshotFile(*commit, file))
            return hubError(Code::notCached, "\"" + file + "\" of " + repo + " at revision \"" + revision +
                                                 "\" is not in the model cache " + config_.cacheDir.string());
        // A damaged blob is reported as notCached rather than checksumMismatch, so callers handle
        // it like any file missing from the cache.
        if (auto checked = checkSnapshotFile(*cache, *commit, file); !checked)
            return hubError(Code::notCached, "\"" + file + "\" of " + repo + " at revision \"" + revision +
                                                 "\" is damaged in the model cache (" +
                                                 checked.error().message +
                                                 "); it is fetched again when the model hub can be reached");
    }
    return cache->snapshotFolder(*commit);
}

namespace {

// HEAD on the resolve URL. Redirects within the hub (renamed repositories, its resolve cache) are followed; a
// redirect to another host is where the bytes live and ends the walk. The metadata headers may sit on any
// hop.
Result<FileMetadata> fetchMetadata(const HubHttp& http, const HubConfig& config, const std::string& repo,
                                   const std::string& revision, const std::string& file,
                                   const std::stop_token& stop) {
    std::string url = config.endpoint + "/" + repo + "/resolve/" + HubHttp::escape(revision, false) + "/" +
                      HubHttp::escape(file, true);
    // Headers from every hop are merged, later hops overwriting earlier ones, because the commit
    // and linked ETag may arrive on a redirect rather than on the final answer.
    std::map<std::string, std::string> seen;
    FileMetadata meta;
    HttpResponse last;
    for (int hop = 0;; ++hop) {
        // At most eleven HEAD requests (hops 0 to 10) are made before giving up.
        if (hop > 10)
            return hubError(Code::badResponse, "Too many redirects for \"" + file + "\" of " + repo);
        auto response = http.head(url, stop);
        if (!response)
            return response.error();
        last = std::move(response.value());
        for (const auto& [name, value] : last.headers)
            seen[name] = value;
        if (last.status >= 300 && last.status < 400) {
            auto next = HubHttp::resolveUrl(url, last.header("location"));
            if (next.empty())
                return hubError(Code::badResponse,
                                "The model hub redirected \"" + file + "\" of " + repo + " nowhere");
            // Redirects within the endpoint are followed. The first redirect elsewhere is the
            // storage URL and is not requested here, so its headers never enter seen.
            if (http.isEndpointUrl(next)) {
                url = next;
                continue;
            }
            meta.downloadUrl = next;
            break;
        }
        if (last.status >= 200 && last.status < 300) {
            meta.downloadUrl = url;
            break;
        }
        // Any status outside 2xx and 3xx, 1xx included, ends the walk through statusError.
        return statusError(last, repo, revision, file, !config.token.empty());
    }

    auto find = [&](const char* name) {
        auto it = seen.find(name);
        return it == seen.end() ? std::string() : it->second;
    };
    meta.commit = find("x-repo-commit");
    if (!ModelCache::isCommitHash(meta.commit))
        return hubError(Code::badResponse,
                        "The model hub sent no valid commit (X-Repo-Commit) for \"" + file + "\" of " + repo);
    auto linkedEtag = find("x-linked-etag");
    meta.etag = normalizeEtag(!linkedEtag.empty() ? linkedEtag : find("etag"));
    if (!ModelCache::isValidBlobName(meta.etag))
        return hubError(Code::badResponse,
                        "The model hub sent no usable ETag for \"" + file + "\" of " + repo);
    meta.size = parseSize(find("x-linked-size"));
    // Content-Length is trusted only from a 2xx final answer. After an off-endpoint redirect, last
    // is the 3xx response, whose length is not the file's.
    if (!meta.size && last.status >= 200 && last.status < 300)
        meta.size = parseSize(last.header("content-length"));
    return meta;
}

// Brings blobs/ETAG into the cache: resumes blobs/ETAG.incomplete, verifies it, renames it into place.
// The storage URL the hub redirects to is signed and expires; a long download that breaks off late may have
// to ask the hub for a fresh one before it can resume.
Result<void> downloadBlob(const HubHttp& http, const HubConfig& config, const ModelCache& cache,
                          const std::string& repo, const std::string& file, const FileMetadata& meta,
                          ProgressReporter& progress, const std::stop_token& stop) {
    std::string url = meta.downloadUrl;
    bool urlRefreshed = false;
    auto blob = cache.blobPath(meta.etag);
    std::error_code ec;
    // This first check runs without the lock, so a blob already in place costs no lock file; onUse
    // keeps it to a size check for LFS blobs.
    if (fs::is_regular_file(blob, ec) && checkBlob(blob, meta.etag, meta.size, BlobCheck::onUse))
        return {};
    fs::create_directories(blob.parent_path(), ec);
    if (ec)
        return hubError(Code::fileSystem, "Cannot create the model cache folder " +
                                              blob.parent_path().string() + ": " + ec.message());
    auto lock = BlobLock::acquire(cache.lockPath(meta.etag), stop);
    if (!lock)
        return lock.error();
    // Checked again under the lock, because another process may have completed the blob while this
    // one waited.
    if (fs::is_regular_file(blob, ec)) {
        if (checkBlob(blob, meta.etag, meta.size, BlobCheck::onUse))
            return {}; // another process finished it while we waited
        // A blob cut short or altered (by an older version that trusted a short answer, or by hand) would
        // fail every load for good: it is fetched again instead.
        fs::remove(blob, ec);
        if (ec)
            return hubError(Code::fileSystem,
                            "Cannot replace the damaged " + blob.string() + ": " + ec.message());
    }

    auto partial = cache.incompletePath(meta.etag);
    // Opened without O_TRUNC, so bytes from an earlier interrupted run are kept and the download
    // resumes at their end.
    FileDescriptor out(::open(partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (out.fd < 0)
        return hubError(Code::fileSystem, "Cannot write " + partial.string() + ": " + std::strerror(errno));
    auto currentLength = [&]() -> std::uint64_t {
        struct stat st {};
        return ::fstat(out.fd, &st) == 0 ? std::uint64_t(st.st_size) : 0;
    };
    std::uint64_t length = currentLength();
    // A partial longer than the announced size cannot be a prefix of the blob and is emptied. With
    // size 1000, 1200 bytes on disk restart at 0, while 600 bytes resume at 600.
    if (meta.size && length > *meta.size) {
        if (::ftruncate(out.fd, 0) != 0)
            return hubError(Code::fileSystem,
                            "Cannot reset " + partial.string() + ": " + std::strerror(errno));
        length = 0;
    }
    progress.startFile(file, length);

    // Only the missing bytes must fit. A failing statvfs skips the check rather than stopping the
    // download.
    if (meta.size && *meta.size > length) {
        struct statvfs fsInfo {};
        if (::statvfs(blob.parent_path().c_str(), &fsInfo) == 0) {
            auto available = std::uint64_t(fsInfo.f_bavail) * std::uint64_t(fsInfo.f_frsize);
            auto needed = *meta.size - length;
            if (available < needed)
                return hubError(Code::diskFull, "Not enough disk space for \"" + file + "\" of " + repo +
                                                    ": it needs " + describeBytes(needed) + ", " +
                                                    describeBytes(available) + " are free in " +
                                                    config.cacheDir.string());
        }
    }

    auto onBytes = [&](std::uint64_t fileLength) { progress.fileLength(fileLength); };
    int failures = 0;
    while (true) {
        // Without an announced size, at least one request is always made.
        if (meta.size && length == *meta.size)
            break; // complete from an earlier run: no request at all
        auto before = length;
        // The current length is the offset to resume from. The real length is read back from the
        // descriptor afterwards instead of being taken from the response.
        auto response = http.getToFile(url, out.fd, length, onBytes, stop);
        length = currentLength();
        if (response) {
            auto status = response->status;
            if (status == 200 || status == 206) {
                // With no announced size, any 200 or 206 answer ends the loop, and the full check
                // after it decides.
                if (!meta.size || length >= *meta.size)
                    break;
                // The answer ended early without a transport error; treat it like a broken connection.
            } else if (status == 416) {
                // The range starts at or past the end: what we hold is either complete or wrong.
                if (meta.size && length == *meta.size)
                    break;
                // A 416 over a wrong length empties the partial and falls through to the attempt
                // count below. Since the length dropped, that attempt counts as one that brought
                // nothing.
                if (::ftruncate(out.fd, 0) != 0)
                    return hubError(Code::fileSystem,
                                    "Cannot reset " + partial.string() + ": " + std::strerror(errno));
                length = 0;
            } else if (!urlRefreshed && !http.isEndpointUrl(url) && status >= 400 && status < 500) {
                urlRefreshed = true;
                auto fresh = fetchMetadata(http, config, repo, meta.commit, file, stop);
                if (!fresh)
                    return fresh.error();
                // The ETag names the blob, so a different one at the same commit would mean the
                // bytes already held belong to another blob.
                if (fresh->etag != meta.etag)
                    return hubError(Code::badResponse, "The model hub changed \"" + file + "\" of " + repo +
                                                           " within one commit");
                url = fresh->downloadUrl;
                continue;
            } else {
                return statusError(*response, repo, meta.commit, file, !config.token.empty());
            }
        } else if (response.error().code != int(Code::network)) {
            return response.error(); // cancelled, disk full, file system: the partial file stays for later
        }
        // Only consecutive attempts that bring next to nothing count against the limit: less than the rate
        // rule asks of one of its windows, so that a server dripping a few bytes before each break cannot
        // keep the download going for ever.
        const auto worthwhile =
            std::uint64_t(config.minimumDownloadRate) * std::uint64_t(config.stallTimeoutSeconds);
        // Example: with a rate of 1000 bytes/s and a 30 s window, an attempt must add 30000 bytes
        // to reset the count to 1; each attempt adding less raises it by one.
        failures = length >= before + worthwhile ? 1 : failures + 1;
        // failures is at least 1 here, so with maxResumeAttempts 0 any attempt that does not
        // complete the file ends the download.
        if (failures > config.maxResumeAttempts) {
            if (!response)
                return hubError(Code::network, "The download of \"" + file + "\" of " + repo + " broke off " +
                                                   std::to_string(failures) +
                                                   " times: " + response.error().message);
            return hubError(Code::network,
                            "The download of \"" + file + "\" of " + repo + " keeps ending early");
        }
        // The wait doubles from 400 ms: failures 1 to 4 give 400, 800, 1600 and 3200 ms, and 5 or
        // more would give 6400 but are capped at 5000.
        auto backoff = std::chrono::milliseconds(std::min(200 << std::min(failures, 5), 5000));
        if (!sleepUnlessStopped(backoff, stop))
            return hubError(Code::cancelled, "The download was cancelled");
    }

    // The bytes are flushed before they are verified and renamed into the cache. ENOSPC and EDQUOT
    // surface here as diskFull.
    if (::fsync(out.fd) != 0)
        return hubError(errno == ENOSPC || errno == EDQUOT ? Code::diskFull : Code::fileSystem,
                        "Cannot store \"" + file + "\" of " + repo + ": " + std::strerror(errno));
    // A length mismatch empties the partial, so the next run starts over instead of resuming from
    // wrong bytes.
    if (meta.size && length != *meta.size) {
        ::ftruncate(out.fd, 0);
        return hubError(Code::checksumMismatch, "The download of \"" + file + "\" of " + repo + " has " +
                                                    std::to_string(length) + " bytes instead of " +
                                                    std::to_string(*meta.size));
    }
    // Nothing enters the cache unverified: a short answer without a length, or bytes that do not hash to
    // the ETag, would otherwise be taken for the file by every later load.
    if (auto checked = checkBlob(partial, meta.etag, meta.size, BlobCheck::full); !checked) {
        // A read error returns with the partial kept; only a size or hash mismatch discards it.
        if (checked.error().code != int(Code::checksumMismatch))
            return checked.error();
        // Corrupt bytes are worthless for resuming: drop them so that the next attempt starts clean.
        fs::remove(partial, ec);
        return hubError(Code::checksumMismatch, "The download of \"" + file + "\" of " + repo +
                                                    " is corrupt: " + checked.error().message);
    }
    // The blob name appears only after full verification, so a later onUse check may skip hashing
    // an LFS blob.
    fs::rename(partial, blob, ec);
    if (ec)
        return hubError(Code::fileSystem, "Cannot place " + blob.string() + ": " + ec.message());
    return {};
}

} // namespace

Result<fs::path> HubClient::ensureFiles(const std::string& repo, const std::string& revision,
                                        const std::vector<std::string>& requested,
                                        const HubProgressCallback& progressCallback, std::stop_token stop) {
    auto opened = ModelCache::open(config_.cacheDir, repo);
    if (!opened)
        return opened.error();
    const ModelCache& cache = *opened;
    if (!ModelCache::isValidRevision(revision))
        return hubError(Code::invalidArgument, "\"" + revision + "\" is not a valid revision");
    // An empty list is rejected rather than answered with a snapshot folder that nothing was
    // checked for.
    if (requested.empty())
        return hubError(Code::invalidArgument, "No files of " + repo + " were asked for");
    std::vector<std::string> files;
    for (const auto& file : requested) {
        if (!ModelCache::isValidFilePath(file))
            return hubError(Code::invalidArgument, "\"" + file + "\" is not a valid file path in " + repo);
        // Duplicates are dropped in first-seen order. files and metas are then built in step and
        // paired by index in the loops below.
        if (std::find(files.begin(), files.end(), file) == files.end())
            files.push_back(file);
    }

    // Offline mode never builds a HubHttp: the answer comes from the cache, or is an error such as
    // notCached.
    if (config_.offline)
        return cachedSnapshot(repo, revision, files);
    // A commit never changes, so a complete snapshot of one needs no question to the hub.
    if (ModelCache::isCommitHash(revision)) {
        // A failed cache check is no error here; the files are fetched instead.
        if (auto cached = cachedSnapshot(repo, revision, files))
            return cached;
    }
    if (stop.stop_requested())
        return hubError(Code::cancelled, "The download was cancelled");

    HubHttp http(config_);
    std::vector<FileMetadata> metas;
    std::string commit;
    for (const auto& file : files) {
        // Every file after the first is asked for at the commit the first one resolved to, so that a push
        // during the download cannot mix two versions of the model.
        auto meta = fetchMetadata(http, config_, repo, commit.empty() ? revision : commit, file, stop);
        if (!meta) {
            bool hubUnavailable =
                meta.error().code == int(Code::network) || meta.error().code == int(Code::server);
            // Only a failure before any commit is pinned falls back to the cache. Once the first
            // file has answered, later failures are returned unchanged.
            if (hubUnavailable && commit.empty()) {
                // Unreachable or failing hub: a complete snapshot from an earlier download is just as good.
                if (auto cached = cachedSnapshot(repo, revision, files))
                    return cached;
                // Keeps the network or server code of the hub failure and adds that the cache
                // could not stand in.
                return hubError(Code(meta.error().code), meta.error().message + "; " + repo +
                                                             " at revision \"" + revision +
                                                             "\" is not (completely) in the model cache");
            }
            return meta.error();
        }
        if (commit.empty())
            commit = meta->commit;
        else if (meta->commit != commit)
            return hubError(Code::badResponse, "The model hub answered with two commits for " + repo);
        metas.push_back(std::move(meta.value()));
    }

    ProgressReporter progress(progressCallback, files.size());
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& meta : metas) {
        // The total counts only bytes still to fetch: for each blob not yet in place, its size
        // minus a usable partial. Sizes 1000 and 500, with a 300-byte partial for the first and
        // the second already a blob, give 700. Files without a size add nothing.
        if (meta.size && !fs::is_regular_file(cache.blobPath(meta.etag), ec)) {
            auto partial = fs::file_size(cache.incompletePath(meta.etag), ec);
            total += *meta.size - (ec || partial > *meta.size ? 0 : partial);
        }
    }
    progress.setTotal(total);
    progress.report(Clock::now());

    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& file = files[i];
        const auto& meta = metas[i];
        // Read before downloadBlob, so the snapshot link is rewritten only when it is missing,
        // names another blob or fails hasSnapshotFile.
        bool linked = fs::is_symlink(cache.snapshotFolder(commit) / file, ec) &&
                      fs::read_symlink(cache.snapshotFolder(commit) / file, ec).filename() == meta.etag;
        // Covers downloadBlob's early return for a blob already in place, which then adds no
        // bytes; downloadBlob itself calls startFile again with the partial's length.
        progress.startFile(file, 0);
        // A blob already in the cache is checked before it is used, and fetched again when it fails.
        auto held = downloadBlob(http, config_, cache, repo, file, meta, progress, stop);
        if (!held)
            return held.error();
        if (!linked || !cache.hasSnapshotFile(commit, file)) {
            auto placed = cache.linkSnapshotFile(commit, file, meta.etag);
            if (!placed)
                return placed.error();
        }
        progress.finishFile();
    }
    // Written only after every file is in place, mapping the asked revision to the commit that was
    // fetched.
    if (auto ref = cache.writeRef(revision, commit); !ref)
        return ref.error();
    return cache.snapshotFolder(commit);
}

Result<HubRepositoryInfo> HubClient::repositoryInfo(const std::string& repo, const std::string& revision,
                                                    std::stop_token stop) {
    auto opened = ModelCache::open(config_.cacheDir, repo);
    if (!opened)
        return opened.error();
    if (!ModelCache::isValidRevision(revision))
        return hubError(Code::invalidArgument, "\"" + revision + "\" is not a valid revision");
    // Calls cachedSnapshot with no files, so only the snapshot folder must exist. Its folder name
    // is taken as the commit and its contents as the file list.
    auto fromCache = [&]() -> Result<HubRepositoryInfo> {
        auto snapshot = cachedSnapshot(repo, revision, {});
        if (!snapshot)
            return snapshot.error();
        HubRepositoryInfo info;
        info.commit = snapshot->filename().string();
        info.files = opened->snapshotFiles(info.commit);
        return info;
    };
    if (config_.offline)
        return fromCache();

    HubHttp http(config_);
    auto url = config_.endpoint + "/api/models/" + repo + "/revision/" + HubHttp::escape(revision, false);
    auto response = http.getText(url, 64u << 20, stop);
    if (!response) {
        // Falls back to the cache only on network errors and 5xx answers, so a 4xx such as not
        // found or access denied is never hidden by cached data.
        if (response.error().code == int(Code::network)) {
            if (auto cached = fromCache())
                return cached;
        }
        return response.error();
    }
    if (response->status != 200) {
        if (response->status >= 500) {
            if (auto cached = fromCache())
                return cached;
        }
        return statusError(*response, repo, revision, {}, !config_.token.empty());
    }

    // Parses without exceptions: a malformed body yields a discarded value, which the next check
    // rejects.
    auto doc = nlohmann::json::parse(response->body, nullptr, false);
    auto bad = [&](const std::string& why) {
        return hubError(Code::badResponse, "The model hub's description of " + repo + " is unusable: " + why);
    };
    if (doc.is_discarded() || !doc.is_object())
        return bad("not a JSON object");
    HubRepositoryInfo info;
    if (!doc.contains("sha") || !doc["sha"].is_string() ||
        !ModelCache::isCommitHash(doc["sha"].get<std::string>()))
        return bad("no commit (\"sha\")");
    info.commit = doc["sha"].get<std::string>();
    if (!doc.contains("siblings") || !doc["siblings"].is_array())
        return bad("no file list (\"siblings\")");
    // One bad entry fails the whole answer rather than being skipped. Names pass isValidFilePath,
    // so the list can go straight to ensureFiles.
    for (const auto& sibling : doc["siblings"]) {
        if (!sibling.is_object() || !sibling.contains("rfilename") || !sibling["rfilename"].is_string())
            return bad("a file without a name");
        auto name = sibling["rfilename"].get<std::string>();
        if (!ModelCache::isValidFilePath(name))
            return bad("the file name \"" + name + "\" is not a safe relative path");
        info.files.push_back(std::move(name));
    }
    return info;
}

Result<fs::path> HubClient::ensureMatchingFiles(const std::string& repo, const std::string& revision,
                                                const std::vector<std::string>& patterns,
                                                const HubProgressCallback& progress, std::stop_token stop) {
    // Two steps: the listing decides which files match, then ensureFiles fetches them at the same
    // revision. In offline mode both come from the cache.
    auto info = repositoryInfo(repo, revision, stop);
    if (!info)
        return info.error();
    auto files = matchingFiles(*info, patterns);
    // No match is fileNotFound, with the patterns listed comma-separated in the message.
    if (files.empty()) {
        std::string list;
        for (const auto& p : patterns)
            list += (list.empty() ? "" : ", ") + p;
        return hubError(Code::fileNotFound,
                        "No file of " + repo + " at revision \"" + revision + "\" matches " + list);
    }
    return ensureFiles(repo, revision, files, progress, stop);
}

namespace {

// Shell-style matching: '*' within one path part, "**" across parts, '?' one character, others literally.
bool globMatch(std::string_view pattern, std::string_view text) {
    if (pattern.empty())
        return text.empty();
    if (pattern.substr(0, 2) == "**") {
        auto rest = pattern.substr(2);
        if (!rest.empty() && rest.front() == '/' && globMatch(rest.substr(1), text))
            return true; // "**/" also matches no folder at all
        for (std::size_t i = 0; i <= text.size(); ++i)
            if (globMatch(rest, text.substr(i)))
                return true;
        return false;
    }
    // A single '*' stretches at most to the next '/': the split just before it is the last one
    // tried. "*.bin" matches "model.bin" but not "sub/model.bin".
    if (pattern.front() == '*') {
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (globMatch(pattern.substr(1), text.substr(i)))
                return true;
            if (i < text.size() && text[i] == '/')
                break;
        }
        return false;
    }
    if (text.empty())
        return false;
    // '?' takes any one character except '/'. Every other pattern character, '[' included, must
    // match exactly.
    if (pattern.front() == '?' ? text.front() != '/' : pattern.front() == text.front())
        return globMatch(pattern.substr(1), text.substr(1));
    return false;
}

} // namespace

// Keeps the listing's order and includes a file once even when several patterns match it; an empty
// pattern list gives no files.
std::vector<std::string> HubClient::matchingFiles(const HubRepositoryInfo& info,
                                                  const std::vector<std::string>& patterns) {
    std::vector<std::string> out;
    for (const auto& file : info.files)
        if (std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return globMatch(p, file); }))
            out.push_back(file);
    return out;
}

} // namespace vantaro::engines::core
