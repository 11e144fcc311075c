// The AVX-512 code path (F, BW, VL, DQ and VNNI): the quantized products run on vpdpbusd, 64 byte products
// per instruction. Compiled with those instruction sets enabled and only called when the processor reports
// them; what gains nothing from wider vectors is taken from the AVX2 path.

#include "engines/core/ActivationRows.h"
#include "engines/core/KernelPaths.h"
#include "engines/core/QuantizedTiles.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vantaro::engines::core::detail {

namespace {

constexpr std::int64_t prefetchDistance = 1024;

// The quantized tile for 2-, 4- and 8-bit weights: one 64-byte chunk of each weight row per step, unpacked
// into `planes` vectors of unsigned values that vpdpbusd multiplies with the matching int8 activation runs.
// The 16 int32 lanes of a chunk are the lanes of the shared activation layout.
template <int Bits>
struct QuantizedTileAvx512 {
    template <int RN, int RM>
    static void run(Tile<RN, RM>& tile, const QuantizedActivations& A, std::int64_t rowBytes) {
        constexpr int P = 8 / Bits;
        __m512 acc[RN][RM];
        for (int i = 0; i < RN; ++i)
            for (int j = 0; j < RM; ++j)
                acc[i][j] = _mm512_setzero_ps();
        const __m512i mask = _mm512_set1_epi8(static_cast<char>((1 << Bits) - 1));
        for (std::int64_t c = 0; c < A.chunks; ++c) {
            const std::int64_t left = rowBytes - c * 64;
            // The last chunk of a row may be partial: a masked load reads only the bytes that exist.
            const __mmask64 present = left >= 64 ? ~__mmask64{0} : ((__mmask64{1} << left) - 1);
            const __m512i laneGroup = _mm512_loadu_si512(A.laneGroup + c * 16);
            const std::int32_t firstGroup = A.chunkGroup[c];
            __m512i planes[RN][P];
            __m512 scale[RN];
            for (int i = 0; i < RN; ++i) {
                // A few rows at a time are too few streams for the hardware prefetcher to cover the memory
                // latency: ask for the weights some chunks ahead (past a row's end this only touches the
                // next).
                _mm_prefetch(reinterpret_cast<const char*>(tile.weights[i] + c * 64 + prefetchDistance),
                             _MM_HINT_T0);
                const __m512i raw = _mm512_maskz_loadu_epi8(present, tile.weights[i] + c * 64);
                for (int p = 0; p < P; ++p)
                    planes[i][p] = Bits == 8 ? raw : _mm512_and_si512(_mm512_srli_epi16(raw, Bits * p), mask);
                scale[i] = _mm512_permutexvar_ps(laneGroup, _mm512_loadu_ps(tile.scales[i] + firstGroup));
            }
            for (int j = 0; j < RM; ++j) {
                const std::int8_t* xq = tile.activations[j] + c * 64 * P;
                const __m512 xScale = _mm512_loadu_ps(tile.laneScales[j] + c * 16);
                __m512i x[P];
                for (int p = 0; p < P; ++p)
                    x[p] = _mm512_loadu_si512(xq + 64 * p);
                for (int i = 0; i < RN; ++i) {
                    __m512i dot = _mm512_dpbusd_epi32(_mm512_setzero_si512(), planes[i][0], x[0]);
                    for (int p = 1; p < P; ++p)
                        dot = _mm512_dpbusd_epi32(dot, planes[i][p], x[p]);
                    acc[i][j] =
                        _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_mul_ps(scale[i], xScale), acc[i][j]);
                }
            }
        }
        for (int i = 0; i < RN; ++i)
            for (int j = 0; j < RM; ++j)
                tile.out[i][j] = _mm512_reduce_add_ps(acc[i][j]);
    }
};

// Scales or biases g .. g + 15 of a row (f16, bf16 or f32) as floats, those outside `present` zero.
inline __m512 loadScalesAvx512(DType type, const void* values, std::int64_t g, __mmask16 present) {
    if (type == DType::f32)
        return _mm512_maskz_loadu_ps(present, static_cast<const float*>(values) + g);
    const __m256i raw = _mm256_maskz_loadu_epi16(present, static_cast<const std::uint16_t*>(values) + g);
    return type == DType::f16 ? _mm512_cvtph_ps(raw)
                              : _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(raw), 16));
}

// The first `left` of 16 lanes (none for left <= 0, all for left >= 16).
inline __mmask16 firstOf16(std::int64_t left) {
    return static_cast<__mmask16>((1u << std::clamp<std::int64_t>(left, 0, 16)) - 1u);
}

// sum_g values[g] * sums[g] over one row of scales or biases, 16 at a time.
inline float dotScalesAvx512(DType type, const void* values, const float* sums, std::int64_t n) {
    __m512 acc = _mm512_setzero_ps();
    for (std::int64_t g = 0; g < n; g += 16) {
        const __mmask16 present = firstOf16(n - g);
        acc = _mm512_fmadd_ps(loadScalesAvx512(type, values, g, present),
                              _mm512_maskz_loadu_ps(present, sums + g), acc);
    }
    return _mm512_reduce_add_ps(acc);
}

// out[g] = values[g] * factors[g] for g < n, in whole vectors of 16: out needs room up to the next multiple
// of 16 (the values past n are zero).
inline void scaleRowAvx512(DType type, const void* values, const float* factors, float* out, std::int64_t n) {
    for (std::int64_t g = 0; g < n; g += 16) {
        const __mmask16 present = firstOf16(n - g);
        _mm512_storeu_ps(out + g, _mm512_mul_ps(loadScalesAvx512(type, values, g, present),
                                                _mm512_maskz_loadu_ps(present, factors + g)));
    }
}

// How a chunk's 16 lanes take their scales from a row's scales (starting at the chunk's first group): in
// general a lane permutation; when a chunk holds exactly one or two whole groups (4-bit weights in groups of
// 128 or 64, 8-bit in groups of 64 or 32), a broadcast of one scale or of two to the lower and upper eight
// lanes. Though the loop waits on memory, the permutation's cost shows: with the broadcasts a single thread
// reads its weights 10-30 % faster, and a decoding step on two threads takes 6 % less time (on eight, when
// memory rather than the cores sets the pace, about the same).
enum class ChunkScales { permuted, one, two };

template <ChunkScales Form>
__attribute__((always_inline)) inline __m512 chunkScalesAvx512(const float* scales, __m512i laneGroup) {
    if constexpr (Form == ChunkScales::one)
        return _mm512_set1_ps(scales[0]);
    else if constexpr (Form == ChunkScales::two)
        return _mm512_mask_broadcastss_ps(_mm512_set1_ps(scales[0]), 0xFF00, _mm_load_ss(scales + 1));
    else
        return _mm512_permutexvar_ps(laneGroup, _mm512_loadu_ps(scales));
}

// One step of matVecRowsAvx512: one chunk of R rows (their bytes in `raws`), accumulated into acc. The rows'
// scales come already multiplied by the activations' group scales (a lane's activation scale is its
// group's), which saves a multiplication per row and chunk. Forced inline with everything it reads passed
// in: otherwise the compiler keeps the accumulators in memory, and each chunk waits for a store to be read
// back.
template <int Bits, int R, ChunkScales Form>
__attribute__((always_inline)) inline void matVecChunkAvx512(const __m512i (&raws)[R], const std::int8_t* xq,
                                                             __m512i laneGroup, const float* const* scales,
                                                             __m512 (&acc)[R]) {
    constexpr int P = 8 / Bits;
    const __m512i mask = _mm512_set1_epi8(static_cast<char>((1 << Bits) - 1));
    __m512i x[P];
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p)
        x[p] = _mm512_loadu_si512(xq + 64 * p);
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {
        __m512i dot = _mm512_setzero_si512();
#pragma GCC unroll 4
        for (int p = 0; p < P; ++p) {
            const __m512i plane =
                Bits == 8 ? raws[i]
                          : _mm512_and_si512(p == 0 ? raws[i] : _mm512_srli_epi16(raws[i], Bits * p), mask);
            dot = _mm512_dpbusd_epi32(dot, plane, x[p]);
        }
        acc[i] =
            _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), chunkScalesAvx512<Form>(scales[i], laneGroup), acc[i]);
    }
}

// Chunk c of R rows `stride` bytes apart from `rows`: all 64 bytes, or the `present` ones of a row's
// partial last chunk.
template <int R, bool Partial = false>
__attribute__((always_inline)) inline void loadChunkAvx512(const std::uint8_t* rows, std::int64_t stride,
                                                           std::int64_t c, __m512i (&raws)[R],
                                                           __mmask64 present = 0) {
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {
        const std::uint8_t* chunk = rows + i * stride + c * 64;
        raws[i] = Partial ? _mm512_maskz_loadu_epi8(present, chunk) : _mm512_loadu_si512(chunk);
    }
}

// How many chunks ahead of their use matVecRowsAvx512 loads the weights. Each chunk's loads are followed by
// about ten vector instructions that need their bytes; loaded just before, those wait in the scheduler
// while the line comes in, and once it is full no further loads (and so no further misses) are issued: the
// memory time and the arithmetic then add up. Loaded a few chunks ahead, the instructions find their bytes
// there. Decoding steps 7-11 % faster with two or eight threads (paired runs, same logits).
constexpr int chunksAhead = 2;

// The matrix-vector product for 4- and 8-bit weights, R rows side by side: y[n + i * rowStride] for n in
// [nBegin, nEnd) and i < R, the bias term computed per row from the activation group sums. With a row stride
// of 1 the R rows of a step are neighbours and a step moves on by R rows; with a larger one (at least
// nEnd - nBegin) the R rows lie in R separate ranges and a step moves each on by one row, so that each
// range is read as one linear run. Either way the rows the next step reads are prefetched while this one
// multiplies, one chunk at a time in the order they will be read (a prefetch never faults, so running past
// the weights is harmless): the hardware prefetcher alone follows few of these streams far enough ahead.
template <int Bits, int R, ChunkScales Form>
void matVecRowsAvx512(const QuantizedMatrix& W, const QuantizedActivations& A, std::int64_t nBegin,
                      std::int64_t nEnd, std::int64_t rowStride, float* y) {
    const std::int64_t rowBytes = W.packedRowWords() * 4;
    const std::int64_t groups = A.groups;
    const std::int64_t fullChunks = rowBytes / 64;
    const std::size_t scaleSize = dtypeSize(W.scaleType);
    const std::int64_t scaleRowBytes = groups * static_cast<std::int64_t>(scaleSize);
    const std::int64_t stride = rowStride * rowBytes;
    const std::int64_t step = rowStride == 1 ? R : 1;
    // The lane permutation reads 16 scales from a chunk's first group: room past the last one.
    const std::int64_t scaleStride = groups + 16;
    thread_local std::vector<float> scaleRows;
    if (scaleRows.size() < static_cast<std::size_t>(R * scaleStride))
        scaleRows.resize(static_cast<std::size_t>(R * scaleStride));
    const auto* base = reinterpret_cast<const std::uint8_t*>(W.packed);
    const auto* scaleBase = static_cast<const std::byte*>(W.scales);
    const auto* biasBase = static_cast<const std::byte*>(W.biases);
    constexpr int P = 8 / Bits;
    // Read through locals: the compiler cannot tell that the stores to y leave A unchanged.
    const std::int8_t* const activations = A.q;
    const std::int32_t* const laneGroups = A.laneGroup;
    const std::int32_t* const chunkGroup = A.chunkGroup;

    // The first step has no step before it to prefetch its rows: ask for all of them at once rather than a
    // few lines per chunk.
    if (nBegin < nEnd)
        for (int i = 0; i < R; ++i)
            for (std::int64_t b = 0; b < rowBytes; b += 64)
                _mm_prefetch(reinterpret_cast<const char*>(base + nBegin * rowBytes + i * stride + b),
                             _MM_HINT_T0);
    for (std::int64_t n0 = nBegin; n0 < nEnd; n0 += step) {
        if (nEnd - n0 < step) {
            // The last few neighbouring rows: one at a time.
            for (std::int64_t n = n0; n < nEnd; ++n)
                matVecRowsAvx512<Bits, 1, Form>(W, A, n, n + 1, 1, y);
            return;
        }
        // The scales and biases are arrays of their own, read a few bytes per row: without a request ahead
        // each step would start with misses that the weights' prefetching does not cover.
        for (int i = 0; i < R; ++i) {
            const std::int64_t next = (n0 + step + i * rowStride) * scaleRowBytes;
            for (std::int64_t b = 0; b < scaleRowBytes; b += 64) {
                _mm_prefetch(reinterpret_cast<const char*>(scaleBase + next + b), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(biasBase + next + b), _MM_HINT_T0);
            }
        }
        float* scales[R];
        for (int i = 0; i < R; ++i) {
            scales[i] = scaleRows.data() + i * scaleStride;
            scaleRowAvx512(W.scaleType, scaleBase + (n0 + i * rowStride) * scaleRowBytes, A.groupScale,
                           scales[i], groups);
        }
        const std::uint8_t* rows = base + n0 * rowBytes;
        const char* nextRows = reinterpret_cast<const char*>(rows + step * rowBytes);
        __m512 acc[R];
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i)
            acc[i] = _mm512_setzero_ps();
        __m512i ahead[chunksAhead][R];
#pragma GCC unroll 4
        for (int d = 0; d < chunksAhead; ++d)
            if (d < fullChunks)
                loadChunkAvx512<R>(rows, stride, d, ahead[d]);
        for (std::int64_t c0 = 0; c0 < fullChunks; c0 += chunksAhead) {
            // Unrolled, so that each slot of `ahead` stays a register.
#pragma GCC unroll 4
            for (int d = 0; d < chunksAhead; ++d) {
                const std::int64_t c = c0 + d;
                if (c >= fullChunks)
                    break;
                const float* chunkScales[R];
#pragma GCC unroll 8
                for (int i = 0; i < R; ++i) {
                    _mm_prefetch(nextRows + i * stride + c * 64, _MM_HINT_T0);
                    chunkScales[i] = scales[i] + chunkGroup[c];
                }
                matVecChunkAvx512<Bits, R, Form>(ahead[d], activations + c * 64 * P,
                                                 _mm512_loadu_si512(laneGroups + c * 16), chunkScales, acc);
                if (c + chunksAhead < fullChunks)
                    loadChunkAvx512<R>(rows, stride, c + chunksAhead, ahead[d]);
            }
        }
        if (fullChunks < A.chunks) {
            // A row's partial last chunk keeps the permutation: its lanes past the row's end map to the row's
            // last group, where a broadcast of a second group would read past the row's scales.
            const std::int64_t c = fullChunks;
            const float* chunkScales[R];
            for (int i = 0; i < R; ++i)
                chunkScales[i] = scales[i] + chunkGroup[c];
            __m512i last[R];
            loadChunkAvx512<R, true>(rows, stride, c, last, (__mmask64{1} << (rowBytes - c * 64)) - 1);
            matVecChunkAvx512<Bits, R, ChunkScales::permuted>(
                last, activations + c * 64 * P, _mm512_loadu_si512(laneGroups + c * 16), chunkScales, acc);
        }
        for (int i = 0; i < R; ++i) {
            const std::int64_t n = n0 + i * rowStride;
            y[n] = _mm512_reduce_add_ps(acc[i]) +
                   dotScalesAvx512(W.scaleType, biasBase + n * scaleRowBytes, A.groupSum, groups);
        }
    }
}

// matVecRowsAvx512 with the chunk scale form that fits W's bit width and group size.
template <int Bits, int R>
void matVecRowsAvx512(const QuantizedMatrix& W, const QuantizedActivations& A, std::int64_t nBegin,
                      std::int64_t nEnd, std::int64_t rowStride, float* y) {
    constexpr std::int64_t chunkValues = 64 * (8 / Bits);
    if (W.groupSize == chunkValues)
        matVecRowsAvx512<Bits, R, ChunkScales::one>(W, A, nBegin, nEnd, rowStride, y);
    else if (2 * W.groupSize == chunkValues)
        matVecRowsAvx512<Bits, R, ChunkScales::two>(W, A, nBegin, nEnd, rowStride, y);
    else
        matVecRowsAvx512<Bits, R, ChunkScales::permuted>(W, A, nBegin, nEnd, rowStride, y);
}

// ---- The 4-bit product of many activation rows (prompt processing) ----
//
// The tiles above take one 64-byte chunk of a few weight rows at a time: per chunk and pair of weight row and
// activation row they pay a conversion to float and two scalings beside two integer products, and each weight
// chunk is unpacked again for every few activation rows. Here a panel of 32 weight rows is first laid out
// across the lanes: lane r of a vector holds four weights of row r, already unpacked to bytes, so that one
// vpdpbusd with four activation values broadcast to every lane advances 16 rows by four products each. The
// integer sums then run over a whole group before one conversion to float for 16 rows at once, and the
// unpacking is paid once per panel instead of once per few activation rows.

constexpr int panelLanes = 16;                       // weight rows across a vector's lanes
constexpr int panelVectors = 2;                      // such vectors side by side
constexpr int panelRows = panelLanes * panelVectors; // rows of a panel
constexpr int panelActivationRows = 6;               // activation rows per pass over a panel

// Which products the panels take: 4-bit weights whose rows are whole chunks, in groups of whole int32 lanes
// that tile a chunk's 16 lanes (32, 64 or 128 values), with the bias term already in y.
bool panelsFit(const QuantizedMatrix& W, const QuantizedActivations& A, bool biasDone) {
    return biasDone && W.bits == 4 && A.planes == 2 && (W.packedRowWords() * 4) % 64 == 0 &&
           W.cols % W.groupSize == 0 && (W.groupSize == 32 || W.groupSize == 64 || W.groupSize == 128);
}

// The weights of one panel: for each half of 16 rows, each int32 lane d of a row (values 8d .. 8d + 7) and
// each plane, a vector whose lane r holds that lane's four plane values of row r as bytes; and the rows'
// scales as float, one vector of 16 rows per half and group.
struct alignas(64) PanelVector {
    float lanes[16]; // or 64 bytes
};
struct WeightPanel {
    std::vector<PanelVector> weights; // [half][dword][plane]
    std::vector<PanelVector> scales;  // [half][group]
    std::vector<float> rowScales;     // one row's scales, converted
};

// The 16 x 16 int32 transpose: out[q] lane r = rows[r] lane q.
inline void transpose16x16(const __m512i (&rows)[16], __m512i (&out)[16]) {
    __m512i t[16], u[16];
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_epi32(rows[2 * i], rows[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_epi32(rows[2 * i], rows[2 * i + 1]);
    }
    // u[4i + k], 128-bit lane L: int32 4L + k of rows 4i .. 4i + 3.
    for (int i = 0; i < 4; ++i) {
        u[4 * i] = _mm512_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 1] = _mm512_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 2] = _mm512_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
        u[4 * i + 3] = _mm512_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
    }
    for (int k = 0; k < 4; ++k) {
        const __m512i lowA = _mm512_shuffle_i32x4(u[k], u[4 + k], _MM_SHUFFLE(1, 0, 1, 0));
        const __m512i highA = _mm512_shuffle_i32x4(u[k], u[4 + k], _MM_SHUFFLE(3, 2, 3, 2));
        const __m512i lowB = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], _MM_SHUFFLE(1, 0, 1, 0));
        const __m512i highB = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], _MM_SHUFFLE(3, 2, 3, 2));
        out[k] = _mm512_shuffle_i32x4(lowA, lowB, _MM_SHUFFLE(2, 0, 2, 0));
        out[4 + k] = _mm512_shuffle_i32x4(lowA, lowB, _MM_SHUFFLE(3, 1, 3, 1));
        out[8 + k] = _mm512_shuffle_i32x4(highA, highB, _MM_SHUFFLE(2, 0, 2, 0));
        out[12 + k] = _mm512_shuffle_i32x4(highA, highB, _MM_SHUFFLE(3, 1, 3, 1));
    }
}

// Lays out rows n0 .. n0 + 31 of W (rows past nEnd repeat the last one) as a WeightPanel.
void fillPanel(const QuantizedMatrix& W, std::int64_t n0, std::int64_t nEnd, WeightPanel& panel) {
    const std::int64_t rowBytes = W.packedRowWords() * 4;
    const std::int64_t chunks = rowBytes / 64;
    const std::int64_t dwords = chunks * 16;
    const std::int64_t groups = W.groupsPerRow();
    panel.weights.resize(static_cast<std::size_t>(panelVectors * dwords * 2));
    panel.scales.resize(static_cast<std::size_t>(panelVectors * groups));
    panel.rowScales.resize(static_cast<std::size_t>((groups + 15) / 16 * 16));
    const auto* base = reinterpret_cast<const std::uint8_t*>(W.packed);
    const __m512i mask = _mm512_set1_epi8(0x0F);
    const std::size_t scaleSize = dtypeSize(W.scaleType);
    // All of the panel's lines requested up front: its rows are read 16 side by side, a few lines each
    // before the arithmetic on them, too few misses in flight to cover the memory's latency.
    const std::int64_t scaleRowBytes = groups * static_cast<std::int64_t>(dtypeSize(W.scaleType));
    const std::int64_t present = std::min<std::int64_t>(panelRows, nEnd - n0);
    for (std::int64_t b = 0; b < present * scaleRowBytes; b += 64)
        _mm_prefetch(static_cast<const char*>(W.scales) + n0 * scaleRowBytes + b, _MM_HINT_T0);
    for (std::int64_t b = 0; b < present * rowBytes; b += 64)
        _mm_prefetch(reinterpret_cast<const char*>(base + n0 * rowBytes + b), _MM_HINT_T0);
    for (int half = 0; half < panelVectors; ++half) {
        const std::uint8_t* rows[panelLanes];
        float* scales = panel.scales[static_cast<std::size_t>(half * groups)].lanes;
        for (int r = 0; r < panelLanes; ++r) {
            const std::int64_t row = std::min(n0 + half * panelLanes + r, nEnd - 1);
            rows[r] = base + row * rowBytes;
            const std::byte* rowScales = static_cast<const std::byte*>(W.scales) + row * groups * scaleSize;
            for (std::int64_t g = 0; g < groups; g += 16)
                _mm512_storeu_ps(panel.rowScales.data() + g,
                                 loadScalesAvx512(W.scaleType, rowScales, g, firstOf16(groups - g)));
            for (std::int64_t g = 0; g < groups; ++g)
                scales[g * panelLanes + r] = panel.rowScales[static_cast<std::size_t>(g)];
        }
        PanelVector* out = panel.weights.data() + half * dwords * 2;
        for (std::int64_t c = 0; c < chunks; ++c) {
            __m512i chunk[16], lanes[16];
            for (int r = 0; r < panelLanes; ++r)
                chunk[r] = _mm512_loadu_si512(rows[r] + c * 64);
            transpose16x16(chunk, lanes);
            for (int q = 0; q < 16; ++q) {
                _mm512_store_si512(out + (c * 16 + q) * 2, _mm512_and_si512(lanes[q], mask));
                _mm512_store_si512(out + (c * 16 + q) * 2 + 1,
                                   _mm512_and_si512(_mm512_srli_epi16(lanes[q], 4), mask));
            }
        }
    }
}

// y[m, n0 .. n0 + rows) += the panel times activation rows m0 .. m0 + RM, for groups of GroupDwords int32
// lanes (8 values each). Requests `ahead` bytes from `next` on, spread over the groups: the weights of the
// next panel, which laying it out would otherwise wait for line by line (a quarter of the product's time).
template <int RM, int GroupDwords>
void panelProductRows(const WeightPanel& panel, const QuantizedActivations& A, std::int64_t m0, float* y,
                      std::int64_t ldy, std::int64_t n0, int rows, const char* next = nullptr,
                      std::int64_t ahead = 0) {
    const std::int64_t aheadPerGroup = (ahead / A.groups + 63) / 64 * 64;
    const std::int64_t groups = A.groups;
    const std::int64_t halfStride = groups * GroupDwords * 2;
    const PanelVector* weights = panel.weights.data();
    const PanelVector* scales = panel.scales.data();
    const std::int8_t* xq[RM];
    const float* xScale[RM];
    for (int j = 0; j < RM; ++j) {
        xq[j] = A.q + (m0 + j) * A.rowValues();
        xScale[j] = A.groupScale + (m0 + j) * groups;
    }
    __m512 sums[panelVectors][RM];
    for (int h = 0; h < panelVectors; ++h)
        for (int j = 0; j < RM; ++j)
            sums[h][j] = _mm512_setzero_ps();
    for (std::int64_t g = 0; g < groups; ++g) {
        for (std::int64_t b = g * aheadPerGroup; b < std::min(ahead, (g + 1) * aheadPerGroup); b += 64)
            _mm_prefetch(next + b, _MM_HINT_T0);
        __m512i dots[panelVectors][RM];
        for (int h = 0; h < panelVectors; ++h)
            for (int j = 0; j < RM; ++j)
                dots[h][j] = _mm512_setzero_si512();
#pragma GCC unroll 16
        for (int i = 0; i < GroupDwords; ++i) {
            const std::int64_t d = g * GroupDwords + i;
            // Activation values of lane d: chunk d / 16, byte 4 * (d % 16) of each plane's run.
            const std::int64_t at = (d >> 4) * 128 + (d & 15) * 4;
#pragma GCC unroll 2
            for (int p = 0; p < 2; ++p) {
                const __m512i w0 = _mm512_load_si512(weights + d * 2 + p);
                const __m512i w1 = _mm512_load_si512(weights + halfStride + d * 2 + p);
#pragma GCC unroll 8
                for (int j = 0; j < RM; ++j) {
                    std::int32_t four;
                    std::memcpy(&four, xq[j] + at + p * 64, sizeof four);
                    const __m512i x = _mm512_set1_epi32(four);
                    dots[0][j] = _mm512_dpbusd_epi32(dots[0][j], w0, x);
                    dots[1][j] = _mm512_dpbusd_epi32(dots[1][j], w1, x);
                }
            }
        }
#pragma GCC unroll 2
        for (int h = 0; h < panelVectors; ++h) {
            const __m512 rowScales = _mm512_load_ps(scales[h * groups + g].lanes);
#pragma GCC unroll 8
            for (int j = 0; j < RM; ++j)
                sums[h][j] =
                    _mm512_fmadd_ps(_mm512_cvtepi32_ps(dots[h][j]),
                                    _mm512_mul_ps(rowScales, _mm512_set1_ps(xScale[j][g])), sums[h][j]);
        }
    }
    for (int h = 0; h < panelVectors; ++h) {
        const __mmask16 present = firstOf16(rows - h * panelLanes);
        for (int j = 0; j < RM; ++j) {
            float* out = y + (m0 + j) * ldy + n0 + h * panelLanes;
            _mm512_mask_storeu_ps(out, present,
                                  _mm512_add_ps(_mm512_maskz_loadu_ps(present, out), sums[h][j]));
        }
    }
}

// panelProductRows for the last `left` activation rows (fewer than panelActivationRows), the count as its
// template parameter.
template <int GroupDwords, int RM = 1>
void panelProductLastRows(int left, const WeightPanel& panel, const QuantizedActivations& A, std::int64_t m0,
                          float* y, std::int64_t ldy, std::int64_t n0, int rows) {
    if constexpr (RM < panelActivationRows) {
        if (left == RM)
            panelProductRows<RM, GroupDwords>(panel, A, m0, y, ldy, n0, rows);
        else
            panelProductLastRows<GroupDwords, RM + 1>(left, panel, A, m0, y, ldy, n0, rows);
    }
}

template <int GroupDwords>
void panelProductAvx512(const QuantizedMatrix& W, const QuantizedActivations& A, std::int64_t nBegin,
                        std::int64_t nEnd, std::int64_t mBegin, std::int64_t mEnd, float* y,
                        std::int64_t ldy) {
    thread_local WeightPanel panel;
    for (std::int64_t n0 = nBegin; n0 < nEnd; n0 += panelRows) {
        fillPanel(W, n0, nEnd, panel);
        const int rows = static_cast<int>(std::min<std::int64_t>(panelRows, nEnd - n0));
        // The next panel's rows follow these in memory (the next work item's, past nEnd).
        const std::int64_t nextRows = std::clamp<std::int64_t>(W.rows - n0 - panelRows, 0, panelRows);
        const char* next = reinterpret_cast<const char*>(W.packed + (n0 + panelRows) * W.packedRowWords());
        const std::int64_t ahead = nextRows * W.packedRowWords() * 4;
        // Spread over all passes: requested in a burst, most of them would find the queue of misses full.
        const std::int64_t passes = std::max<std::int64_t>(1, (mEnd - mBegin) / panelActivationRows);
        const std::int64_t perPass = (ahead / passes + 63) / 64 * 64;
        std::int64_t m0 = mBegin;
        for (std::int64_t pass = 0; m0 + panelActivationRows <= mEnd; m0 += panelActivationRows, ++pass) {
            const std::int64_t from = std::min(ahead, pass * perPass);
            panelProductRows<panelActivationRows, GroupDwords>(panel, A, m0, y, ldy, n0, rows, next + from,
                                                               std::min(perPass, ahead - from));
        }
        panelProductLastRows<GroupDwords>(static_cast<int>(mEnd - m0), panel, A, m0, y, ldy, n0, rows);
    }
}

void quantizedProductAvx512(const QuantizedMatrix& W, const QuantizedActivations& A, std::int64_t nBegin,
                            std::int64_t nEnd, std::int64_t mBegin, std::int64_t mEnd, float* y,
                            std::int64_t ldy, bool biasDone) {
    if (mEnd - mBegin == 1 && !biasDone && (W.bits == 4 || W.bits == 8)) {
        float* row = y + mBegin * ldy;
        const QuantizedActivations one = A.row(mBegin);
        if (W.bits == 4)
            matVecRowsAvx512<4, 4>(W, one, nBegin, nEnd, 1, row);
        else
            matVecRowsAvx512<8, 4>(W, one, nBegin, nEnd, 1, row);
        return;
    }
    if (panelsFit(W, A, biasDone)) {
        if (W.groupSize == 32)
            panelProductAvx512<4>(W, A, nBegin, nEnd, mBegin, mEnd, y, ldy);
        else if (W.groupSize == 64)
            panelProductAvx512<8>(W, A, nBegin, nEnd, mBegin, mEnd, y, ldy);
        else
            panelProductAvx512<16>(W, A, nBegin, nEnd, mBegin, mEnd, y, ldy);
        return;
    }
    switch (W.bits) {
    case 4:
        driveTiles<QuantizedTileAvx512<4>, 4, 3, 8>(W, A, nBegin, nEnd, mBegin, mEnd, y, ldy, biasDone);
        break;
    case 8:
        driveTiles<QuantizedTileAvx512<8>, 4, 4, 8>(W, A, nBegin, nEnd, mBegin, mEnd, y, ldy, biasDone);
        break;
    case 2:
        driveTiles<QuantizedTileAvx512<2>, 4, 2, 4>(W, A, nBegin, nEnd, mBegin, mEnd, y, ldy, biasDone);
        break;
    default:
        portableQuantizedProduct(W, A, nBegin, nEnd, mBegin, mEnd, y, ldy, biasDone);
        break;
    }
}

// matVecRanges ranges of rows rowStride apart, side by side (see matVecRowsAvx512).
void quantizedMatVecStreamsAvx512(const QuantizedMatrix& W, const QuantizedActivations& A,
                                  std::int64_t nBegin, std::int64_t nEnd, std::int64_t rowStride, float* y) {
    if (W.bits == 4)
        matVecRowsAvx512<4, matVecRanges>(W, A, nBegin, nEnd, rowStride, y);
    else if (W.bits == 8)
        matVecRowsAvx512<8, matVecRanges>(W, A, nBegin, nEnd, rowStride, y);
    else
        for (int i = 0; i < matVecRanges; ++i)
            quantizedProductAvx512(W, A, nBegin + i * rowStride, nEnd + i * rowStride, 0, 1, y, W.rows,
                                   false);
}

// How far ahead the attention kernels prefetch, in rows.
constexpr std::int64_t rowsAhead = 16;

// The attention kernels below load a row's vectors this many vectors ahead of the arithmetic that uses them,
// as matVecRowsAvx512 does with its chunks (see chunksAhead): decoding attention 10-12 % faster (paired
// runs over 600 and 3,000 positions, same results).
constexpr int vectorsAhead = 4;

// Dot products of up to four activation rows x with R rows of f32 weights at a time: rows first + r * stride
// + i of w for r < R, i < count. 16 values per step.
template <int M, int R>
void dotRowsAnyWidthF32Avx512(const float* x, std::int64_t K, std::int64_t ldx, const float* w,
                              std::int64_t ldw, std::int64_t first, std::int64_t count, std::int64_t stride,
                              float* y, std::int64_t ldy) {
    const std::int64_t full = K / 16 * 16;
    const __mmask16 tail = static_cast<__mmask16>((1u << (K - full)) - 1u);
    for (std::int64_t i = 0; i < count; ++i) {
        const float* rows[R];
        __m512 acc[R][M];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            rows[r] = w + (first + r * stride + i) * ldw;
            // The rows come from memory one after the other, mostly across page boundaries, where the
            // hardware prefetcher stops: ask for the row a few rows ahead.
            for (std::int64_t k = 0; k < K; k += 16)
                _mm_prefetch(reinterpret_cast<const char*>(rows[r] + rowsAhead * ldw + k), _MM_HINT_T0);
#pragma GCC unroll 4
            for (int m = 0; m < M; ++m)
                acc[r][m] = _mm512_setzero_ps();
        }
        for (std::int64_t k = 0; k < full; k += 16) {
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                const __m512 weights = _mm512_loadu_ps(rows[r] + k);
#pragma GCC unroll 4
                for (int m = 0; m < M; ++m)
                    acc[r][m] = _mm512_fmadd_ps(weights, _mm512_loadu_ps(x + m * ldx + k), acc[r][m]);
            }
        }
        if (tail) {
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                const __m512 weights = _mm512_maskz_loadu_ps(tail, rows[r] + full);
#pragma GCC unroll 4
                for (int m = 0; m < M; ++m)
                    acc[r][m] =
                        _mm512_fmadd_ps(weights, _mm512_maskz_loadu_ps(tail, x + m * ldx + full), acc[r][m]);
            }
        }
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
            for (int m = 0; m < M; ++m)
                y[m * ldy + first + r * stride + i] = _mm512_reduce_add_ps(acc[r][m]);
    }
}

// dotRowsAnyWidthF32Avx512 for rows of exactly V vectors (K = 16 * V, the head sizes 64 and 128): the
// same sums in the same order, with each vector loaded vectorsAhead vectors before it is used (from the next
// row at a row's end).
template <int M, int R, int V>
void dotWholeRowsF32Avx512(const float* x, std::int64_t ldx, const float* w, std::int64_t ldw,
                           std::int64_t first, std::int64_t count, std::int64_t stride, float* y,
                           std::int64_t ldy) {
    static_assert(V >= vectorsAhead);
    const auto row = [&](std::int64_t i, int r) { return w + (first + r * stride + i) * ldw; };
    __m512 ahead[vectorsAhead][R];
    if (count > 0)
#pragma GCC unroll 8
        for (int k = 0; k < vectorsAhead; ++k)
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r)
                ahead[k][r] = _mm512_loadu_ps(row(0, r) + 16 * k);
    for (std::int64_t i = 0; i < count; ++i) {
        __m512 acc[R][M];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            // See dotRowsAnyWidthF32Avx512.
            for (int k = 0; k < V; ++k)
                _mm_prefetch(reinterpret_cast<const char*>(row(i, r) + rowsAhead * ldw + 16 * k),
                             _MM_HINT_T0);
#pragma GCC unroll 4
            for (int m = 0; m < M; ++m)
                acc[r][m] = _mm512_setzero_ps();
        }
        const bool more = i + 1 < count;
#pragma GCC unroll 8
        for (int k = 0; k < V; ++k) {
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                const __m512 weights = ahead[k % vectorsAhead][r];
#pragma GCC unroll 4
                for (int m = 0; m < M; ++m)
                    acc[r][m] = _mm512_fmadd_ps(weights, _mm512_loadu_ps(x + m * ldx + 16 * k), acc[r][m]);
                if (k + vectorsAhead < V)
                    ahead[k % vectorsAhead][r] = _mm512_loadu_ps(row(i, r) + 16 * (k + vectorsAhead));
                else if (more)
                    ahead[k % vectorsAhead][r] = _mm512_loadu_ps(row(i + 1, r) + 16 * (k + vectorsAhead - V));
            }
        }
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
            for (int m = 0; m < M; ++m)
                y[m * ldy + first + r * stride + i] = _mm512_reduce_add_ps(acc[r][m]);
    }
}

template <int M, int R>
void dotRowsF32Avx512(const float* x, std::int64_t K, std::int64_t ldx, const float* w, std::int64_t ldw,
                      std::int64_t first, std::int64_t count, std::int64_t stride, float* y,
                      std::int64_t ldy) {
    if (K == 128)
        dotWholeRowsF32Avx512<M, R, 8>(x, ldx, w, ldw, first, count, stride, y, ldy);
    else if (K == 64)
        dotWholeRowsF32Avx512<M, R, 4>(x, ldx, w, ldw, first, count, stride, y, ldy);
    else
        dotRowsAnyWidthF32Avx512<M, R>(x, K, ldx, w, ldw, first, count, stride, y, ldy);
}

// Rows [nBegin, nEnd) of f32 weights (the cached keys of attention) against up to four activation rows; f16
// and bf16 weights take the AVX2 code. A head's keys lie in memory as one linear run, which one core reading
// row after row streams at a fraction of the memory's speed: a long run is read as four quarters side by side
// (rows i, q + i, 2q + i and 3q + i), a shorter one as two halves. Four rather than two since the rows are
// loaded ahead of their arithmetic (dotWholeRowsF32Avx512): attention over 700 and 3,000 positions 6-10 %
// faster, decoding steps 1-2 % (paired runs in one process; before that, two had been the better).
template <int M>
void linearRowsF32Avx512(const float* x, std::int64_t K, std::int64_t ldx, const float* w, std::int64_t ldw,
                         std::int64_t nBegin, std::int64_t nEnd, float* y, std::int64_t ldy) {
    std::int64_t n = nBegin;
    if (nEnd - nBegin >= 4 * rowsAhead) {
        const std::int64_t quarter = (nEnd - nBegin) / 4;
        dotRowsF32Avx512<M, 4>(x, K, ldx, w, ldw, n, quarter, quarter, y, ldy);
        n += 4 * quarter;
    } else if (nEnd - nBegin >= 2 * rowsAhead) {
        const std::int64_t half = (nEnd - nBegin) / 2;
        dotRowsF32Avx512<M, 2>(x, K, ldx, w, ldw, n, half, half, y, ldy);
        n += 2 * half;
    }
    dotRowsF32Avx512<M, 1>(x, K, ldx, w, ldw, n, nEnd - n, 0, y, ldy);
}

void linearSmallMAvx512(const float* x, std::int64_t M, std::int64_t K, std::int64_t ldx, const void* w,
                        DType wType, std::int64_t ldw, std::int64_t nBegin, std::int64_t nEnd, float* y,
                        std::int64_t ldy) {
    if (wType != DType::f32) {
        avx2Kernels()->linearSmallM(x, M, K, ldx, w, wType, ldw, nBegin, nEnd, y, ldy);
        return;
    }
    const auto* weights = static_cast<const float*>(w);
    withRowCount(
        M, [&]<int Rows>() { linearRowsF32Avx512<Rows>(x, K, ldx, weights, ldw, nBegin, nEnd, y, ldy); });
}

// weightedRowSumRowsAvx512 (below) for rows of exactly C vectors: the same sums in the same order, with each
// vector of the value rows loaded vectorsAhead vectors before it is used (from the next row at a row's end).
template <int M, int C>
void weightedRowSumOnePassAvx512(const float* p, std::int64_t ldp, std::int64_t T, const float* v,
                                 std::int64_t ldv, float* out, std::int64_t ldout) {
    static_assert(C >= vectorsAhead);
    __m512 acc[M][C];
#pragma GCC unroll 4
    for (int m = 0; m < M; ++m)
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c)
            acc[m][c] = _mm512_setzero_ps();
    __m512 ahead[vectorsAhead];
    if (T > 0)
#pragma GCC unroll 8
        for (int c = 0; c < vectorsAhead; ++c)
            ahead[c] = _mm512_loadu_ps(v + 16 * c);
    for (std::int64_t t = 0; t < T; ++t) {
        const float* row = v + t * ldv;
        for (int c = 0; c < C; ++c)
            _mm_prefetch(reinterpret_cast<const char*>(row + rowsAhead * ldv + 16 * c), _MM_HINT_T0);
        const bool more = t + 1 < T;
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            const __m512 values = ahead[c % vectorsAhead];
            if (c + vectorsAhead < C)
                ahead[c % vectorsAhead] = _mm512_loadu_ps(row + 16 * (c + vectorsAhead));
            else if (more)
                ahead[c % vectorsAhead] = _mm512_loadu_ps(row + ldv + 16 * (c + vectorsAhead - C));
#pragma GCC unroll 4
            for (int m = 0; m < M; ++m)
                acc[m][c] = _mm512_fmadd_ps(_mm512_set1_ps(p[m * ldp + t]), values, acc[m][c]);
        }
    }
#pragma GCC unroll 4
    for (int m = 0; m < M; ++m)
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c)
            _mm512_storeu_ps(out + m * ldout + 16 * c, acc[m][c]);
}

// weightedRowSum for M query rows: 16 * C output columns at a time in C * M accumulators (a head of 128
// values in one pass for up to three rows), then 16 at a time (masked at the end), each value row read once
// per column block.
template <int M, int C = (M <= 3 ? 8 : 4)>
void weightedRowSumRowsAvx512(const float* p, std::int64_t ldp, std::int64_t T, const float* v,
                              std::int64_t ldv, std::int64_t n, float* out, std::int64_t ldout) {
    if (n == 16 * C) {
        weightedRowSumOnePassAvx512<M, C>(p, ldp, T, v, ldv, out, ldout);
        return;
    }
    std::int64_t j = 0;
    for (; j + 16 * C <= n; j += 16 * C) {
        __m512 acc[M][C];
#pragma GCC unroll 4
        for (int m = 0; m < M; ++m)
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c)
                acc[m][c] = _mm512_setzero_ps();
        for (std::int64_t t = 0; t < T; ++t) {
            const float* row = v + t * ldv + j;
            if (j == 0) // the first pass brings whole rows; later passes find them in the cache
                for (std::int64_t k = 0; k < n; k += 16)
                    _mm_prefetch(reinterpret_cast<const char*>(row + rowsAhead * ldv + k), _MM_HINT_T0);
#pragma GCC unroll 4
            for (int m = 0; m < M; ++m) {
                const __m512 weight = _mm512_set1_ps(p[m * ldp + t]);
#pragma GCC unroll 8
                for (int c = 0; c < C; ++c)
                    acc[m][c] = _mm512_fmadd_ps(weight, _mm512_loadu_ps(row + 16 * c), acc[m][c]);
            }
        }
#pragma GCC unroll 4
        for (int m = 0; m < M; ++m)
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c)
                _mm512_storeu_ps(out + m * ldout + j + 16 * c, acc[m][c]);
    }
    for (; j < n; j += 16) {
        const __mmask16 present = firstOf16(n - j);
        __m512 acc[M];
#pragma GCC unroll 4
        for (int m = 0; m < M; ++m)
            acc[m] = _mm512_setzero_ps();
        for (std::int64_t t = 0; t < T; ++t) {
            const __m512 values = _mm512_maskz_loadu_ps(present, v + t * ldv + j);
#pragma GCC unroll 4
            for (int m = 0; m < M; ++m)
                acc[m] = _mm512_fmadd_ps(_mm512_set1_ps(p[m * ldp + t]), values, acc[m]);
        }
#pragma GCC unroll 4
        for (int m = 0; m < M; ++m)
            _mm512_mask_storeu_ps(out + m * ldout + j, present, acc[m]);
    }
}

void weightedRowSumAvx512(const float* p, std::int64_t M, std::int64_t ldp, std::int64_t T, const float* v,
                          std::int64_t ldv, std::int64_t n, float* out, std::int64_t ldout) {
    withRowCount(M, [&]<int Rows>() { weightedRowSumRowsAvx512<Rows>(p, ldp, T, v, ldv, n, out, ldout); });
}

// The sum of the 16 lanes, paired as the generic code pairs its partial sums (l with l + 8, then + 4, + 2,
// + 1), so that both paths give the same group sums to the bit.
inline float pairwiseSum(__m512 v) {
    const __m256 eight = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
    const __m128 four = _mm_add_ps(_mm256_castps256_ps128(eight), _mm256_extractf128_ps(eight, 1));
    const __m128 two = _mm_add_ps(four, _mm_movehl_ps(four, four));
    return _mm_cvtss_f32(_mm_add_ss(two, _mm_shuffle_ps(two, two, 1)));
}

// quantizeActivationRow for 8- and 4-bit weights (one or two planes) and groups of a multiple of 32 values:
// the same values as the generic code, written straight into the planes (32 values per step, all in one
// group), where the generic code quantizes in natural order and then regroups byte by byte. This runs on
// one thread before every matrix-vector product, while the other threads wait.
template <int Planes>
void quantizeActivationRowAvx512For(const float* x, std::int64_t K, std::int64_t G, std::int64_t chunks,
                                    std::int8_t* q, float* groupScale, float* groupSum, float* laneScale) {
    const std::int64_t groups = K / G;
    constexpr std::int64_t valuesPerChunk = 64 * Planes;
    thread_local std::vector<float> inverse;
    inverse.resize(static_cast<std::size_t>(groups));
    const __m512 magnitude = _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff));
    for (std::int64_t g = 0; g < groups; ++g) {
        __m512 maxima = _mm512_setzero_ps();
        __m512 sums = _mm512_setzero_ps();
        for (std::int64_t k = g * G; k < (g + 1) * G; k += 16) {
            const __m512 v = _mm512_loadu_ps(x + k);
            maxima = _mm512_max_ps(maxima, _mm512_and_ps(v, magnitude));
            sums = _mm512_add_ps(sums, v);
        }
        const float maximum = _mm512_reduce_max_ps(maxima);
        groupScale[g] = maximum / 127.0f;
        groupSum[g] = pairwiseSum(sums);
        inverse[static_cast<std::size_t>(g)] = maximum > 0.0f ? 127.0f / maximum : 0.0f;
    }
    const __m512i low = _mm512_set1_epi32(-127);
    const __m512i high = _mm512_set1_epi32(127);
    // Positions of the even and of the odd values among 32 (two vectors side by side).
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    for (std::int64_t c = 0; c < chunks; ++c) {
        std::int8_t* to = q + c * valuesPerChunk;
        for (std::int64_t part = 0; part < valuesPerChunk / 32; ++part) {
            const std::int64_t first = c * valuesPerChunk + part * 32;
            // Past the end of the row the values are zero (loads masked off, scale of the last group).
            const __m512 scale =
                _mm512_set1_ps(inverse[static_cast<std::size_t>(std::min(first / G, groups - 1))]);
            const auto quantize = [&](std::int64_t at) {
                const __m512 v = _mm512_maskz_loadu_ps(firstOf16(K - at), x + at);
                return _mm512_min_epi32(_mm512_max_epi32(_mm512_cvtps_epi32(_mm512_mul_ps(v, scale)), low),
                                        high);
            };
            const __m512i a = quantize(first);
            const __m512i b = quantize(first + 16);
            if constexpr (Planes == 1) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to + part * 32), _mm512_cvtepi32_epi8(a));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to + part * 32 + 16), _mm512_cvtepi32_epi8(b));
            } else {
                // Value 2i of the chunk goes to byte i of plane 0, value 2i + 1 to byte i of plane 1.
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to + part * 16),
                                 _mm512_cvtepi32_epi8(_mm512_permutex2var_epi32(a, evens, b)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 64 + part * 16),
                                 _mm512_cvtepi32_epi8(_mm512_permutex2var_epi32(a, odds, b)));
            }
        }
    }
    fillLaneScales<Planes>(K, G, chunks, groupScale, laneScale);
}

void quantizeActivationRowAvx512(const float* x, std::int64_t K, std::int64_t groupSize, int planes,
                                 std::int64_t chunks, std::int8_t* q, float* groupScale, float* groupSum,
                                 float* laneScale) {
    if (groupSize % 32 == 0 && K % groupSize == 0 && planes == 2)
        quantizeActivationRowAvx512For<2>(x, K, groupSize, chunks, q, groupScale, groupSum, laneScale);
    else if (groupSize % 32 == 0 && K % groupSize == 0 && planes == 1)
        quantizeActivationRowAvx512For<1>(x, K, groupSize, chunks, q, groupScale, groupSum, laneScale);
    else
        quantizeActivationRowImpl(x, K, groupSize, planes, chunks, q, groupScale, groupSum, laneScale);
}

} // namespace

const KernelTable* avx512Kernels() {
    const KernelTable* base = avx2Kernels();
    if (!base)
        return nullptr;
    static const KernelTable table = [base] {
        KernelTable t = *base;
        t.quantizedProduct = quantizedProductAvx512;
        t.quantizeActivationRow = quantizeActivationRowAvx512;
        t.linearSmallM = linearSmallMAvx512;
        t.weightedRowSum = weightedRowSumAvx512;
        t.quantizedMatVecStreams = quantizedMatVecStreamsAvx512;
        // Laying out a panel of weight rows costs about as much as its product with 20 activation rows.
        t.quantizedActivationBlock = 240;
        return t;
    }();
    return &table;
}

} // namespace vantaro::engines::core::detail
