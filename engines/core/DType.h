#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantaro::engines::core {

// Element types of tensors. Every dtype that published safetensors files use can be held (and read from a
// file); the kernels compute on F32 and read weights in F32, F16 or BF16, quantized weights as U32.
enum class DType : std::uint8_t {
    f32,
    f16,
    bf16,
    f64,
    i8,
    i16,
    i32,
    i64,
    u8,
    u16,
    u32,
    u64,
    boolean, // one byte, 0 or 1
    f8e4m3,  // 8-bit float, 4 exponent bits (one byte)
    f8e5m2,  // 8-bit float, 5 exponent bits (one byte)
};

// Bytes per element (1, 2, 4 or 8).
std::size_t dtypeSize(DType type);

// The safetensors spelling: "F32", "F16", "BF16", "F64", "I8", ..., "BOOL", "F8_E4M3", "F8_E5M2".
std::string_view dtypeName(DType type);

// Parses the safetensors spelling (exact, upper case); nullopt for anything else.
std::optional<DType> dtypeFromName(std::string_view name);

// True for f32, f16 and bf16: the types the dense kernels read as weights and convert to float.
inline bool isFloatWeightType(DType type) {
    return type == DType::f32 || type == DType::f16 || type == DType::bf16;
}

} // namespace vantaro::engines::core
