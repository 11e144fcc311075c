#pragma once

// The numeric kernels of the engines. All compute in f32 on row-major data. Unless a function says otherwise:
// pointers are to distinct (non-overlapping) arrays, need no particular alignment, sizes are element counts,
// `ld*` are row strides in elements, preconditions are asserted in debug builds only (callers validate their
// model files first), nothing is allocated on the caller's behalf except internal scratch, and a
// `ThreadPool* pool` of nullptr means ThreadPool::shared(). The vector code path (AVX-512, AVX2 or portable)
// is chosen once at run time from the processor's features; every path computes the same results up to
// float rounding.

#include "engines/core/DType.h"
#include "engines/core/QuantizedMatrix.h"
#include "engines/core/Result.h"
#include "engines/core/Tensor.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vantaro::engines::core {

class ThreadPool;

// ---- Code paths -------------------------------------------------------------------------------------------

enum class KernelPath {
    portable, // plain C++, any x86-64 (or other) processor
    avx2,     // AVX2 + FMA + F16C
    avx512,   // AVX-512 F/BW/VL/DQ + VNNI (bf16 data is widened exactly with shifts, no BF16 instructions)
    // The avx512 path whose linear layers over many activation rows (more than 16: the speech encoder's
    // products), where the caller accepts bf16 products, round the activations and the f16/bf16 weights to
    // bf16 and multiply with AVX512-BF16 dot products, f32 sums: twice the products per instruction, at
    // reduced precision (see linear).
    avx512bf16,
};

// The path in use: the best the processor supports, unless setKernelPath chose another.
KernelPath kernelPath();
// Whether this processor (and operating system) can run `path`.
bool kernelPathSupported(KernelPath path);
// Selects the path for all later kernel calls (tests and benchmarks compare the paths). Returns false and
// changes nothing when the path is not supported. Must not be called while kernels run on other threads.
// The environment variable VANTARO_KERNEL_PATH, set to a path's name, chooses the path a process starts
// with when the processor supports it (to run the engines on a lesser path, or compare them whole).
bool setKernelPath(KernelPath path);
// "portable", "avx2", "avx512", "avx512bf16".
const char* kernelPathName(KernelPath path);

// ---- Conversions ------------------------------------------------------------------------------------------

// out[i] = float(in[i]) for n elements of type `type` (f32, f16, bf16, f64, i8, u8, i16, i32, u16, u32).
void convertToFloat(DType type, const void* in, float* out, std::size_t n);
// out[i] = type(in[i]) for f32, f16 or bf16, rounding to nearest even.
void convertFromFloat(const float* in, DType type, void* out, std::size_t n);

// ---- Dense matrix products (OpenBLAS) ---------------------------------------------------------------------

// What the caller of a linear layer accepts: f32 products only, or bf16 products where the path has them.
enum class Products {
    f32,
    bf16, // on the avx512bf16 path, for many rows (see linear); f32 elsewhere
};

// C = alpha * op(A) * op(B) + beta * C, row-major, op(X) = X or Xᵀ: op(A) is [M, K], op(B) is [K, N], C is
// [M, N]. For attention: scores = Q·Kᵀ, out = P·V. Large products are cut into one block of C per pool
// thread, each multiplied by cblas_sgemm; small ones (and calls from inside a pool job) run as one call on
// the calling thread. OpenBLAS itself is switched to one thread on first use (process-wide): a second set of
// threads fighting the pool for the cores costs more than it brings.
void sgemm(bool transposeA, bool transposeB, std::int64_t M, std::int64_t N, std::int64_t K, float alpha,
           const float* A, std::int64_t lda, const float* B, std::int64_t ldb, float beta, float* C,
           std::int64_t ldc, ThreadPool* pool = nullptr);

// A linear layer: y[M, N] = x[M, K] · Wᵀ (+ bias[N] when bias is not null), with W [N, K] row-major (the
// layout of a `.weight` in safetensors) of type wType (f32, f16 or bf16) and row stride ldw. f16/bf16 weights
// stay compact in memory: each pool thread converts blocks of rows (a few MB) into its own scratch and
// multiplies them with cblas_sgemm; for M <= 16 a direct vectorised product over the pool is used instead.
// With `products` bf16 on the avx512bf16 path, for M > 16 and f16/bf16 weights, x and W are rounded to bf16
// and their exact products summed in f32: each output is then within 2^-8 * sum_k |x[m, k] * w[n, k]| (plus
// the f32 rounding of the sum) of the exact product, instead of about 1e-7 of it.
// y must not alias x.
void linear(const float* x, std::int64_t M, std::int64_t K, std::int64_t ldx, const void* w, DType wType,
            std::int64_t N, std::int64_t ldw, const float* bias, float* y, std::int64_t ldy,
            ThreadPool* pool = nullptr, Products products = Products::f32);

// The same on tensors: x f32 [..., K] contiguous, w [N, K] (f32/f16/bf16), bias f32 [N] or an empty Tensor,
// y f32 [..., N] contiguous, writable, with x's leading dimensions. Fails (domain "Kernels", code 1) with a
// message naming the shapes when they do not fit.
Result<void> linear(const Tensor& x, const Tensor& w, const Tensor& bias, Tensor& y,
                    ThreadPool* pool = nullptr);

// ---- Quantized matrix products (affine group quantization, see QuantizedMatrix) --------------------------

// y[N] = W · x for x [K] (K = W.cols, N = W.rows). The activations are quantized per group to int8 (the
// weights' groups; scale = max|x| / 127) so that the inner products run on integer dot-product instructions
// (AVX-512 VNNI, AVX2 maddubs/madd, or portable integer code); the bias term uses the exact float group sums
// of x. Against dequantize-then-multiply in float the error is at most about
// sum_k |w_k| * (max|x| of k's group) / 254 per output, typically far less. Splits the rows over the pool.
void quantizedMatVec(const QuantizedMatrix& W, const float* x, float* y, ThreadPool* pool = nullptr);

// One product of quantizedMatVecs: y[weights->rows] = *weights · x.
struct QuantizedTarget {
    const QuantizedMatrix* weights = nullptr;
    float* y = nullptr;
};

// Products with the same input x, for matrices with equal cols, bits and group size (a layer's query, key
// and value projections; its gate and up projections): x is quantized once and the rows of all matrices (up
// to 8 per job) are split over the pool in one job. Each output equals its quantizedMatVec.
// `next` (up to 4 matrices): the matrices of the products that come after this one, with another input. Each
// worker, once done here, asks for the first rows it will read there, so that memory is busy through the
// serial steps in between (the requests never fault, so weights unmapped by then do no harm).
void quantizedMatVecs(std::span<const QuantizedTarget> targets, const float* x, ThreadPool* pool = nullptr,
                      std::span<const QuantizedMatrix* const> next = {});

// y[M, N] = x[M, K] · Wᵀ: the same arithmetic for a block of M rows of activations (prompt processing), tiled
// so that each weight group is unpacked once for several activation rows. Equal to M quantizedMatVec calls up
// to float rounding.
void quantizedMatMul(const QuantizedMatrix& W, const float* x, std::int64_t M, std::int64_t ldx, float* y,
                     std::int64_t ldy, ThreadPool* pool = nullptr);

// out[count, W.cols] = the dequantized rows firstRow .. firstRow + count - 1 (embedding look-ups, tests).
void dequantizeRows(const QuantizedMatrix& W, std::int64_t firstRow, std::int64_t count, float* out);

// ---- Normalisation and activations ------------------------------------------------------------------------
// These and the rotary embeddings run on the calling thread: callers split rows or heads over a pool when the
// work is large enough to pay for it.

// For each of `rows` rows of n values (row stride ld, in place allowed): x = exp(x - max) / sum. A row whose
// values are all -infinity (fully masked) becomes all zeros rather than NaN.
void softmax(float* x, std::int64_t rows, std::int64_t n, std::int64_t ld);

// What softmaxRow divided by: the row's largest value and the sum of exp(x - largest) (-infinity and 0 for a
// fully masked row). With them a softmax over part of a run can be rescaled to the whole run's.
struct SoftmaxStats {
    float largest;
    float sum;
};
// softmax of one row of n values in place.
SoftmaxStats softmaxRow(float* x, std::int64_t n);

// y = (x - mean) / sqrt(var + eps) * gamma + beta per row of n values (biased variance, as in PyTorch);
// gamma/beta may be null (1 and 0). x may equal y. Row strides ldx, ldy.
void layerNorm(const float* x, std::int64_t ldx, float* y, std::int64_t ldy, std::int64_t rows,
               std::int64_t n, const float* gamma, const float* beta, float eps);

// y = x / sqrt(mean(x²) + eps) * weight per row of n values; weight may be null (1). x may equal y.
void rmsNorm(const float* x, std::int64_t ldx, float* y, std::int64_t ldy, std::int64_t rows, std::int64_t n,
             const float* weight, float eps);

// In place: x = x * Φ(x) with the error function (PyTorch's default GELU, Whisper's); the vector paths
// evaluate erf to within 1.5e-7.
void gelu(float* x, std::int64_t n);
// In place: the tanh approximation 0.5 x (1 + tanh(√(2/π) (x + 0.044715 x³))).
void geluTanh(float* x, std::int64_t n);
// In place: x = x / (1 + exp(-x)).
void silu(float* x, std::int64_t n);
// out = silu(gate) * up (the gated feed-forward of Llama); out may equal gate or up.
void siluMul(const float* gate, const float* up, float* out, std::int64_t n);
// y += x (residual connections).
void addInPlace(float* y, const float* x, std::int64_t n);
// The largest of n values, NaN left out: -infinity when there is none.
float largest(const float* x, std::int64_t n);

// ---- Attention --------------------------------------------------------------------------------------------

// Attention of one query position over `positions` cached keys and values, for `heads` query heads that share
// them (grouped-query attention): out[h] = softmax(scale * q[h] · keysᵀ) · values. q and out hold `heads`
// rows of headDim floats one after the other; keys and values hold one row of headDim floats per position,
// `ld` floats apart. `scores` is scratch for heads * positions floats. Runs on the calling thread: callers
// split key/value heads over a pool.
// To split a long run of positions into spans that run apart, pass `maxima` and `sums` (`heads` floats each):
// they receive, per head, the largest scaled score of the span and the sum of exp(score - largest) over it,
// from which mergeAttentionSpans combines the spans' outputs.
void attendOneQuery(const float* q, std::int64_t heads, std::int64_t headDim, const float* keys,
                    const float* values, std::int64_t ld, std::int64_t positions, float scale, float* scores,
                    float* out, float* maxima = nullptr, float* sums = nullptr);

// The attention over `spans` spans of positions from each span's attendOneQuery: outs
// [spans][heads][headDim], maxima and sums [spans][heads]. out [heads][headDim] = sum over spans of w *
// out_span / sum of w, with w = sum_span * exp(max_span - largest max): each span's softmax rescaled to the
// whole run's.
void mergeAttentionSpans(const float* outs, const float* maxima, const float* sums, std::int64_t spans,
                         std::int64_t heads, std::int64_t headDim, float* out);

// ---- Rotary position embeddings ---------------------------------------------------------------------------

// inv_freq[i] = theta^(-2i / headDim) for i < headDim / 2.
std::vector<float> ropeInverseFrequencies(std::int64_t headDim, float theta);

// The Llama 3 frequency scaling ("rope_type": "llama3" in config.json): long wavelengths divided by factor,
// short ones kept, smooth in between (lowFreqFactor, highFreqFactor, originalMaxPositions as configured).
std::vector<float> llama3RopeInverseFrequencies(std::int64_t headDim, float theta, float factor,
                                                float lowFreqFactor, float highFreqFactor,
                                                std::int64_t originalMaxPositions);

// Rotates in place the vectors x[t, h, 0 .. headDim) for t < tokens, h < heads; token t (position
// firstPosition + t) starts at x + t * ld, head h at + h * headDim. Angle of pair i: position * invFreq[i].
// interleaved = false pairs element i with i + headDim/2 (the Llama checkpoints' "rotate half" layout);
// interleaved = true pairs 2i with 2i + 1 (the original formulation).
void applyRotary(float* x, std::int64_t tokens, std::int64_t heads, std::int64_t headDim, std::int64_t ld,
                 std::int64_t firstPosition, const float* invFreq, bool interleaved = false);

// The same in two steps, for a model whose every layer rotates the same positions: rotaryAngles writes the
// cosines and sines of positions firstPosition .. firstPosition + tokens - 1, [tokens][headDim / 2] each;
// applyRotaryAngles rotates with them.
void rotaryAngles(std::int64_t tokens, std::int64_t headDim, std::int64_t firstPosition, const float* invFreq,
                  float* cosines, float* sines);
void applyRotaryAngles(float* x, std::int64_t tokens, std::int64_t heads, std::int64_t headDim,
                       std::int64_t ld, const float* cosines, const float* sines, bool interleaved = false);

// ---- Convolution ------------------------------------------------------------------------------------------

// 1-D convolution (cross-correlation, as in PyTorch's Conv1d, groups = 1, dilation 1):
//   y[t, o] = bias[o] + sum_{c, k} w[o, c, k] * x_in(c, t * stride + k - padding)   (zero outside [0, T))
// Input x holds T steps of cin channels: channelsFirst = true means [cin, T] (a log-mel spectrogram),
// false means [T, cin]. Weight w [cout, cin, kernel] of wType (f32, f16, bf16). bias f32 [cout] or null.
// Output y is time-major [tOut, cout], tOut = convOutputLength(...), ready for a transformer's [T, d].
// Runs as im2col + linear, so it needs tOut * cin * kernel floats of scratch.
void conv1d(const float* x, std::int64_t T, std::int64_t cin, bool channelsFirst, const void* w, DType wType,
            std::int64_t cout, std::int64_t kernel, const float* bias, std::int64_t stride,
            std::int64_t padding, float* y, ThreadPool* pool = nullptr, Products products = Products::f32);

// (T + 2 * padding - kernel) / stride + 1, or 0 when the input is shorter than the kernel.
std::int64_t convOutputLength(std::int64_t T, std::int64_t kernel, std::int64_t stride, std::int64_t padding);

} // namespace vantaro::engines::core
