/*
 * Tests the hub client against a local HubTestServer that serves repositories set up in SetUp. One
 * has two revisions and both plain and sha256-named files. One is gated behind a token, and one
 * announces a file far too large to store. Each test has its own cache root, builds its HubConfig
 * through config(), and checks the cache layout on disk and the requests the server recorded.
 * Faults set on the server drop connections, trickle bytes, corrupt data, return server errors or
 * refuse storage, so the tests can check resumes, retries, error codes, and that bad data never
 * reaches a snapshot. HubConfigTest checks how configuration is read from environment variables.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "HubTestServer.h"
#include "engines/core/HubClient.h"

namespace fs = std::filesystem;
using vantaro::engines::core::HubClient;
using vantaro::engines::core::HubConfig;
using vantaro::engines::core::HubProgress;
using vantaro::tests::HubTestServer;
using Code = HubClient::ErrorCode;

namespace {

// Fixed 40-hex-digit commit ids that the server maps revisions to. Tests compare snapshot folder
// names and refs files against them.
const std::string commitMain = "0123456789abcdef0123456789abcdef01234567";
const std::string commitV1 = "89abcdef0123456789abcdef0123456789abcdef";
const std::string repoId = "acme/tiny-model";

// A seeded mt19937 yields the same bytes on every run, keeping the low 8 bits of each draw, so
// downloaded content can be compared exactly.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (auto& c : out)
        c = char(rng() & 0xFF);
    return out;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// rfind at position 0 is a prefix test. A pathPrefix of "/" therefore counts every request with
// the given method.
int countRequests(const std::vector<HubTestServer::Request>& requests, const std::string& method,
                  const std::string& pathPrefix) {
    int n = 0;
    for (const auto& r : requests)
        n += r.method == method && r.path.rfind(pathPrefix, 0) == 0;
    return n;
}

// A port on which nothing listens: bound once, then released.
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // address{} leaves sin_port at 0, so bind picks a free loopback port, which getsockname reads
    // back. After close nothing listens there, and connections to it fail.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class HubClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // remove_all before create_directories clears anything left by an earlier run with the
        // same pid and test name.
        root_ = fs::temp_directory_path() / ("vantaro-hub-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        ASSERT_TRUE(server_.start());

        // 3 MiB + 17 bytes makes the weights span the two 1 MiB drop points used later, with a
        // tail that does not end on a MiB boundary.
        weights_ = randomBytes(3 * 1024 * 1024 + 17, 1);
        nested_ = randomBytes(10000, 2);
        tokenizer_ = std::string(100000, 'x');
        HubTestServer::Repository repo;
        repo.revisions = {{"main", commitMain}, {"v1", commitV1}};
        // The tests expect model.safetensors and nested/dir/weights.bin, the entries with the
        // second flag set, to get blobs named by sha256. config.json and tokenizer.json get blobs
        // named by git blob sha1.
        repo.commits[commitMain] = {
            {"config.json", {R"({"model_type":"tiny"})", false, false, 0}},
            {"tokenizer.json", {tokenizer_, false, true, 0}},
            {"model.safetensors", {weights_, true, false, 0}},
            {"nested/dir/weights.bin", {nested_, true, false, 0}},
        };
        // v1 points at an older commit holding only config.json, so each revision must resolve to
        // its own snapshot.
        repo.commits[commitV1] = {{"config.json", {R"({"model_type":"old"})", false, false, 0}}};
        server_.addRepository(repoId, repo);

        HubTestServer::Repository gated;
        gated.revisions = {{"main", commitMain}};
        gated.commits[commitMain] = {{"model.safetensors", {nested_, true, false, 0}}};
        // Only requests that carry this token are answered. TokenGoesToTheHubButNotToStorage
        // configures the same value.
        gated.requiredToken = "hf_test_secret";
        server_.addRepository("acme/gated", gated);

        HubTestServer::Repository huge;
        huge.revisions = {{"main", commitMain}};
        // The announced size of 1 << 60 bytes is far beyond any disk, while the content is four
        // bytes. The client is expected to fail with diskFull.
        huge.commits[commitMain] = {{"huge.bin", {"tiny", true, false, std::uint64_t(1) << 60}}};
        server_.addRepository("acme/huge", huge);
    }

    void TearDown() override {
        server_.stop();
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }

    HubConfig config() const {
        HubConfig c;
        // The endpoint is passed with a trailing slash, and requests still succeed, so the client
        // has to accept it.
        c.endpoint = server_.endpoint() + "/";
        c.cacheDir = root_ / "hub";
        // Five resume attempts leave room for the two dropped connections in
        // ResumesAfterDroppedConnections. The 60 s stall timeout keeps the trickle tests from
        // hitting the timer.
        c.maxResumeAttempts = 5;
        c.stallTimeoutSeconds = 60;
        return c;
    }

    // The folder name follows the models--owner--name layout, with the slash of the repo id
    // replaced by --.
    fs::path repoFolder() const { return root_ / "hub" / "models--acme--tiny-model"; }

    const std::vector<std::string> allFiles{"config.json", "tokenizer.json", "model.safetensors",
                                            "nested/dir/weights.bin"};
    fs::path root_;
    HubTestServer server_;
    std::string weights_, nested_, tokenizer_;
};

TEST_F(HubClientTest, DownloadsIntoTheSharedCacheLayout) {
    HubClient client(config());
    std::vector<HubProgress> reports;
    auto snapshot =
        client.ensureFiles(repoId, "main", allFiles, [&](const HubProgress& p) { reports.push_back(p); });
    ASSERT_TRUE(snapshot) << snapshot.error().message;

    // The returned path is the snapshot folder named by the resolved commit, not by the branch.
    EXPECT_EQ(*snapshot, repoFolder() / "snapshots" / commitMain);
    EXPECT_EQ(readFile(*snapshot / "config.json"), R"({"model_type":"tiny"})");
    EXPECT_EQ(readFile(*snapshot / "tokenizer.json"), tokenizer_);
    EXPECT_EQ(readFile(*snapshot / "model.safetensors"), weights_);
    EXPECT_EQ(readFile(*snapshot / "nested/dir/weights.bin"), nested_);
    // refs/main records the commit the branch resolved to. Later offline calls use it to find the
    // snapshot.
    EXPECT_EQ(readFile(repoFolder() / "refs" / "main"), commitMain);

    // Snapshot entries are relative links into blobs/, named by the ETag (sha256 for LFS files).
    EXPECT_EQ(fs::read_symlink(*snapshot / "model.safetensors"),
              fs::path("../../blobs/" + HubTestServer::sha256Hex(weights_)));
    // The link depth follows the file's depth. nested/dir/ adds two more ../ so the link still
    // reaches blobs/ from snapshots/<commit>/nested/dir.
    EXPECT_EQ(fs::read_symlink(*snapshot / "nested/dir/weights.bin"),
              fs::path("../../../../blobs/" + HubTestServer::sha256Hex(nested_)));
    // A git blob sha1 hashes "blob <size>" and a NUL byte, then the content. The config text is 21
    // bytes long.
    auto configOid = HubTestServer::sha1Hex("blob 21" + std::string(1, '\0') + R"({"model_type":"tiny"})");
    EXPECT_EQ(fs::read_symlink(*snapshot / "config.json"), fs::path("../../blobs/" + configOid));
    // An extension in blobs/ would be a leftover such as .incomplete. A finished download must
    // leave only final blob names.
    for (const auto& entry : fs::directory_iterator(repoFolder() / "blobs"))
        EXPECT_EQ(entry.path().extension(), "") << "left behind: " << entry.path();

    // Progress: monotonic, ends with every byte and file accounted for.
    ASSERT_FALSE(reports.empty());
    // The expected total is 21 bytes of config plus the sizes of the other three files. The last
    // report must show bytesDone equal to bytesTotal, so each byte is counted exactly once.
    std::uint64_t expectedBytes = 21 + tokenizer_.size() + weights_.size() + nested_.size();
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_GE(reports[i].bytesDone, reports[i - 1].bytesDone);
    EXPECT_EQ(reports.back().bytesDone, expectedBytes);
    EXPECT_EQ(reports.back().bytesTotal, expectedBytes);
    EXPECT_EQ(reports.back().filesDone, 4u);
    EXPECT_EQ(reports.back().filesTotal, 4u);
}

TEST_F(HubClientTest, CachedFilesAreNotFetchedAgain) {
    HubClient client(config());
    ASSERT_TRUE(client.ensureFiles(repoId, "main", allFiles));
    server_.clearRequests();

    // A branch is asked for again (it may have moved), but no bytes are transferred.
    auto again = client.ensureFiles(repoId, "main", allFiles);
    ASSERT_TRUE(again) << again.error().message;
    auto requests = server_.requests();
    // A GET count of 0 for prefix "/" means no file was downloaded again. The HEAD requests under
    // /acme/ show the branch was still checked.
    EXPECT_EQ(countRequests(requests, "GET", "/"), 0);
    EXPECT_GT(countRequests(requests, "HEAD", "/acme/"), 0);

    // A commit cannot move: no request at all.
    server_.clearRequests();
    auto pinned = client.ensureFiles(repoId, commitMain, {"model.safetensors"});
    ASSERT_TRUE(pinned) << pinned.error().message;
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HubClientTest, RevisionsKeepTheirOwnSnapshotsAndRefs) {
    HubClient client(config());
    auto main = client.ensureFiles(repoId, "main", {"config.json"});
    auto v1 = client.ensureFiles(repoId, "v1", {"config.json"});
    // Both revisions share one cache, but each keeps its own snapshot and refs file. The older
    // config therefore does not replace the newer one.
    ASSERT_TRUE(main && v1);
    EXPECT_EQ(readFile(*v1 / "config.json"), R"({"model_type":"old"})");
    EXPECT_EQ(readFile(*main / "config.json"), R"({"model_type":"tiny"})");
    EXPECT_EQ(readFile(repoFolder() / "refs" / "v1"), commitV1);
}

TEST_F(HubClientTest, OfflineAnswersFromTheCacheOnly) {
    auto offline = config();
    offline.offline = true;
    HubClient offlineClient(offline);
    // Offline with an empty cache, the error is notCached rather than network.
    auto missing = offlineClient.ensureFiles(repoId, "main", {"config.json"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, int(Code::notCached));

    HubClient client(config());
    ASSERT_TRUE(client.ensureFiles(repoId, "main", {"config.json", "model.safetensors"}));
    server_.clearRequests();

    // offlineClient shares cacheDir with the online client, so it finds the files that client
    // downloaded, through refs/main and the snapshot folder.
    auto cached = offlineClient.ensureFiles(repoId, "main", {"config.json", "model.safetensors"});
    ASSERT_TRUE(cached) << cached.error().message;
    EXPECT_EQ(readFile(*cached / "model.safetensors"), weights_);
    auto notDownloaded = offlineClient.ensureFiles(repoId, "main", {"tokenizer.json"});
    ASSERT_FALSE(notDownloaded);
    EXPECT_EQ(notDownloaded.error().code, int(Code::notCached));
    EXPECT_NE(notDownloaded.error().message.find("tokenizer.json"), std::string::npos);

    // Offline, repositoryInfo lists only the files present in the snapshot folder, not the whole
    // repository, and sends no request.
    auto listed = offlineClient.repositoryInfo(repoId, "main");
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->commit, commitMain);
    EXPECT_EQ(listed->files, (std::vector<std::string>{"config.json", "model.safetensors"}));
    EXPECT_TRUE(server_.requests().empty());

    // cachedSnapshot returns the same snapshot folder for a file that is already cached.
    auto direct = client.cachedSnapshot(repoId, "main", {"model.safetensors"});
    ASSERT_TRUE(direct);
    EXPECT_EQ(*direct, repoFolder() / "snapshots" / commitMain);
}

TEST_F(HubClientTest, UnreachableHubFallsBackToACompleteCache) {
    HubClient client(config());
    ASSERT_TRUE(client.ensureFiles(repoId, "main", {"config.json"}));

    auto unreachable = config();
    // Nothing listens on this port, so every request fails to connect. A fully cached file is
    // still returned, while an uncached one fails with network.
    unreachable.endpoint = "http://127.0.0.1:" + std::to_string(closedPort());
    HubClient away(unreachable);
    auto cached = away.ensureFiles(repoId, "main", {"config.json"});
    ASSERT_TRUE(cached) << cached.error().message;
    EXPECT_EQ(readFile(*cached / "config.json"), R"({"model_type":"tiny"})");

    auto missing = away.ensureFiles(repoId, "main", {"model.safetensors"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, int(Code::network));

    // A hub that fails (HTTP 5xx) is no worse than an unreachable one.
    HubTestServer::Faults faults;
    faults.serverErrors = 1;
    server_.setFaults(faults);
    // The server fails the next request with one 5xx answer, and the cached config.json is
    // returned anyway.
    auto duringOutage = client.ensureFiles(repoId, "main", {"config.json"});
    ASSERT_TRUE(duringOutage) << duringOutage.error().message;
}

TEST_F(HubClientTest, ResumesAfterDroppedConnections) {
    HubTestServer::Faults faults;
    // The server cuts each of the first two transfers after 1 MiB.
    faults.dropConnections = 2;
    faults.dropAfterBytes = 1024 * 1024;
    server_.setFaults(faults);

    HubClient client(config());
    auto snapshot = client.ensureFiles(repoId, "main", {"model.safetensors"});
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_EQ(readFile(*snapshot / "model.safetensors"), weights_);

    // Three transfers: the whole file, then from 1 MiB, then from 2 MiB.
    std::vector<std::string> ranges;
    for (const auto& r : server_.requests())
        if (r.method == "GET" && r.path.rfind("/cdn/", 0) == 0)
            ranges.push_back(r.headers.count("range") ? r.headers.at("range") : "");
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=1048576-", "bytes=2097152-"}));
}

TEST_F(HubClientTest, ResumesAPartialFileLeftByAnEarlierRun) {
    auto sha = HubTestServer::sha256Hex(weights_);
    fs::create_directories(repoFolder() / "blobs");
    // A file named <sha256>.incomplete holding the first 1,000,000 bytes is a partial download
    // from an earlier run. The client must find it under the expected sha256 and continue from
    // there.
    std::ofstream(repoFolder() / "blobs" / (sha + ".incomplete"), std::ios::binary)
        << weights_.substr(0, 1000000);

    HubClient client(config());
    std::uint64_t reported = 0;
    auto snapshot = client.ensureFiles(repoId, "main", {"model.safetensors"},
                                       [&](const HubProgress& p) { reported = p.bytesTotal; });
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_EQ(readFile(*snapshot / "model.safetensors"), weights_);
    // bytesTotal counts only what remains: 3145745 − 1000000 = 2145745 bytes.
    EXPECT_EQ(reported, weights_.size() - 1000000);
    bool sawRange = false;
    for (const auto& r : server_.requests())
        sawRange |= r.headers.count("range") && r.headers.at("range") == "bytes=1000000-";
    EXPECT_TRUE(sawRange);
}

TEST_F(HubClientTest, ServerIgnoringTheRangeStillGivesTheRightFile) {
    auto sha = HubTestServer::sha256Hex(weights_);
    fs::create_directories(repoFolder() / "blobs");
    std::ofstream(repoFolder() / "blobs" / (sha + ".incomplete"), std::ios::binary)
        << weights_.substr(0, 5000);
    HubTestServer::Faults faults;
    // With ignoreRange the server answers the range request with the whole file. Appending that to
    // the 5000 kept bytes would give a wrong blob, yet the test expects the exact weights.
    faults.ignoreRange = true;
    server_.setFaults(faults);

    HubClient client(config());
    auto snapshot = client.ensureFiles(repoId, "main", {"model.safetensors"});
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_EQ(readFile(*snapshot / "model.safetensors"), weights_);
}

TEST_F(HubClientTest, ExpiredStorageLinkIsRenewedOnce) {
    HubTestServer::Faults faults;
    // Storage refuses the first download once. Two HEAD requests to /resolve/ are expected, one to
    // resolve the file and one to renew the link.
    faults.storageForbidden = 1;
    server_.setFaults(faults);
    HubClient client(config());
    auto renewed = client.ensureFiles(repoId, "main", {"model.safetensors"});
    ASSERT_TRUE(renewed) << renewed.error().message;
    EXPECT_EQ(readFile(*renewed / "model.safetensors"), weights_);
    EXPECT_EQ(countRequests(server_.requests(), "HEAD", "/acme/tiny-model/resolve/"), 2);

    // Two refusals exceed the single renewal, so the second one surfaces as accessDenied.
    faults.storageForbidden = 2;
    server_.setFaults(faults);
    auto refused = client.ensureFiles(repoId, "main", {"nested/dir/weights.bin"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, int(Code::accessDenied));
}

TEST_F(HubClientTest, WrongChecksumIsRejectedAndNothingIsPublished) {
    HubTestServer::Faults faults;
    faults.corrupt = true;
    server_.setFaults(faults);

    HubClient client(config());
    auto result = client.ensureFiles(repoId, "main", {"model.safetensors"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, int(Code::checksumMismatch));
    EXPECT_EQ(result.error().domain, "HubClient");
    EXPECT_NE(result.error().message.find("model.safetensors"), std::string::npos);
    auto sha = HubTestServer::sha256Hex(weights_);
    // Neither the final blob, nor the partial file, nor the snapshot link may remain. A partial
    // kept here would be resumed with bad bytes on the retry below.
    EXPECT_FALSE(fs::exists(repoFolder() / "blobs" / sha));
    EXPECT_FALSE(fs::exists(repoFolder() / "blobs" / (sha + ".incomplete")));
    EXPECT_FALSE(fs::exists(repoFolder() / "snapshots" / commitMain / "model.safetensors"));

    // Once the server sends the right bytes, the next attempt succeeds.
    server_.setFaults({});
    auto retry = client.ensureFiles(repoId, "main", {"model.safetensors"});
    ASSERT_TRUE(retry) << retry.error().message;
    EXPECT_EQ(readFile(*retry / "model.safetensors"), weights_);
}

// A small file whose answer is short: without a length and cut off, or with a length that is not its own.
// Neither may enter the cache (a short config.json there would fail every later load, whatever the hub).
TEST_F(HubClientTest, ShortSmallFilesNeverEnterTheCache) {
    // Builds a 567-byte JSON text from the prefix, 'p' padding and the closing two characters. 283
    // is about half of it.
    std::string text = R"({"model_type":"tiny","pad":")";
    text += std::string(567 - text.size() - 2, 'p') + "\"}";
    ASSERT_EQ(text.size(), 567u);
    struct Case {
        const char* name;
        HubTestServer::File file;
    };
    const Case cases[] = {
        {"no length, cut off", {text, false, false, 0, true, 283}},
        {"announced length too short", {text, false, false, 283, false, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty cache, without blobs from the previous case.
        fs::remove_all(root_ / "hub");
        HubTestServer::Repository repo;
        repo.revisions = {{"main", commitMain}};
        repo.commits[commitMain] = {{"config.json", c.file}};
        // Adding the repository again under the same id replaces its files. The same client then
        // sees the healthy file in the second step.
        server_.addRepository(repoId, repo);

        HubClient client(config());
        auto cut = client.ensureFiles(repoId, "main", {"config.json"});
        ASSERT_FALSE(cut);
        // Both short answers must be reported as checksumMismatch, leaving no snapshot link and at
        // most an empty blobs/ folder.
        EXPECT_EQ(cut.error().code, int(Code::checksumMismatch));
        EXPECT_NE(cut.error().message.find("config.json"), std::string::npos);
        EXPECT_FALSE(fs::exists(repoFolder() / "snapshots" / commitMain / "config.json"));
        EXPECT_TRUE(!fs::exists(repoFolder() / "blobs") || fs::is_empty(repoFolder() / "blobs"));

        repo.commits[commitMain] = {{"config.json", {text, false, false, 0}}};
        server_.addRepository(repoId, repo);
        auto healthy = client.ensureFiles(repoId, "main", {"config.json"});
        ASSERT_TRUE(healthy) << healthy.error().message;
        EXPECT_EQ(readFile(*healthy / "config.json"), text);
    }
}

// Blobs cut short by an earlier version (which trusted a short answer) are found on use and fetched again.
TEST_F(HubClientTest, DamagedCachedBlobsAreFetchedAgain) {
    HubClient client(config());
    ASSERT_TRUE(client.ensureFiles(repoId, "main", {"tokenizer.json", "model.safetensors"}));
    const auto snapshot = repoFolder() / "snapshots" / commitMain;
    for (const char* file : {"tokenizer.json", "model.safetensors"}) {
        // canonical follows the snapshot link to the blob itself. Halving the blob damages the
        // cached copy and leaves the link in place.
        const auto blob = fs::canonical(snapshot / file);
        const auto whole = readFile(blob);
        std::ofstream(blob, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
    }

    // Offline the git blob sha1 of a small file tells it is damaged (an LFS file's size is only known to
    // the hub, and its sha256 is not computed again on use).
    auto offline = config();
    offline.offline = true;
    auto stale = HubClient(offline).ensureFiles(repoId, "main", {"tokenizer.json"});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, int(Code::notCached));
    EXPECT_NE(stale.error().message.find("damaged"), std::string::npos);

    server_.clearRequests();
    auto mended = client.ensureFiles(repoId, "main", {"tokenizer.json", "model.safetensors"});
    ASSERT_TRUE(mended) << mended.error().message;
    EXPECT_EQ(readFile(*mended / "tokenizer.json"), tokenizer_);
    EXPECT_EQ(readFile(*mended / "model.safetensors"), weights_);
    // Online, both damaged files are fetched again, one GET each: one from /cdn/ and one from
    // /api/resolve-cache/.
    EXPECT_EQ(countRequests(server_.requests(), "GET", "/cdn/"), 1);
    EXPECT_EQ(countRequests(server_.requests(), "GET", "/api/resolve-cache/"), 1);

    // Once mended, nothing is fetched again.
    server_.clearRequests();
    ASSERT_TRUE(client.ensureFiles(repoId, "main", {"tokenizer.json", "model.safetensors"}));
    EXPECT_EQ(countRequests(server_.requests(), "GET", "/"), 0);
}

// A server that sends a byte now and then: metadata answers meet a deadline on the whole request, downloads a
// minimum rate (a drip that brings a few bytes before each break does not keep the resumes going).
TEST_F(HubClientTest, TrickleDefeatsNoTimeLimit) {
    auto limited = config();
    limited.metadataDeadline = std::chrono::milliseconds(1500);
    HubTestServer::Faults faults;
    faults.dripIntervalMs = 500; // 2 bytes a second
    server_.setFaults(faults);
    const auto started = std::chrono::steady_clock::now();
    auto listed = HubClient(limited).repositoryInfo(repoId, "main");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code, int(Code::network));
    // ensureFiles on a branch also fails with network under the same drip.
    auto resolved = HubClient(limited).ensureFiles(repoId, "main", {"config.json"});
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().code, int(Code::network));
    // Both answers would take minutes at this rate.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));

    // Headers at about 1000 bytes a second keep well within the metadata deadline; the 10 kB file at that
    // rate fails a minimum of 100 kB a second within a second, twice, and is given up.
    limited.metadataDeadline = std::chrono::seconds(30);
    limited.minimumDownloadRate = 100000;
    limited.stallTimeoutSeconds = 1;
    limited.maxResumeAttempts = 1;
    faults.dripIntervalMs = 1;
    server_.setFaults(faults);
    auto slow = HubClient(limited).ensureFiles(repoId, "main", {"nested/dir/weights.bin"});
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().code, int(Code::network));
    // A download abandoned for its rate leaves nothing in the snapshot.
    EXPECT_FALSE(fs::exists(repoFolder() / "snapshots" / commitMain / "nested/dir/weights.bin"));
}

TEST_F(HubClientTest, CancellationKeepsThePartialDownloadForLater) {
    HubTestServer::Faults faults;
    // Slowing the transfer lets the stop request arrive well before all 3 MiB are sent.
    faults.trickleDelayMs = 20;
    server_.setFaults(faults);

    HubClient client(config());
    // The progress callback calls request_stop once 64 KiB have arrived. The token passed to
    // ensureFiles must end the download as cancelled.
    std::stop_source stop;
    auto result = client.ensureFiles(
        repoId, "main", {"model.safetensors"},
        [&](const HubProgress& p) {
            if (p.bytesDone >= 64 * 1024)
                stop.request_stop();
        },
        stop.get_token());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, int(Code::cancelled));
    auto partial = repoFolder() / "blobs" / (HubTestServer::sha256Hex(weights_) + ".incomplete");
    ASSERT_TRUE(fs::exists(partial));
    auto kept = fs::file_size(partial);
    // The kept partial holds at least the 64 KiB seen and less than the whole file. The resume
    // below must request a range starting exactly at its size.
    EXPECT_GE(kept, 64u * 1024);
    EXPECT_LT(kept, weights_.size());

    server_.setFaults({});
    server_.clearRequests();
    auto resumed = client.ensureFiles(repoId, "main", {"model.safetensors"});
    ASSERT_TRUE(resumed) << resumed.error().message;
    EXPECT_EQ(readFile(*resumed / "model.safetensors"), weights_);
    bool resumedFromKept = false;
    for (const auto& r : server_.requests())
        resumedFromKept |=
            r.headers.count("range") && r.headers.at("range") == "bytes=" + std::to_string(kept) + "-";
    EXPECT_TRUE(resumedFromKept);
}

TEST_F(HubClientTest, ConcurrentCallersFetchEachBlobOnce) {
    HubTestServer::Faults faults;
    // A 1 ms trickle keeps the first download running while the other threads arrive, so they
    // cannot all find the blob already finished.
    faults.trickleDelayMs = 1;
    server_.setFaults(faults);
    HubClient client(config());
    std::vector<std::thread> threads;
    std::vector<char> ok(3, 0); // not vector<bool>: its bits share words across threads
    for (int i = 0; i < 3; ++i)
        threads.emplace_back(
            [&, i] { ok[i] = char(bool(client.ensureFiles(repoId, "main", {"model.safetensors"}))); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok, std::vector<char>(3, 1));
    // Three callers produce one CDN GET: concurrent requests for the same blob share one download.
    EXPECT_EQ(countRequests(server_.requests(), "GET", "/cdn/"), 1);
    EXPECT_EQ(readFile(repoFolder() / "snapshots" / commitMain / "model.safetensors"), weights_);
}

TEST_F(HubClientTest, HubErrorsBecomeClearErrors) {
    struct Case {
        std::string repo, revision, file;
        int serverErrors;
        Code expected;
    };
    // In the server case nothing is cached yet, so a single 5xx answer surfaces as server instead
    // of a cache fallback. The traversal cases in repo, revision or file must be refused as
    // invalidArgument.
    const Case cases[] = {
        {"acme/no-such-model", "main", "config.json", 0, Code::repositoryNotFound},
        {repoId, "no-such-branch", "config.json", 0, Code::revisionNotFound},
        {repoId, "main", "missing.bin", 0, Code::fileNotFound},
        {"acme/gated", "main", "model.safetensors", 0, Code::accessDenied},
        {repoId, "main", "config.json", 1, Code::server},
        {"../escape", "main", "config.json", 0, Code::invalidArgument},
        {repoId, "../../..", "config.json", 0, Code::invalidArgument},
        {repoId, "main", "../../../../etc/passwd", 0, Code::invalidArgument},
        {repoId, "main", "/etc/passwd", 0, Code::invalidArgument},
        {"acme/huge", "main", "huge.bin", 0, Code::diskFull},
    };
    HubClient client(config());
    for (const auto& c : cases) {
        HubTestServer::Faults faults;
        faults.serverErrors = c.serverErrors;
        server_.setFaults(faults);
        auto result = client.ensureFiles(c.repo, c.revision, {c.file});
        ASSERT_FALSE(result) << c.repo << " " << c.file;
        EXPECT_EQ(result.error().code, int(c.expected))
            << c.repo << " " << c.file << ": " << result.error().message;
        EXPECT_FALSE(result.error().message.empty());
    }
    // The traversal cases must not create anything outside the cache, such as an etc folder under
    // the test root.
    EXPECT_FALSE(fs::exists(root_ / "etc"));
}

TEST_F(HubClientTest, TokenGoesToTheHubButNotToStorage) {
    auto withToken = config();
    withToken.token = "hf_test_secret";
    HubClient client(withToken);
    auto snapshot = client.ensureFiles("acme/gated", "main", {"model.safetensors"});
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_EQ(readFile(*snapshot / "model.safetensors"), nested_);
    int hubRequests = 0, storageRequests = 0;
    for (const auto& r : server_.requests()) {
        // Paths under /cdn/ are the storage side. Only requests to the hub itself may carry the
        // authorization header.
        bool storage = r.path.rfind("/cdn/", 0) == 0;
        (storage ? storageRequests : hubRequests)++;
        if (storage)
            EXPECT_EQ(r.headers.count("authorization"), 0u) << "token leaked to " << r.host;
        else
            EXPECT_EQ(r.headers.at("authorization"), "Bearer hf_test_secret");
    }
    EXPECT_GT(hubRequests, 0);
    EXPECT_GT(storageRequests, 0);
}

TEST_F(HubClientTest, ListsRepositoryFiles) {
    HubClient client(config());
    auto info = client.repositoryInfo(repoId, "main");
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->commit, commitMain);
    // The expected list is in path order, not the order used in SetUp.
    EXPECT_EQ(info->files, (std::vector<std::string>{"config.json", "model.safetensors",
                                                     "nested/dir/weights.bin", "tokenizer.json"}));
    // A file is kept when any pattern matches it. "*" does not cross "/", so "*.bin" misses
    // nested/dir/weights.bin; "**" does cross it, and "?" matches one character.
    EXPECT_EQ(HubClient::matchingFiles(*info, {"*.json"}),
              (std::vector<std::string>{"config.json", "tokenizer.json"}));
    EXPECT_EQ(HubClient::matchingFiles(*info, {"*.bin", "model.*"}),
              (std::vector<std::string>{"model.safetensors"}));
    EXPECT_EQ(HubClient::matchingFiles(*info, {"**.bin"}),
              (std::vector<std::string>{"nested/dir/weights.bin"}));
    EXPECT_EQ(HubClient::matchingFiles(*info, {"nested/*/weights.?in"}),
              (std::vector<std::string>{"nested/dir/weights.bin"}));

    auto jsonOnly = client.ensureMatchingFiles(repoId, "main", {"*.json"});
    ASSERT_TRUE(jsonOnly) << jsonOnly.error().message;
    EXPECT_TRUE(fs::exists(*jsonOnly / "config.json"));
    EXPECT_TRUE(fs::exists(*jsonOnly / "tokenizer.json"));
    EXPECT_FALSE(fs::exists(*jsonOnly / "model.safetensors"));
    // A pattern list that matches nothing fails with fileNotFound instead of returning an empty
    // snapshot.
    auto noMatch = client.ensureMatchingFiles(repoId, "main", {"*.gguf"});
    ASSERT_FALSE(noMatch);
    EXPECT_EQ(noMatch.error().code, int(Code::fileNotFound));

    auto missing = client.repositoryInfo("acme/no-such-model", "main");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, int(Code::repositoryNotFound));

    // A file list that would lead outside the snapshot folder is refused as a whole.
    HubTestServer::Repository evil;
    evil.revisions = {{"main", commitMain}};
    evil.commits[commitMain] = {{"../../evil.sh", {"x", false, false, 0}}};
    server_.addRepository("acme/evil", evil);
    auto refused = client.repositoryInfo("acme/evil", "main");
    ASSERT_FALSE(refused);
    // The server sent the bad entry, so it is reported as badResponse rather than invalidArgument.
    EXPECT_EQ(refused.error().code, int(Code::badResponse));
}

TEST(HubConfigTest, ReadsTheSharedEnvironmentVariables) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        std::string endpoint;
        fs::path cacheDir;
        bool offline;
        std::string token;
    };
    // HOME is pointed at this temporary folder, so the default ~/.cache paths resolve inside it.
    // hf/token is the token file expected to be read when HF_HOME points there.
    auto home = fs::temp_directory_path() / ("vantaro-hubenv-" + std::to_string(::getpid()));
    fs::create_directories(home / "hf");
    std::ofstream(home / "hf" / "token") << "hf_from_file\n";
    const std::string hfHome = (home / "hf").string();
    // The defaults are the public hub endpoint and ~/.cache/huggingface/hub, and XDG_CACHE_HOME
    // moves that cache. HF_HOME supplies hub/ and the token file. HF_HUB_CACHE wins over HF_HOME,
    // the endpoint loses its trailing slash, and HF_TOKEN is trimmed. HF_HUB_OFFLINE accepts "1"
    // and "TRUE", and "0" leaves it off.
    const Case cases[] = {
        {{}, "https://huggingface.co", home / ".cache/huggingface/hub", false, ""},
        {{{"XDG_CACHE_HOME", "/x/cache"}}, "https://huggingface.co", "/x/cache/huggingface/hub", false, ""},
        {{{"HF_HOME", hfHome.c_str()}}, "https://huggingface.co", home / "hf/hub", false, "hf_from_file"},
        {{{"HF_HOME", "/h"},
          {"HF_HUB_CACHE", "/c"},
          {"HF_ENDPOINT", "http://mirror:8080/"},
          {"HF_HUB_OFFLINE", "1"},
          {"HF_TOKEN", " hf_abc "}},
         "http://mirror:8080",
         "/c",
         true,
         "hf_abc"},
        {{{"HF_HUB_OFFLINE", "0"}}, "https://huggingface.co", home / ".cache/huggingface/hub", false, ""},
        {{{"HF_HUB_OFFLINE", "TRUE"}}, "https://huggingface.co", home / ".cache/huggingface/hub", true, ""},
    };
    const char* names[] = {"HF_HOME",        "HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE", "HF_ENDPOINT",
                           "HF_HUB_OFFLINE", "HF_TOKEN",     "HF_TOKEN_PATH",         "XDG_CACHE_HOME"};
    // setenv changes HOME for the whole process, so it is saved here and restored after the loop.
    std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    for (const auto& c : cases) {
        // All eight listed variables are cleared before each case, so values from the outer
        // environment or an earlier case cannot leak in.
        for (const char* name : names)
            ::unsetenv(name);
        ::setenv("HOME", home.c_str(), 1);
        for (const auto& [name, value] : c.env)
            ::setenv(name, value, 1);
        HubClient client(HubConfig::fromEnvironment());
        EXPECT_EQ(client.config().endpoint, c.endpoint);
        EXPECT_EQ(client.config().cacheDir, c.cacheDir);
        EXPECT_EQ(client.config().offline, c.offline);
        EXPECT_EQ(client.config().token, c.token);
    }
    for (const char* name : names)
        ::unsetenv(name);
    ::setenv("HOME", savedHome.c_str(), 1);
    fs::remove_all(home);
}

} // namespace
