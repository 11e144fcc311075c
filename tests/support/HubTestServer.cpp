/*
 * Implements the loopback hub declared in HubTestServer.h on raw POSIX sockets. start() binds a
 * kernel-chosen port and runs acceptLoop on its own thread, which starts one serve() thread per
 * connection. serve() reads a single request head, records it in requests_ and lets respond()
 * route it by path prefix to the storage, model-info API or hub handlers. Repositories, storage
 * blobs, fault counters, recorded requests, connection threads and open sockets are all shared
 * across threads under mutex_. Handlers copy what they need under the lock and write to the socket
 * outside it. stop() has to end the accept thread before it takes and joins the connection
 * threads.
 */
#include "HubTestServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vantaro::tests {

namespace {

// Header names are lowered so lookups such as "range", "authorization" and "host" match whatever
// case the client sends.
std::string lower(std::string text) {
    for (auto& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Returns an empty string for all-whitespace input. It also strips the '\r' that getline leaves on
// each header line, so "  Bearer x \r" becomes "Bearer x".
std::string trim(const std::string& text) {
    auto b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    return text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
}

// Decodes %XX escapes, so "main%2Fx" becomes "main/x". A '%' with fewer than two characters after
// it is copied as is, and '+' is left unchanged.
std::string percentDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Lower-case hex, two characters per digest byte: 64 characters for SHA-256 and 40 for SHA-1.
std::string digestHex(const EVP_MD* md, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Loops because send may write only part of the data and retries on EINTR. MSG_NOSIGNAL makes a
// vanished peer return an error instead of raising SIGPIPE. Returns false on any error or a
// zero-byte send.
bool sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += std::size_t(n);
    }
    return true;
}

// Codes without a case here still get a reason phrase, the word "Status".
const char* reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 302:
        return "Found";
    case 307:
        return "Temporary Redirect";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// Every head ends with Connection: close, matching serve(), which handles one request per
// connection. An answer without Content-Length is therefore delimited by the close.
std::string head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
    std::ostringstream out;
    out << "HTTP/1.1 " << status << " " << reason(status) << "\r\n";
    for (const auto& [name, value] : headers)
        out << name << ": " << value << "\r\n";
    out << "Connection: close\r\n\r\n";
    return out.str();
}

// Starts at index 1 to skip the leading slash. A trailing slash yields an empty last part: "/a/b/"
// gives ["a", "b", ""] and "/" gives [""].
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 1;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// Rejoins parts[from..] with '/', so a nested file path such as "dir/w.bin" survives split().
std::string join(const std::vector<std::string>& parts, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i)
        out += (i > from ? "/" : "") + parts[i];
    return out;
}

} // namespace

HubTestServer::HubTestServer() = default;
// Stopping in the destructor keeps every server thread from outliving the object. Calling stop()
// twice is harmless.
HubTestServer::~HubTestServer() {
    stop();
}

std::string HubTestServer::sha256Hex(const std::string& data) {
    return digestHex(EVP_sha256(), data);
}
std::string HubTestServer::sha1Hex(const std::string& data) {
    return digestHex(EVP_sha1(), data);
}

// The zeroed address has port 0, so the kernel picks a free port, which getsockname reads back
// into port_.
bool HubTestServer::start() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        return false;
    int yes = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0)
        return false;
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

// The exchange makes only the first call do the work. Shutting down the listening socket makes the
// blocked accept4 fail, which ends acceptLoop. That thread is joined before close(), so no accept
// runs on a closed descriptor and connections_ can no longer grow. Connection threads are taken
// out under the lock but joined outside it, because each serve() locks mutex_ on its way out.
void HubTestServer::stop() {
    if (stopping_.exchange(true))
        return;
    if (listenFd_ >= 0)
        ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptThread_.joinable())
        acceptThread_.join();
    if (listenFd_ >= 0)
        ::close(listenFd_);
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        for (int fd : openSockets_)
            ::shutdown(fd, SHUT_RDWR);
        connections.swap(connections_);
    }
    for (auto& t : connections)
        t.join();
}

// Every LFS file of every commit is indexed by the SHA-256 of its content, which is the name
// storage serves it under (/cdn/SHA). Identical contents share one entry. Blobs of a replaced
// repository with the same id stay in the index.
void HubTestServer::addRepository(const std::string& id, Repository repository) {
    std::lock_guard lock(mutex_);
    for (const auto& [commit, files] : repository.commits)
        for (const auto& [path, file] : files)
            if (file.lfs)
                blobsBySha_[sha256Hex(file.content)] = file.content;
    repositories_[id] = std::move(repository);
}

// Replaces all faults at once. The counting faults are then used up one answer at a time by the
// handlers.
void HubTestServer::setFaults(const Faults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

std::vector<HubTestServer::Request> HubTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HubTestServer::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// The interval is read once per call. At 10 ms a 200-byte answer takes about two seconds, and the
// loop gives up between bytes once stop() has begun.
bool HubTestServer::sendAnswer(int fd, const std::string& data) {
    int interval = 0;
    {
        std::lock_guard lock(mutex_);
        interval = faults_.dripIntervalMs;
    }
    if (interval <= 0)
        return sendAll(fd, data);
    for (char byte : data) {
        if (stopping_ || !sendAll(fd, std::string(1, byte)))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    }
    return true;
}

// Any accept error other than EINTR ends the loop; this is how stop() ends it. The 10-second
// receive timeout makes recv in serve() fail for a client that never finishes its head.
void HubTestServer::acceptLoop() {
    while (!stopping_) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // The socket is registered before its thread starts, so stop() can shut it down to unblock
        // that thread.
        std::lock_guard lock(mutex_);
        openSockets_.push_back(fd);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

// Reads only up to the blank line that ends the head; any request body is ignored. A connection
// that closes or times out first is neither recorded nor answered.
void HubTestServer::serve(int fd) {
    std::string buffer;
    char chunk[4096];
    while (buffer.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        buffer.append(chunk, std::size_t(n));
    }
    auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
        Request request;
        std::istringstream lines(buffer.substr(0, end));
        std::string line;
        std::getline(lines, line);
        std::istringstream first(line);
        // The request line "GET /x HTTP/1.1" gives the method and path; the protocol word is
        // ignored. For a repeated header the last value wins.
        first >> request.method >> request.path;
        while (std::getline(lines, line)) {
            auto colon = line.find(':');
            if (colon != std::string::npos)
                request.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
        }
        // A missing Host header leaves host empty.
        request.host = request.headers["host"];
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        respond(fd, request);
    }
    {
        // The socket is removed from the list before close(), so stop() never shuts down a
        // descriptor number the system may have reused.
        std::lock_guard lock(mutex_);
        openSockets_.erase(std::remove(openSockets_.begin(), openSockets_.end(), fd), openSockets_.end());
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// Prefix tests via rfind at position 0. Everything else, including /api/resolve-cache/..., goes to
// serveHub.
void HubTestServer::respond(int fd, const Request& request) {
    if (request.path.rfind("/cdn/", 0) == 0)
        serveStorage(fd, request);
    else if (request.path.rfind("/api/models/", 0) == 0)
        serveApi(fd, request);
    else
        serveHub(fd, request);
}

// An unknown repository and a gated one without the exact "Bearer <token>" header both answer 401,
// each with a message. A revision missing from the branch/tag map is taken as a commit id, so a
// full commit hash resolves directly. An unknown commit answers 404 RevisionNotFound with no
// message.
HubTestServer::Revision HubTestServer::findRevision(const std::string& id, const std::string& revision,
                                                    const Request& request) const {
    Revision found;
    auto repo = repositories_.find(id);
    auto authorization = request.headers.count("authorization") ? request.headers.at("authorization") : "";
    if (repo == repositories_.end()) {
        found.status = 401;
        found.errorCode = "RepoNotFound";
        found.errorMessage = "Repository not found";
    } else if (!repo->second.requiredToken.empty() &&
               authorization != "Bearer " + repo->second.requiredToken) {
        found.status = 401;
        found.errorCode = "GatedRepo";
        found.errorMessage = "Access to this model is restricted";
    } else {
        auto rev = repo->second.revisions.find(revision);
        found.commit = rev != repo->second.revisions.end() ? rev->second : revision;
        auto files = repo->second.commits.find(found.commit);
        if (files == repo->second.commits.end()) {
            found.status = 404;
            found.errorCode = "RevisionNotFound";
        } else {
            found.files = &files->second;
        }
    }
    return found;
}

// Only exactly six parts with "revision" in the fifth are accepted. The sibling list follows the
// map's sorted path order. On refusal the body is empty and Content-Length is 0. The serverErrors
// fault does not apply here.
void HubTestServer::serveApi(int fd, const Request& request) {
    // /api/models/ORG/NAME/revision/REV
    auto parts = split(request.path);
    if (parts.size() != 6 || parts[4] != "revision") {
        sendAll(fd, head(404, {{"Content-Length", "0"}}));
        return;
    }
    std::string id = parts[2] + "/" + parts[3];
    // HEAD gets the same Content-Length as GET, but no body.
    std::string revision = percentDecode(parts[5]);
    std::string body;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    {
        std::lock_guard lock(mutex_);
        const Revision found = findRevision(id, revision, request);
        if (!found.files) {
            status = found.status;
            headers.push_back({"X-Error-Code", found.errorCode});
        } else {
            body = "{\"id\":\"" + id + "\",\"sha\":\"" + found.commit + "\",\"siblings\":[";
            bool first = true;
            for (const auto& [path, file] : *found.files) {
                body += std::string(first ? "" : ",") + "{\"rfilename\":\"" + path + "\"}";
                first = false;
            }
            body += "]}";
        }
    }
    headers.push_back({"Content-Type", "application/json"});
    headers.push_back({"Content-Length", std::to_string(body.size())});
    sendAnswer(fd, head(status, headers) + (request.method == "HEAD" ? "" : body));
}

void HubTestServer::serveHub(int fd, const Request& request) {
    // /ORG/NAME/resolve/REV/PATH or /api/resolve-cache/models/ORG/NAME/COMMIT/PATH (after a relative
    // redirect)
    auto parts = split(request.path);
    std::string id, revision, path;
    bool fromResolveCache = false;
    if (parts.size() >= 5 && parts[2] == "resolve") {
        id = parts[0] + "/" + parts[1];
        revision = percentDecode(parts[3]);
        path = percentDecode(join(parts, 4));
    } else if (parts.size() >= 7 && parts[0] == "api" && parts[1] == "resolve-cache") {
        id = parts[3] + "/" + parts[4];
        // Unlike the resolve form, the commit in a resolve-cache path is not percent-decoded.
        revision = parts[5];
        path = percentDecode(join(parts, 6));
        fromResolveCache = true;
    } else {
        sendAll(fd, head(404, {{"Content-Length", "0"}}));
        return;
    }

    std::vector<std::pair<std::string, std::string>> headers;
    int status = 200;
    std::string body;
    {
        std::lock_guard lock(mutex_);
        // A pending server error is used up by any well-formed hub request before the repository
        // is even looked up.
        if (faults_.serverErrors > 0) {
            --faults_.serverErrors;
            status = 500;
        } else if (const Revision found = findRevision(id, revision, request); !found.files) {
            status = found.status;
            headers.push_back({"X-Error-Code", found.errorCode});
            if (!found.errorMessage.empty())
                headers.push_back({"X-Error-Message", found.errorMessage});
        } else if (auto file = found.files->find(path); file == found.files->end()) {
            status = 404;
            headers.push_back({"X-Error-Code", "EntryNotFound"});
            headers.push_back({"X-Repo-Commit", found.commit});
        } else if (file->second.lfs) {
            auto sha = sha256Hex(file->second.content);
            auto size =
                file->second.advertisedSize ? file->second.advertisedSize : file->second.content.size();
            status = 302;
            headers.push_back({"Location", "http://localhost:" + std::to_string(port_) + "/cdn/" + sha});
            headers.push_back({"X-Repo-Commit", found.commit});
            headers.push_back({"X-Linked-Etag", "\"" + sha + "\""});
            headers.push_back({"X-Linked-Size", std::to_string(size)});
            headers.push_back({"ETag", "\"" + sha + "\""});
        } else if (file->second.viaResolveCache && !fromResolveCache) {
            status = 307;
            headers.push_back(
                {"Location", "/api/resolve-cache/models/" + id + "/" + found.commit + "/" + path});
            headers.push_back({"X-Repo-Commit", found.commit});
        } else {
            const File& served = file->second;
            const auto& content = served.content;
            // Computes git's blob id: the SHA-1 of "blob <size>", a NUL byte, then the content.
            // For "hi" it hashes "blob 2\0hi". The NUL is appended as a one-character string so it
            // is not lost as a terminator.
            auto gitOid = sha1Hex("blob " + std::to_string(content.size()) + std::string(1, '\0') + content);
            headers.push_back({"ETag", "\"" + gitOid + "\""});
            if (!fromResolveCache)
                headers.push_back({"X-Repo-Commit", found.commit});
            if (!served.withoutLength)
                headers.push_back(
                    {"Content-Length",
                     std::to_string(served.advertisedSize ? served.advertisedSize : content.size())});
            // With cutAfter the body is shorter than the announced Content-Length.
            if (request.method != "HEAD")
                body = served.cutAfter ? content.substr(0, served.cutAfter) : content;
        }
    }
    // Only non-200 answers get Content-Length 0 here. A 200 with withoutLength has none, so the
    // client reads until the close.
    if (status != 200)
        headers.push_back({"Content-Length", "0"});
    sendAnswer(fd, head(status, headers) + body);
}

// substr(5) strips "/cdn/". An unknown blob answers 404 before any fault is used up. The 403 and
// drop counters are consumed only by GET, so HEAD probes pass. The faults are copied so the rest
// runs without the lock.
void HubTestServer::serveStorage(int fd, const Request& request) {
    auto sha = request.path.substr(5);
    std::string content;
    Faults faults;
    bool drop = false;
    {
        std::lock_guard lock(mutex_);
        auto blob = blobsBySha_.find(sha);
        if (blob == blobsBySha_.end()) {
            sendAll(fd, head(404, {{"Content-Length", "0"}}));
            return;
        }
        content = blob->second;
        faults = faults_;
        if (request.method == "GET" && faults_.storageForbidden > 0) {
            --faults_.storageForbidden;
            sendAll(fd, head(403, {{"Content-Length", "0"}}));
            return;
        }
        if (request.method == "GET" && faults_.dropConnections > 0) {
            --faults_.dropConnections;
            drop = true;
        }
    }
    // Flips the middle byte of this local copy; the stored blob is unchanged. For 10 bytes, index
    // 5 is XORed with 0x5A.
    if (faults.corrupt && !content.empty())
        content[content.size() / 2] = char(content[content.size() / 2] ^ 0x5A);

    std::uint64_t from = 0;
    bool ranged = false;
    auto range = request.headers.find("range");
    // Only the start of "bytes=N-" is parsed; stoull stops at '-' and any end is ignored. For
    // "bytes=100-" on 250 bytes the answer is 206 with Content-Length 150 and Content-Range bytes
    // 100-249/250.
    if (range != request.headers.end() && range->second.rfind("bytes=", 0) == 0 && !faults.ignoreRange) {
        from = std::stoull(range->second.substr(6));
        ranged = true;
    }
    // A start at or past the end answers 416, including any Range on an empty blob.
    if (ranged && from >= content.size()) {
        sendAll(fd, head(416, {{"Content-Range", "bytes */" + std::to_string(content.size())},
                               {"Content-Length", "0"}}));
        return;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    headers.push_back({"Content-Length", std::to_string(content.size() - from)});
    headers.push_back({"Accept-Ranges", "bytes"});
    if (ranged)
        headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                std::to_string(content.size() - 1) + "/" +
                                                std::to_string(content.size())});
    // The head announces the full remaining length even when a drop will cut the body short.
    if (!sendAnswer(fd, head(ranged ? 206 : 200, headers)) || request.method == "HEAD")
        return;

    std::string_view body(content);
    body.remove_prefix(from);
    // A drop sends at most dropAfterBytes of the body. With dropAfterBytes 0 only the head goes
    // out.
    if (drop)
        body = body.substr(0, std::min<std::size_t>(body.size(), faults.dropAfterBytes));
    // While trickling, the body goes out in 16 KiB chunks with a pause after each; otherwise it
    // goes as one chunk. stop() is checked between chunks. Under the drip fault each chunk also
    // goes out byte by byte.
    const std::size_t step = faults.trickleDelayMs > 0 ? 16 * 1024 : body.size();
    for (std::size_t at = 0; at < body.size() && !stopping_; at += step) {
        if (!sendAnswer(fd, std::string(body.substr(at, step))))
            return;
        if (faults.trickleDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(faults.trickleDelayMs));
    }
    // On a drop the connection simply ends here, short of the announced length.
}

} // namespace vantaro::tests
