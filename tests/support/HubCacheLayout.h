#pragma once

// Where a model repository lives in a hub cache: CACHE/models--ORG--NAME, holding blobs/, snapshots/COMMIT/
// and refs/main.

#include <filesystem>
#include <string>

namespace vantaro::tests {

inline std::filesystem::path hubCacheRepoFolder(const std::filesystem::path& cache, const std::string& repo) {
    std::string folderName = "models--" + repo;
    for (auto pos = folderName.find('/'); pos != std::string::npos; pos = folderName.find('/'))
        folderName.replace(pos, 1, "--");
    return cache / folderName;
}

} // namespace vantaro::tests
