#pragma once

// Helpers shared by the kernel tests: random data and running a test once per code path.

#include "engines/core/Kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vantaro::engines::core::testing {

inline std::vector<float> randomFloats(std::size_t n, std::uint32_t seed, float low = -1.0f,
                                       float high = 1.0f) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(low, high);
    std::vector<float> values(n);
    for (float& v : values)
        v = distribution(generator);
    return values;
}

inline std::vector<KernelPath> allKernelPaths() {
    return {KernelPath::portable, KernelPath::avx2, KernelPath::avx512, KernelPath::avx512bf16};
}

inline std::string pathName(const ::testing::TestParamInfo<KernelPath>& info) {
    return kernelPathName(info.param);
}

// Base of tests parameterised by code path: selects the path for the test (skipping it where the processor
// lacks the instructions) and restores the default afterwards.
class PerKernelPath : public ::testing::TestWithParam<KernelPath> {
protected:
    void SetUp() override {
        previous_ = kernelPath();
        if (!setKernelPath(GetParam()))
            GTEST_SKIP() << "this processor cannot run the " << kernelPathName(GetParam()) << " path";
    }
    void TearDown() override { setKernelPath(previous_); }

private:
    KernelPath previous_ = KernelPath::portable;
};

} // namespace vantaro::engines::core::testing
