/*
 * Checks a cached blob file against its ETag and expected size. checkBlob measures the file first,
 * then, by the ETag's form and the check depth, hashes it through digestOfFile with OpenSSL and
 * compares lower-case hex digests. The hash is either plain sha256 or sha1 over a "blob SIZE\0"
 * prefix followed by the contents.
 */
#include "engines/core/BlobCheck.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "engines/core/HubClient.h"

namespace fs = std::filesystem;

namespace vantaro::engines::core {

namespace {

using Code = HubClient::ErrorCode;

// Exact length and lower case only: an upper-case or still-quoted ETag counts as naming no hash,
// so only the size is checked.
bool isLowerHex(const std::string& text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The hex digest of `prefix` followed by the file's contents.
Result<std::string> digestOfFile(const fs::path& path, const EVP_MD* md, const std::string& prefix) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return makeError(HubClient::errorDomain, Code::fileSystem,
                         "Cannot read " + path.string() + " to verify it");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), md, nullptr);
    EVP_DigestUpdate(ctx.get(), prefix.data(), prefix.size());
    // The file is read in 1 MiB pieces, so a large blob is never held in memory whole. The loop
    // ends on EOF or on error, and bad() then tells a read failure from a normal end.
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), std::streamsize(buffer.size()));
        if (in.gcount() > 0)
            EVP_DigestUpdate(ctx.get(), buffer.data(), std::size_t(in.gcount()));
    }
    if (in.bad())
        return makeError(HubClient::errorDomain, Code::fileSystem,
                         "Cannot read " + path.string() + " to verify it");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

} // namespace

Result<void> checkBlob(const fs::path& path, const std::string& etag, std::optional<std::uint64_t> size,
                       BlobCheck depth) {
    std::error_code ec;
    const auto actual = fs::file_size(path, ec);
    if (ec)
        return makeError(HubClient::errorDomain, Code::fileSystem,
                         "Cannot read " + path.string() + " to verify it: " + ec.message());
    if (size && actual != *size)
        return makeError(HubClient::errorDomain, Code::checksumMismatch,
                         "it has " + std::to_string(actual) + " bytes instead of " + std::to_string(*size));
    // Starts as a success so the branches below only assign. With a 64-digit ETag and onUse, the
    // sha256 branch is skipped; because the ETag is not 40 digits, the function returns success
    // after the size check.
    Result<std::string> digest = std::string();
    if (isLowerHex(etag, 64) && depth == BlobCheck::full)
        digest = digestOfFile(path, EVP_sha256(), {});
    else if (isLowerHex(etag, 40))
        digest = digestOfFile(path, EVP_sha1(), "blob " + std::to_string(actual) + std::string(1, '\0'));
    else
        return {};
    if (!digest)
        return digest.error();
    if (*digest == etag)
        return {};
    return makeError(HubClient::errorDomain, Code::checksumMismatch,
                     "its " + std::string(etag.size() == 64 ? "sha256" : "git blob sha1") + " is " + *digest +
                         ", expected " + etag);
}

} // namespace vantaro::engines::core
