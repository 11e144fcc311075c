#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantaro::tests {

// A loopback HTTP/1.1 server that plays the model hub for the hub client's tests: the resolve URLs with the
// hub's headers (X-Repo-Commit, ETag / X-Linked-Etag / X-Linked-Size, X-Error-Code), relative redirects
// inside the hub, LFS files redirected to a "storage" origin (the same server reached as "localhost" instead
// of "127.0.0.1"), Range requests, the model-info API, and faults on demand: a connection dropped mid-file,
// bytes that do not match the checksum, a slow trickle, server errors. Runs on its own threads from start()
// to stop().
class HubTestServer {
public:
    struct File {
        std::string content;
        bool lfs = false;                 // served from storage with a sha256 ETag
        bool viaResolveCache = false;     // answered through one relative redirect inside the hub
        std::uint64_t advertisedSize = 0; // when non-zero, the size announced instead of the real one
        bool withoutLength = false;       // a small file answered without Content-Length (HEAD and GET)
        std::uint64_t cutAfter = 0;       // when non-zero, a small file's GET ends after this many bytes
    };
    struct Repository {
        std::map<std::string, std::string> revisions;               // branch or tag -> commit
        std::map<std::string, std::map<std::string, File>> commits; // commit -> path -> file
        std::string requiredToken; // non-empty: a gated repository that needs "Bearer <token>"
    };
    struct Faults {
        int dropConnections = 0; // the next N storage downloads break off after dropAfterBytes
        std::uint64_t dropAfterBytes = 0;
        bool corrupt = false;     // storage flips one byte of every file
        int trickleDelayMs = 0;   // storage sends 16 KiB then waits this long, again and again
        int serverErrors = 0;     // the next N hub requests answer 500
        bool ignoreRange = false; // storage answers a Range request with the whole file (200)
        int storageForbidden = 0; // the next N storage downloads answer 403 (an expired signed URL)
        int dripIntervalMs = 0;   // every answer, headers included, goes out one byte per interval
    };
    struct Request {
        std::string method;
        std::string host; // the Host header
        std::string path;
        std::map<std::string, std::string> headers; // lower-case names
    };

    HubTestServer();
    ~HubTestServer();

    // Binds 127.0.0.1 on a free port and starts serving. Returns false (with errno set) if binding failed.
    bool start();
    // Stops accepting, ends every open connection and joins all threads.
    void stop();

    int port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void addRepository(const std::string& id, Repository repository);
    void setFaults(const Faults& faults);
    std::vector<Request> requests() const;
    void clearRequests();

    static std::string sha256Hex(const std::string& data);
    static std::string sha1Hex(const std::string& data);

private:
    void acceptLoop();
    void serve(int fd);
    void respond(int fd, const Request& request);
    void serveHub(int fd, const Request& request);
    void serveStorage(int fd, const Request& request);
    void serveApi(int fd, const Request& request);
    // Sends data whole, or a byte at a time under the drip fault; false once the peer is gone.
    bool sendAnswer(int fd, const std::string& data);

    // The files of the commit that `revision` names in repository `id` (the caller holds mutex_), or the
    // hub's refusal: a status with its X-Error-Code and, for a missing or gated repository, an
    // X-Error-Message.
    struct Revision {
        const std::map<std::string, File>* files = nullptr;
        std::string commit;
        int status = 200;
        std::string errorCode;
        std::string errorMessage;
    };
    Revision findRevision(const std::string& id, const std::string& revision, const Request& request) const;

    mutable std::mutex mutex_;
    std::map<std::string, Repository> repositories_;
    std::map<std::string, std::string> blobsBySha_; // storage contents
    Faults faults_;
    std::vector<Request> requests_;
    std::vector<std::thread> connections_;
    std::vector<int> openSockets_;

    std::thread acceptThread_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
};

} // namespace vantaro::tests
