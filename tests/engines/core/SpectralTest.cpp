/*
 * Checks the FFT, STFT, window and mel filterbank code against simple references that the test
 * computes itself or reads from disk. naiveDft is the O(n²) textbook transform in double
 * precision, and the FFT and STFT results are compared with it. randomSignal supplies repeatable
 * complex input for those comparisons. readNpyFloats parses the reference mel filters stored by
 * numpy, which the filterbank test first extracts from an .npz archive under VANTARO_SHARED_DATA.
 * Tolerances are scaled to the size of the expected values, so long transforms with large sums are
 * judged relative to their magnitude.
 */
#include "engines/core/Fft.h"
#include "engines/core/MelFilterbank.h"
#include "engines/core/Stft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <unistd.h>

using namespace vantaro::engines::core;
namespace fs = std::filesystem;

namespace {

// Computes each bin as the sum over t of x[t]·e^(i·sign·2πkt/n) in double precision, and sign −1
// gives the forward transform. Reducing k·t modulo n before dividing keeps the angle within [0,
// 2π). Products such as k = t = 2017 for n = 2018 therefore do not lose precision in the cosine
// and sine.
std::vector<std::complex<double>> naiveDft(const std::vector<std::complex<float>>& x, double sign) {
    const std::size_t n = x.size();
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> sum;
        for (std::size_t t = 0; t < n; ++t) {
            const double angle = sign * 2 * std::numbers::pi * static_cast<double>((k * t) % n) / n;
            sum += std::complex<double>(x[t]) * std::complex<double>(std::cos(angle), std::sin(angle));
        }
        out[k] = sum;
    }
    return out;
}

// Real and imaginary parts are drawn independently from [−1, 1), and the fixed seed makes the
// input for each length the same on every run.
std::vector<std::complex<float>> randomSignal(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1, 1);
    std::vector<std::complex<float>> x(n);
    for (auto& v : x)
        v = {dist(rng), dist(rng)};
    return x;
}

// A float32 .npy array written by numpy (version 1 header, little-endian, C order).
std::vector<float> readNpyFloats(const fs::path& path, std::vector<std::size_t>& shape) {
    // Returns an empty vector when the magic prefix, little-endian float32 dtype or C order is
    // missing, or when the file ends before all values are read. Only on success is shape replaced
    // with the dimensions in order.
    std::ifstream in(path, std::ios::binary);
    std::string magic(8, '\0');
    in.read(magic.data(), 8);
    if (magic.substr(0, 6) != "\x93NUMPY")
        return {};
    unsigned char len[2];
    in.read(reinterpret_cast<char*>(len), 2);
    // The header length is a two-byte little-endian count, assembled low byte first so it does not
    // depend on the host's byte order.
    std::string header(len[0] | (len[1] << 8), '\0');
    in.read(header.data(), static_cast<std::streamsize>(header.size()));
    if (header.find("'<f4'") == std::string::npos ||
        header.find("'fortran_order': False") == std::string::npos)
        return {};
    const auto open = header.find('(', header.find("'shape'"));
    const auto close = header.find(')', open);
    shape.clear();
    std::size_t count = 1;
    // For a header shape of (80, 201), the text between the parentheses is "80, 201", which splits
    // into "80" and " 201". A one-dimensional shape such as (5,) leaves an empty last piece, which
    // has no digit and is skipped.
    std::string dims = header.substr(open + 1, close - open - 1);
    for (std::size_t pos = 0; pos < dims.size();) {
        const auto comma = dims.find(',', pos);
        const std::string part =
            dims.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (part.find_first_of("0123456789") != std::string::npos) {
            shape.push_back(std::stoul(part));
            count *= shape.back();
        }
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    // count is the product of the dimensions, e.g. 80 × 201 = 16080 floats. They are read straight
    // into the vector in host byte order.
    std::vector<float> values(count);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(float)));
    return in ? values : std::vector<float>{};
}

} // namespace

// Parameterised over transform lengths, so each length runs the forward, inverse and real-input
// checks.
class FftSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FftSizes, MatchesTheDefinitionForwardAndBack) {
    const std::size_t n = GetParam();
    const auto x = randomSignal(n, static_cast<unsigned>(n));
    const Fft fft(n);
    std::vector<std::complex<float>> spectrum(n), back(n);
    fft.forward(x.data(), spectrum.data());
    const auto expected = naiveDft(x, -1);
    // Errors are judged relative to the largest expected magnitude, because the absolute rounding
    // error of a float FFT grows with the size of the sums.
    double scale = 0;
    for (const auto& v : expected)
        scale = std::max(scale, std::abs(v));
    for (std::size_t k = 0; k < n; ++k)
        ASSERT_NEAR(std::abs(std::complex<double>(spectrum[k]) - expected[k]), 0.0, 1e-5 * scale + 1e-6)
            << "bin " << k;

    // The inverse is unnormalised, so transforming back gives n times the input, and each sample
    // is divided by n before comparison.
    fft.inverse(spectrum.data(), back.data());
    for (std::size_t t = 0; t < n; ++t)
        ASSERT_NEAR(std::abs(std::complex<double>(back[t]) / double(n) - std::complex<double>(x[t])), 0.0,
                    1e-5);

    std::vector<float> real(n);
    for (std::size_t t = 0; t < n; ++t)
        real[t] = x[t].real();
    // A real input's spectrum is conjugate-symmetric, so forwardReal fills only bins 0 through
    // n/2. That is 201 bins for n = 400 and a single bin for n = 1.
    std::vector<std::complex<float>> half(n / 2 + 1);
    fft.forwardReal(real.data(), half.data());
    std::vector<std::complex<float>> realAsComplex(real.begin(), real.end());
    const auto expectedReal = naiveDft(realAsComplex, -1);
    for (std::size_t k = 0; k <= n / 2; ++k)
        ASSERT_NEAR(std::abs(std::complex<double>(half[k]) - expectedReal[k]), 0.0, 1e-5 * scale + 1e-6);
}

// Powers of two, Whisper's 400 (2^4 5^2), odd composites, primes and a large prime factor.
INSTANTIATE_TEST_SUITE_P(Lengths, FftSizes,
                         ::testing::Values(1, 2, 3, 4, 5, 8, 12, 30, 64, 97, 400, 512, 1000, 2 * 1009));

TEST(Fft, RejectsZeroLength) {
    EXPECT_THROW(Fft(0), std::invalid_argument);
}

// Rebuilds what the default Stft is expected to do: reflect-pad by 200 samples, take 400-sample
// frames every 160 samples, apply a 400-point Hann window and keep the squared magnitudes of bins
// 0 to 200. Selected frames are then compared bin by bin.
TEST(Stft, FramesMatchADirectTransformOfTheReflectPaddedSignal) {
    std::mt19937 rng(7);
    std::normal_distribution<float> dist;
    std::vector<float> signal(1234);
    for (float& v : signal)
        v = dist(rng);
    const Stft stft;
    const PowerSpectrogram spectrogram = stft.power(signal, 3);
    // With centring, frames = 1 + length / hop, so 1 + 1234 / 160 = 1 + 7 = 8. A 400-point frame
    // has 400 / 2 + 1 = 201 non-negative bins.
    ASSERT_EQ(spectrogram.frames, 1 + 1234 / 160);
    ASSERT_EQ(spectrogram.bins, 201u);

    // numpy.pad(signal, 200, mode="reflect"), then frame t starts at t * 160.
    std::vector<float> padded;
    // Reflection leaves out the edge sample. The left pad runs from signal[200] down to signal[1],
    // and the right pad from signal[size − 2] down to signal[size − 201], giving 1234 + 400 = 1634
    // padded samples.
    for (int i = 200; i >= 1; --i)
        padded.push_back(signal[static_cast<std::size_t>(i)]);
    padded.insert(padded.end(), signal.begin(), signal.end());
    for (int i = 1; i <= 200; ++i)
        padded.push_back(signal[signal.size() - 1 - static_cast<std::size_t>(i)]);
    const auto window = makeWindow(WindowKind::Hann, 400);
    // The last frame, t = 7, starts at 1120 and ends at 1519, inside the padded signal, so the
    // reference never reads past its end.
    for (std::size_t t : {std::size_t(0), std::size_t(1), std::size_t(4), spectrogram.frames - 1}) {
        std::vector<std::complex<float>> frame(400);
        for (std::size_t i = 0; i < 400; ++i)
            frame[i] = padded[t * 160 + i] * window[i];
        const auto expected = naiveDft(frame, -1);
        // Power is |X|², which std::norm gives, and the tolerance grows with the expected power.
        for (std::size_t k = 0; k < 201; ++k)
            ASSERT_NEAR(spectrogram.frame(t)[k], std::norm(expected[k]), 1e-3 * (1 + std::norm(expected[k])))
                << "frame " << t << " bin " << k;
    }
}

TEST(Stft, FrameCountsAndShortSignals) {
    const Stft stft;
    EXPECT_EQ(stft.frameCount(0), 0u);
    EXPECT_EQ(stft.power({}).frames, 0u);
    // 480000 samples with hop 160 give 1 + 3000 = 3001 frames, while an empty signal gives none.
    EXPECT_EQ(stft.frameCount(480000), 3001u);
    // Too short to mirror: zero padding, still one frame per hop.
    std::vector<float> tiny(50, 0.5f);
    const auto spectrogram = stft.power(tiny);
    EXPECT_EQ(spectrogram.frames, 1u);
    // A constant positive signal has energy in bin 0, which shows the frame holds the samples
    // rather than zeros alone.
    EXPECT_GT(spectrogram.frame(0)[0], 0.0f);

    StftOptions noCenter;
    noCenter.center = false;
    // Without centring a frame needs a full window. 399 samples give none, and 400 + 3·160 give
    // the first frame plus three hops, four frames in all.
    EXPECT_EQ(Stft(noCenter).frameCount(399), 0u);
    EXPECT_EQ(Stft(noCenter).frameCount(400 + 160 * 3), 4u);
}

// hann[200] = 1 and hann[100] = 0.5 fit the periodic form 0.5 − 0.5·cos(2πi/400), whose peak is at
// i = 200. The Povey window is checked only for zeros at both ends.
TEST(Window, KnownShapes) {
    const auto hann = makeWindow(WindowKind::Hann, 400);
    EXPECT_FLOAT_EQ(hann[0], 0.0f);
    EXPECT_FLOAT_EQ(hann[200], 1.0f);
    EXPECT_NEAR(hann[100], 0.5f, 1e-6);
    const auto povey = makeWindow(WindowKind::Povey, 400);
    EXPECT_FLOAT_EQ(povey[0], 0.0f);
    EXPECT_FLOAT_EQ(povey[399], 0.0f);
}

// Needs VANTARO_SHARED_DATA and either python3 or unzip on the path. Extraction goes into a
// directory named after the process id, so concurrent runs use separate directories.
TEST(MelFilterbank, EqualsThePublishedWhisperFilters) {
    const char* shared = std::getenv("VANTARO_SHARED_DATA");
    ASSERT_NE(shared, nullptr) << "VANTARO_SHARED_DATA is not set";
    const fs::path npz = fs::path(shared) / "whisper" / "mel_filters.npz";
    ASSERT_TRUE(fs::exists(npz)) << npz;
    const fs::path dir = fs::temp_directory_path() / ("vantaro-mel-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // An .npz is a zip of .npy files; the Python standard library unpacks it (no NumPy needed).
    const std::string command = "python3 -m zipfile -e '" + npz.string() + "' '" + dir.string() +
                                "' >/dev/null 2>&1 || unzip -qo '" + npz.string() + "' -d '" + dir.string() +
                                "'";
    ASSERT_EQ(std::system(command.c_str()), 0);

    // For both mel counts, the stored matrix has melCount rows by 201 frequency bins. It is
    // compared element by element in row-major order with a mixed absolute and relative tolerance.
    for (std::size_t melCount : {80u, 128u}) {
        std::vector<std::size_t> shape;
        const auto reference = readNpyFloats(dir / ("mel_" + std::to_string(melCount) + ".npy"), shape);
        ASSERT_EQ(shape, (std::vector<std::size_t>{melCount, 201}));
        MelFilterbankOptions options;
        options.melCount = melCount;
        const MelFilterbank filters(options);
        ASSERT_EQ(filters.weights().size(), reference.size());
        for (std::size_t i = 0; i < reference.size(); ++i)
            ASSERT_NEAR(filters.weights()[i], reference[i], 1e-7 + 1e-5 * std::abs(reference[i]))
                << "index " << i;
    }
    fs::remove_all(dir);
}

// Uses the HTK scale without Slaney normalisation and a 64-point FFT, which gives 64 / 2 + 1 = 33
// bins per frame.
TEST(MelFilterbank, ApplySumsTheWeightedBins) {
    MelFilterbankOptions options;
    options.melCount = 10;
    options.fftSize = 64;
    options.scale = MelScale::Htk;
    options.slaneyNormalize = false;
    const MelFilterbank filters(options);
    PowerSpectrogram spectrogram;
    spectrogram.frames = 3;
    spectrogram.bins = 33;
    for (std::size_t i = 0; i < 3 * 33; ++i)
        spectrogram.values.push_back(static_cast<float>(i % 7) + 0.5f);
    // apply writes mel-major output: entry m·frames + t holds filter m applied to frame t, here
    // out[m·3 + t].
    std::vector<float> out(10 * 3);
    filters.apply(spectrogram, out.data());
    for (std::size_t m = 0; m < 10; ++m)
        for (std::size_t t = 0; t < 3; ++t) {
            double expected = 0;
            for (std::size_t k = 0; k < 33; ++k)
                expected += filters.weights()[m * 33 + k] * spectrogram.frame(t)[k];
            EXPECT_NEAR(out[m * 3 + t], expected, 1e-5);
        }
    EXPECT_NEAR(melToHz(hzToMel(4321.0, MelScale::Slaney), MelScale::Slaney), 4321.0, 1e-9);
    // On the Slaney scale, frequencies below 1 kHz are linear at 200/3 Hz per mel, so 1000 Hz maps
    // to 15 mel.
    EXPECT_NEAR(hzToMel(1000.0, MelScale::Slaney), 15.0, 1e-12);
}
