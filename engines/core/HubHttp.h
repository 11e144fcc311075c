#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>

#include "engines/core/HubClient.h"
#include "engines/core/Result.h"

namespace vantaro::engines::core {

// One HTTP answer as the hub client needs it. Header names are lower case; a repeated header keeps its last
// value.
struct HttpResponse {
    long status = 0;
    std::map<std::string, std::string> headers;
    std::string body;         // only for text requests and error answers (capped)
    std::string effectiveUrl; // after redirects

    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

// The libcurl transfers of the hub client. Internal; a transport failure (no answer at all) is an Error in
// the HubClient domain (network, cancelled, diskFull, fileSystem); any HTTP answer, 404 included, is a
// response. Only http and https are spoken, also after redirects. The bearer token goes only to the
// configured endpoint's origin, never to the storage hosts it redirects to.
class HubHttp {
public:
    explicit HubHttp(const HubConfig& config);

    // HEAD without following redirects (the hub's metadata sits on the redirect itself). Like getText, it
    // fails with a network error when the whole answer takes longer than the configured metadataDeadline.
    Result<HttpResponse> head(const std::string& url, std::stop_token stop) const;

    // GET into memory, following redirects; a body longer than `maxBytes` is a badResponse error.
    Result<HttpResponse> getText(const std::string& url, std::size_t maxBytes, std::stop_token stop) const;

    // GET appended to the open file `fd` that already holds `offset` bytes (a Range request when offset > 0),
    // following redirects. When the server ignores the range the file is truncated and written from the
    // start. `onBytes` sees the file's total length after every write. The body of an error answer is not
    // written. A transfer slower than the configured minimumDownloadRate (averaged over stallTimeoutSeconds)
    // is a network error. Returns the response (status 200/206 on success; anything else untouched in the
    // file).
    Result<HttpResponse> getToFile(const std::string& url, int fd, std::uint64_t offset,
                                   const std::function<void(std::uint64_t fileLength)>& onBytes,
                                   std::stop_token stop) const;

    // Whether `url` lies on the endpoint's origin (scheme, host and port).
    bool isEndpointUrl(const std::string& url) const;

    // `location` (absolute, or relative to `base`) as an absolute URL; empty if either is malformed.
    static std::string resolveUrl(const std::string& base, const std::string& location);

    // Percent-encodes everything but unreserved characters (and '/' when `keepSlash`).
    static std::string escape(const std::string& text, bool keepSlash);

private:
    const HubConfig& config_;
    std::string endpointOrigin_;
};

} // namespace vantaro::engines::core
