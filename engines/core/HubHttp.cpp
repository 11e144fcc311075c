/*
 * Wraps libcurl for HubClient's three kinds of request: a HEAD that does not follow redirects, a
 * GET whose text is kept in memory up to a cap, and a GET that streams a file into a descriptor
 * from an offset. Each call builds a fresh easy handle and a Transfer that the header, body and
 * progress callbacks share. commonSetup applies protocols, timing and headers, and perform turns
 * curl's outcome into a Result with HubClient error codes. The bearer token is added only when the
 * requested URL has the endpoint's origin, which the constructor computes once.
 */
#include "engines/core/HubHttp.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <unistd.h>

namespace vantaro::engines::core {

namespace {

using Code = HubClient::ErrorCode;

// Puts every failure here in the HubClient domain, so callers can match it against
// HubClient::ErrorCode.
Error httpError(Code code, std::string message) {
    return makeError(HubClient::errorDomain, code, std::move(message));
}

// call_once runs curl_global_init once per process, even when several threads construct HubHttp at
// the same time.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lowers ASCII letters only. Header names, schemes and hosts are compared through it, so that case
// does not matter.
std::string lower(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// Strips spaces, tabs and CR/LF at both ends, so a header value of " x\r\n" becomes "x". A string
// of only whitespace gives an empty one.
std::string trim(const std::string& text) {
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// scheme://host:port of an absolute URL, lower case, with the default port filled in; empty if not parseable.
std::string originOf(const std::string& url) {
    // Any parse failure yields an empty origin, and isEndpointUrl treats an empty origin as
    // matching nothing.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return {};
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    std::string origin;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        origin = lower(scheme) + "://" + lower(host) + ":" + port;
    // curl_free ignores null, so all three are freed even when an earlier get failed.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    return origin;
}

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
    CURL* curl = nullptr;
    HttpResponse response;
    std::stop_token stop;
    // Limit for onBodyToMemory. It is zero, and unused, for HEAD and file downloads.
    std::size_t maxBody = 0; // for bodies kept in memory
    // Tells perform that a CURLE_WRITE_ERROR came from the size cap, not from the disk.
    bool bodyTooLarge = false;

    // File downloads.
    int fd = -1;
    // Bytes in the file so far. It starts at the resume offset and resets to 0 when the server
    // ignores the Range.
    std::uint64_t fileLength = 0;
    // Ensures the check for a whole-file answer runs once, on the first body chunk.
    bool fileStarted = false;
    int writeErrno = 0;
    // Points at getToFile's argument and is valid only while that call runs.
    const std::function<void(std::uint64_t)>* onBytes = nullptr;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string line(data, size * count);
    // Headers of an earlier response in the chain must not mix with the final one's, or its ETag
    // or Location could survive the redirect.
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response starts (after a redirect or a 100 Continue): forget the previous one's headers.
        t->response.headers.clear();
        return size * count;
    }
    // Lines without a colon, such as the blank line ending the headers, are skipped. For a
    // repeated header name, the last value wins.
    auto colon = line.find(':');
    if (colon != std::string::npos)
        t->response.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    return size * count;
}

std::size_t onBodyToMemory(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // Example: maxBody 1000, 900 bytes held and a 200-byte chunk arriving. Returning 0 makes curl
    // abort with CURLE_WRITE_ERROR, which perform reports as badResponse.
    if (t->response.body.size() + n > t->maxBody) {
        t->bodyTooLarge = true;
        return 0;
    }
    t->response.body.append(data, n);
    return n;
}

std::size_t onBodyToFile(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // The status is looked up per chunk. Any status other than 200 or 206 keeps the file
    // untouched.
    if (status != 200 && status != 206) {
        // An error page is no part of the file; keep a little of it for the message.
        if (t->response.body.size() < 4096)
            t->response.body.append(data, std::min<std::size_t>(n, 4096 - t->response.body.size()));
        // Accepting the bytes lets the transfer finish, so perform returns the response with its
        // status for the caller to judge.
        return n;
    }
    if (!t->fileStarted) {
        t->fileStarted = true;
        // Example: a resume from offset 1000 gets 200 instead of 206. The file is emptied and
        // rewritten from byte 0, and fileLength counts from 0.
        if (status == 200 && t->fileLength > 0) {
            // The server sent the whole file instead of the range asked for: start over.
            if (::ftruncate(t->fd, 0) != 0 || ::lseek(t->fd, 0, SEEK_SET) != 0) {
                // The errno is kept for perform, and returning 0 aborts the transfer.
                t->writeErrno = errno;
                return 0;
            }
            t->fileLength = 0;
        }
    }
    std::size_t written = 0;
    // write may store fewer bytes than asked or be interrupted. The loop retries until the whole
    // chunk is on disk.
    while (written < n) {
        auto r = ::write(t->fd, data + written, n - written);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            t->writeErrno = errno;
            return 0;
        }
        written += std::size_t(r);
    }
    t->fileLength += n;
    // The callback receives the file's total length so far, not the size of this chunk.
    if (t->onBytes && *t->onBytes)
        (*t->onBytes)(t->fileLength);
    return n;
}

// libcurl calls this repeatedly during the transfer, including while no data flows. A nonzero
// return aborts with CURLE_ABORTED_BY_CALLBACK.
int onTransferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->stop.stop_requested() ? 1 : 0;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

} // namespace

// If the endpoint cannot be parsed, the origin stays empty and the token is never attached.
HubHttp::HubHttp(const HubConfig& config) : config_(config), endpointOrigin_(originOf(config.endpoint)) {
    initialiseCurlOnce();
}

bool HubHttp::isEndpointUrl(const std::string& url) const {
    return !endpointOrigin_.empty() && originOf(url) == endpointOrigin_;
}

std::string HubHttp::resolveUrl(const std::string& base, const std::string& location) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
        return {};
    char* full = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &full, 0) != CURLUE_OK)
        return {};
    std::string out = full;
    curl_free(full);
    return out;
}

// Percent-encodes each byte outside letters, digits and "-_.~" with upper-case hex. With
// keepSlash, "a b/c.json" becomes "a%20b/c.json"; without it, "a%20b%2Fc.json".
std::string HubHttp::escape(const std::string& text, bool keepSlash) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/');
        if (unreserved) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

namespace {

// Runs one prepared transfer and turns a transport failure into an Error; curl's own detail in `errorBuffer`
// (the transfer's CURLOPT_ERRORBUFFER), when it has one, names the failure better than the generic text.
Result<HttpResponse> perform(Transfer& t, const std::string& url, const char* errorBuffer) {
    CURLcode rc = curl_easy_perform(t.curl);
    // Cancellation is tested first, because the transfer-info abort and a real stop both end with
    // this code.
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.stop.stop_requested())
        return httpError(Code::cancelled, "The download was cancelled");
    // A failed disk write must not be reported as a network error. ENOSPC and EDQUOT become
    // diskFull, so the caller can tell a full disk from a bad connection.
    if (rc == CURLE_WRITE_ERROR && t.writeErrno != 0) {
        if (t.writeErrno == ENOSPC || t.writeErrno == EDQUOT)
            return httpError(Code::diskFull, "The disk is full: cannot store the download from " + url);
        return httpError(Code::fileSystem,
                         "Cannot store the download from " + url + ": " + std::strerror(t.writeErrno));
    }
    if (rc == CURLE_WRITE_ERROR && t.bodyTooLarge)
        return httpError(Code::badResponse, "The answer of " + url + " is unexpectedly large");
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = status;
    char* effective = nullptr;
    if (curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        t.response.effectiveUrl = effective;
    // Every other curl failure counts as network, including timeouts and the low-speed abort.
    if (rc != CURLE_OK)
        return httpError(Code::network, "Cannot reach " + url + ": " +
                                            (errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc)));
    // A completed transfer succeeds whatever its HTTP status, and the caller interprets
    // response.status.
    return std::move(t.response);
}

} // namespace

// How a request is timed: small answers by a deadline on the whole request, file downloads by a minimum rate.
enum class Timing { deadline, minimumRate };

// Options every request shares: protocols, timing, identity encoding and the bearer token on the endpoint.
static std::unique_ptr<curl_slist, HeaderListDeleter> commonSetup(Transfer& t, const HubConfig& config,
                                                                  const std::string& url, bool authorize,
                                                                  std::uint64_t rangeFrom, Timing timing,
                                                                  char* errorBuffer) {
    CURL* c = t.curl;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Stops curl from using signals for its timeouts, which several threads running transfers
    // require.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    if (timing == Timing::deadline) {
        // A limit on silence alone lets a server that sends a byte now and then hold the caller for ever.
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(config.metadataDeadline.count()));
    } else {
        // curl aborts when the average rate stays below minimumDownloadRate for
        // stallTimeoutSeconds. perform reports that abort as network.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, config.minimumDownloadRate);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(config.stallTimeoutSeconds));
    }
    curl_easy_setopt(c, CURLOPT_USERAGENT, "vantaro-hub/1.0");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_slist* headers = nullptr;
    // Asks the server not to compress, so the bytes written are the file's own bytes, whose size
    // and hash are what gets checked.
    headers = curl_slist_append(headers, "Accept-Encoding: identity");
    if (authorize && !config.token.empty())
        headers = curl_slist_append(headers, ("Authorization: Bearer " + config.token).c_str());
    // A Range header is sent only when resuming, so offset 0 makes a plain GET.
    if (rangeFrom > 0)
        headers = curl_slist_append(headers, ("Range: bytes=" + std::to_string(rangeFrom) + "-").c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // The list must outlive curl_easy_perform. Callers hold the returned pointer in a local until
    // perform returns.
    return std::unique_ptr<curl_slist, HeaderListDeleter>(headers);
}

Result<HttpResponse> HubHttp::head(const std::string& url, std::stop_token stop) const {
    if (stop.stop_requested())
        return httpError(Code::cancelled, "The download was cancelled");
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    Transfer t;
    t.curl = curl.get();
    t.stop = stop;
    // CURLOPT_ERRORBUFFER keeps a pointer to this array, so it lives in the same frame as the
    // perform call.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    auto headers = commonSetup(t, config_, url, isEndpointUrl(url), 0, Timing::deadline, errorBuffer);
    curl_easy_setopt(t.curl, CURLOPT_NOBODY, 1L);
    // Without following redirects, the caller receives the first response itself, with its status
    // and headers such as Location.
    curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 0L);
    return perform(t, url, errorBuffer);
}

Result<HttpResponse> HubHttp::getText(const std::string& url, std::size_t maxBytes,
                                      std::stop_token stop) const {
    if (stop.stop_requested())
        return httpError(Code::cancelled, "The download was cancelled");
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    Transfer t;
    t.curl = curl.get();
    t.stop = stop;
    t.maxBody = maxBytes;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    auto headers = commonSetup(t, config_, url, isEndpointUrl(url), 0, Timing::deadline, errorBuffer);
    curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(t.curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, onBodyToMemory);
    curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
    return perform(t, url, errorBuffer);
}

Result<HttpResponse> HubHttp::getToFile(const std::string& url, int fd, std::uint64_t offset,
                                        const std::function<void(std::uint64_t)>& onBytes,
                                        std::stop_token stop) const {
    if (stop.stop_requested())
        return httpError(Code::cancelled, "The download was cancelled");
    // Writes continue the partial file from `offset`, and fileLength starts there too, so onBytes
    // reports totals.
    if (::lseek(fd, off_t(offset), SEEK_SET) < 0)
        return httpError(Code::fileSystem,
                         std::string("Cannot continue a partial download: ") + std::strerror(errno));
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    Transfer t;
    t.curl = curl.get();
    t.stop = stop;
    t.fd = fd;
    t.fileLength = offset;
    t.onBytes = &onBytes;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // The offset doubles as the Range start, so the server sends only the missing tail.
    auto headers = commonSetup(t, config_, url, isEndpointUrl(url), offset, Timing::minimumRate, errorBuffer);
    curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(t.curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, onBodyToFile);
    curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
    return perform(t, url, errorBuffer);
}

} // namespace vantaro::engines::core
