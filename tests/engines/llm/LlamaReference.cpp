/*
 * Computes reference logits for a token sequence by reading a model folder's config and
 * safetensors weights, widening every weight to double and running a plain Llama forward pass.
 * Weights turns named tensors into dense row-major matrices and vectors, dequantizing quantized
 * layers on the way. referenceLogits chains the helpers for each layer: RMS norm, Q/K/V
 * projections, rotary rotation, causal grouped-query attention and output projection added to the
 * residual, then a second norm and a gated MLP added to the residual. Every weight is converted
 * again on each use, and the result holds one row of vocabularySize logits for each input
 * position.
 */
#include "LlamaReference.h"

#include "engines/core/Kernels.h"
#include "engines/core/QuantizedMatrix.h"
#include "engines/core/Safetensors.h"
#include "engines/llm/Llama.h"

#include <cmath>
#include <stdexcept>

namespace vantaro::tests {

namespace {

using namespace vantaro::engines;
using Matrix = std::vector<double>; // row-major

// Holds the opened safetensors file and the config's optional quantization; neither matrix() nor
// vector() caches, so each call converts the tensor afresh.
struct Weights {
    core::Safetensors file;
    std::optional<llm::LlamaConfig::Quantization> q;

    // The dequantized (or converted) [rows, cols] matrix of a linear layer.
    Matrix matrix(const std::string& name, std::int64_t rows, std::int64_t cols) const {
        // The rows*cols float buffer bounds how much the conversion below writes; it is widened to
        // double on return.
        std::vector<float> f(static_cast<std::size_t>(rows * cols));
        auto w = file.tensor(name + ".weight");
        if (!w)
            throw std::runtime_error(w.error().message);
        // A ".scales" tensor beside the weight marks the layer as quantized: the weight, scales
        // and ".biases" tensors are combined with the config's bits and group size, and rows 0 to
        // rows are dequantized into f.
        if (file.contains(name + ".scales")) {
            auto m = core::QuantizedMatrix::fromTensors(
                *w, *file.tensor(name + ".scales"), *file.tensor(name + ".biases"), q->bits, q->groupSize);
            core::dequantizeRows(*m, 0, rows, f.data());
        } else {
            // Unquantized weights are converted from their stored dtype; f.size() limits the count
            // to rows*cols elements.
            core::convertToFloat(w->dtype(), w->raw(), f.data(), f.size());
        }
        return Matrix(f.begin(), f.end());
    }
    // Reads n elements of a one-dimensional tensor, such as an RMS norm gain, under its full name.
    std::vector<double> vector(const std::string& name, std::int64_t n) const {
        std::vector<float> f(static_cast<std::size_t>(n));
        auto t = file.tensor(name);
        core::convertToFloat(t->dtype(), t->raw(), f.data(), f.size());
        return std::vector<double>(f.begin(), f.end());
    }
};

// y[T, rows] = x[T, cols] · Wᵀ
Matrix matmulT(const Matrix& x, std::int64_t T, const Matrix& w, std::int64_t rows, std::int64_t cols) {
    // Row r of w is dotted with row t of x, so w is used as stored without transposing: x of [2,
    // 3] and w of [4, 3] give y of [2, 4].
    Matrix y(static_cast<std::size_t>(T * rows));
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t r = 0; r < rows; ++r) {
            double s = 0;
            for (std::int64_t c = 0; c < cols; ++c)
                s += x[static_cast<std::size_t>(t * cols + c)] * w[static_cast<std::size_t>(r * cols + c)];
            y[static_cast<std::size_t>(t * rows + r)] = s;
        }
    return y;
}

// Each of the T rows of width d is divided by the root of its mean square plus eps and then scaled
// elementwise by g; for example row (3, 4) with d 2 and eps 0 has mean square 12.5, so inv is
// about 0.283 and y is about (0.849, 1.131) times g.
Matrix rmsNorm(const Matrix& x, std::int64_t T, std::int64_t d, const std::vector<double>& g, double eps) {
    Matrix y(x.size());
    for (std::int64_t t = 0; t < T; ++t) {
        double ss = 0;
        for (std::int64_t i = 0; i < d; ++i)
            ss += x[static_cast<std::size_t>(t * d + i)] * x[static_cast<std::size_t>(t * d + i)];
        const double inv = 1.0 / std::sqrt(ss / static_cast<double>(d) + eps);
        for (std::int64_t i = 0; i < d; ++i)
            y[static_cast<std::size_t>(t * d + i)] =
                x[static_cast<std::size_t>(t * d + i)] * inv * g[static_cast<std::size_t>(i)];
    }
    return y;
}

// Llama 3 rotary frequencies, written out from the published formulation.
std::vector<double> inverseFrequencies(const llm::LlamaConfig& c) {
    std::vector<double> inv;
    // One frequency per rotated pair, headDim/2 in all, starting from ropeTheta^(-2i/headDim),
    // which falls from 1 at i = 0.
    for (std::int64_t i = 0; i < c.headDim / 2; ++i) {
        double f = 1.0 / std::pow(static_cast<double>(c.ropeTheta),
                                  2.0 * static_cast<double>(i) / static_cast<double>(c.headDim));
        // With scaling, wavelengths longer than originalMaxPositions/lowFreqFactor are stretched
        // by factor, those shorter than originalMaxPositions/highFreqFactor are kept, and those
        // between are blended; for example 8192 positions with factors 1 and 4 give bounds 8192
        // and 2048.
        if (c.ropeScaling) {
            const auto& s = *c.ropeScaling;
            const double lowWavelen = static_cast<double>(s.originalMaxPositions) / s.lowFreqFactor;
            const double highWavelen = static_cast<double>(s.originalMaxPositions) / s.highFreqFactor;
            const double wavelen = 2 * M_PI / f;
            if (wavelen > lowWavelen) {
                f = f / s.factor;
            } else if (wavelen >= highWavelen) {
                // smooth runs from 0 at lowWavelen to 1 at highWavelen; with the bounds above, a
                // wavelength of 4096 gives (2 - 1) / 3 = 1/3, so f becomes two thirds of f/factor
                // plus one third of f.
                const double smooth =
                    (static_cast<double>(s.originalMaxPositions) / wavelen - s.lowFreqFactor) /
                    (s.highFreqFactor - s.lowFreqFactor);
                f = (1 - smooth) * f / s.factor + smooth * f;
            }
        }
        inv.push_back(f);
    }
    return inv;
}

// "Rotate half": element i pairs with i + headDim/2.
void rotate(Matrix& x, std::int64_t T, std::int64_t heads, std::int64_t hd, const std::vector<double>& inv) {
    // The angle uses the token index t itself, so the sequence is taken to start at position 0.
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t h = 0; h < heads; ++h) {
            // x is laid out as [T, heads, hd]; v addresses one head's vector at one position.
            double* v = x.data() + (t * heads + h) * hd;
            for (std::int64_t i = 0; i < hd / 2; ++i) {
                // Pair (i, i + hd/2) is rotated by t * inv[i]; at t = 0 the angle is zero and the
                // vector is left unchanged.
                const double angle = static_cast<double>(t) * inv[static_cast<std::size_t>(i)];
                const double a = v[i], b = v[i + hd / 2];
                v[i] = a * std::cos(angle) - b * std::sin(angle);
                v[i + hd / 2] = b * std::cos(angle) + a * std::sin(angle);
            }
        }
}

} // namespace

std::vector<std::vector<double>> referenceLogits(const std::filesystem::path& folder,
                                                 const std::vector<core::TokenId>& tokens) {
    // Failures to read the config or open the weights are thrown as runtime_error carrying the
    // library's message.
    auto config = llm::readLlamaConfig(folder);
    if (!config)
        throw std::runtime_error(config.error().message);
    const llm::LlamaConfig& c = *config;
    auto file = core::Safetensors::open(folder.string());
    if (!file)
        throw std::runtime_error(file.error().message);
    Weights w{std::move(*file), c.quantization};
    const auto T = static_cast<std::int64_t>(tokens.size());
    const std::int64_t d = c.hiddenSize, hd = c.headDim, nh = c.headCount, nkv = c.kvHeadCount;
    // The frequencies depend only on the config, so one table serves q and k of every layer.
    const auto inv = inverseFrequencies(c);

    // The whole [vocab, d] embedding is converted and each token's row copied into x; token ids
    // must be below vocabularySize to stay in range.
    const Matrix embedding = w.matrix("model.embed_tokens", c.vocabularySize, d);
    Matrix x(static_cast<std::size_t>(T * d));
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t i = 0; i < d; ++i)
            x[static_cast<std::size_t>(t * d + i)] =
                embedding[static_cast<std::size_t>(tokens[static_cast<std::size_t>(t)] * d + i)];

    // Every layer is pre-norm: attention reads a normalized copy h, and its output and then the
    // MLP's are added back into x.
    for (std::int64_t l = 0; l < c.layerCount; ++l) {
        const std::string p = "model.layers." + std::to_string(l) + ".";
        Matrix h = rmsNorm(x, T, d, w.vector(p + "input_layernorm.weight", d), c.rmsNormEps);
        Matrix q = matmulT(h, T, w.matrix(p + "self_attn.q_proj", nh * hd, d), nh * hd, d);
        Matrix k = matmulT(h, T, w.matrix(p + "self_attn.k_proj", nkv * hd, d), nkv * hd, d);
        Matrix v = matmulT(h, T, w.matrix(p + "self_attn.v_proj", nkv * hd, d), nkv * hd, d);
        // Only q and k are rotated; v carries no position.
        rotate(q, T, nh, hd, inv);
        rotate(k, T, nkv, hd, inv);
        // Starts at zero because each output accumulates softmax-weighted v rows.
        Matrix attn(static_cast<std::size_t>(T * nh * hd), 0.0);
        for (std::int64_t head = 0; head < nh; ++head) {
            // nh/nkv query heads share one key/value head; with 4 query and 2 key/value heads,
            // heads 0 and 1 use kv head 0 and heads 2 and 3 use kv head 1.
            const std::int64_t kvh = head / (nh / nkv);
            for (std::int64_t t = 0; t < T; ++t) {
                // Causal attention: position t scores only positions 0 to t, hence t + 1 scores.
                std::vector<double> s(static_cast<std::size_t>(t + 1));
                // The running maximum is subtracted before exp so large scores cannot overflow;
                // the common factor cancels in the division by sum.
                double mx = -1e300;
                for (std::int64_t j = 0; j <= t; ++j) {
                    double dot = 0;
                    for (std::int64_t i = 0; i < hd; ++i)
                        dot += q[static_cast<std::size_t>((t * nh + head) * hd + i)] *
                               k[static_cast<std::size_t>((j * nkv + kvh) * hd + i)];
                    s[static_cast<std::size_t>(j)] = dot / std::sqrt(static_cast<double>(hd));
                    mx = std::max(mx, s[static_cast<std::size_t>(j)]);
                }
                double sum = 0;
                for (double& e : s)
                    sum += (e = std::exp(e - mx));
                for (std::int64_t j = 0; j <= t; ++j)
                    for (std::int64_t i = 0; i < hd; ++i)
                        attn[static_cast<std::size_t>((t * nh + head) * hd + i)] +=
                            s[static_cast<std::size_t>(j)] / sum *
                            v[static_cast<std::size_t>((j * nkv + kvh) * hd + i)];
            }
        }
        // Maps the concatenated nh*hd head outputs back to width d before the residual add.
        Matrix o = matmulT(attn, T, w.matrix(p + "self_attn.o_proj", d, nh * hd), d, nh * hd);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] += o[i];
        h = rmsNorm(x, T, d, w.vector(p + "post_attention_layernorm.weight", d), c.rmsNormEps);
        Matrix gate =
            matmulT(h, T, w.matrix(p + "mlp.gate_proj", c.intermediateSize, d), c.intermediateSize, d);
        Matrix up = matmulT(h, T, w.matrix(p + "mlp.up_proj", c.intermediateSize, d), c.intermediateSize, d);
        // gate / (1 + e^-gate) is gate times its sigmoid (SiLU), then multiplied by up; a gate of
        // 0 gives 0.
        for (std::size_t i = 0; i < gate.size(); ++i)
            gate[i] = gate[i] / (1 + std::exp(-gate[i])) * up[i];
        Matrix down =
            matmulT(gate, T, w.matrix(p + "mlp.down_proj", d, c.intermediateSize), d, c.intermediateSize);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] += down[i];
    }
    Matrix h = rmsNorm(x, T, d, w.vector("model.norm.weight", d), c.rmsNormEps);
    // Tied embeddings reuse embed_tokens as the output head only when no lm_head.weight is stored;
    // otherwise lm_head is read.
    const std::string headName =
        c.tieWordEmbeddings && !w.file.contains("lm_head.weight") ? "model.embed_tokens" : "lm_head";
    Matrix logits = matmulT(h, T, w.matrix(headName, c.vocabularySize, d), c.vocabularySize, d);
    std::vector<std::vector<double>> rows;
    // Splits the flat [T, vocab] logits into one vector per position.
    for (std::int64_t t = 0; t < T; ++t)
        rows.emplace_back(logits.begin() + t * c.vocabularySize, logits.begin() + (t + 1) * c.vocabularySize);
    return rows;
}

} // namespace vantaro::tests
