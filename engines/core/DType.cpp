/*
 * Maps each DType to its safetensors name and byte size through one constant table indexed by the
 * enum's numeric value, so the table rows must stay in the enum's declaration order.
 */
#include "engines/core/DType.h"

#include <array>

namespace vantaro::engines::core {

namespace {

struct DTypeInfo {
    DType type;
    std::string_view name;
    std::size_t size;
};

constexpr std::array<DTypeInfo, 15> dtypeTable{{
    {DType::f32, "F32", 4},
    {DType::f16, "F16", 2},
    {DType::bf16, "BF16", 2},
    {DType::f64, "F64", 8},
    {DType::i8, "I8", 1},
    {DType::i16, "I16", 2},
    {DType::i32, "I32", 4},
    {DType::i64, "I64", 8},
    {DType::u8, "U8", 1},
    {DType::u16, "U16", 2},
    {DType::u32, "U32", 4},
    {DType::u64, "U64", 8},
    {DType::boolean, "BOOL", 1},
    {DType::f8e4m3, "F8_E4M3", 1},
    {DType::f8e5m2, "F8_E5M2", 1},
}};

const DTypeInfo& infoOf(DType type) {
    return dtypeTable[static_cast<std::size_t>(type)];
}

} // namespace

std::size_t dtypeSize(DType type) {
    return infoOf(type).size;
}

std::string_view dtypeName(DType type) {
    return infoOf(type).name;
}

// A linear, case-sensitive search over the table's fifteen rows: "f32" or "FP32" give nullopt.
std::optional<DType> dtypeFromName(std::string_view name) {
    for (const DTypeInfo& info : dtypeTable) {
        if (info.name == name)
            return info.type;
    }
    return std::nullopt;
}

} // namespace vantaro::engines::core
