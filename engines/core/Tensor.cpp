/*
 * Implements Tensor as a view over shared Storage: a shape, element strides and a byte offset.
 * reshape, slice and transpose only rewrite those fields and share the bytes. zeros, contiguous
 * and to allocate fresh contiguous storage. Non-contiguous sources are copied through gatherBytes,
 * which walks them one innermost row at a time. Conversions to another dtype read the elements as
 * f32 values through the Kernels conversion routines.
 */
#include "engines/core/Tensor.h"

#include "engines/core/Kernels.h"

#include <cstring>
#include <utility>

namespace vantaro::engines::core {

namespace {

// Row-major strides in elements: shape [2, 3, 4] gives [12, 4, 1].
Tensor::Shape contiguousStrides(const Tensor::Shape& shape) {
    Tensor::Shape strides(shape.size());
    std::int64_t stride = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = stride;
        stride *= shape[i];
    }
    return strides;
}

// -1 becomes rank - 1; there is no range check here, the callers assert it.
int normaliseDim(int d, int rank) {
    return d < 0 ? d + rank : d;
}

// Copies the elements of `source` (any strides) into contiguous `destination` bytes, one innermost run at a
// time.
void gatherBytes(const Tensor& source, std::byte* destination) {
    const std::size_t element = dtypeSize(source.dtype());
    const int rank = source.rank();
    // An empty tensor copies nothing and returns before inner, which may be zero, is used as a
    // divisor.
    if (source.numel() == 0)
        return;
    if (rank == 0) {
        std::memcpy(destination, source.raw(), element);
        return;
    }
    // For example, a [3, 2] tensor transposed to shape [2, 3] with strides [1, 2] has inner 3 and
    // innerStride 2: row 0 copies elements 0, 2, 4 and row 1 copies 1, 3, 5.
    const std::int64_t inner = source.dim(-1);
    const std::int64_t innerStride = source.strides().back();
    std::vector<std::int64_t> index(static_cast<std::size_t>(rank), 0);
    const auto* base = static_cast<const std::byte*>(source.raw());
    const std::int64_t outer = source.numel() / inner;
    for (std::int64_t o = 0; o < outer; ++o) {
        std::int64_t offset = 0;
        for (int d = 0; d < rank - 1; ++d)
            offset += index[static_cast<std::size_t>(d)] * source.strides()[static_cast<std::size_t>(d)];
        if (innerStride == 1) {
            std::memcpy(destination, base + offset * static_cast<std::int64_t>(element),
                        static_cast<std::size_t>(inner) * element);
            destination += static_cast<std::size_t>(inner) * element;
        } else {
            for (std::int64_t i = 0; i < inner; ++i) {
                std::memcpy(destination,
                            base + (offset + i * innerStride) * static_cast<std::int64_t>(element), element);
                destination += element;
            }
        }
        // The outer index advances like an odometer: the rightmost outer dimension first, carrying
        // into the one before when it wraps to 0.
        for (int d = rank - 2; d >= 0; --d) {
            auto& value = index[static_cast<std::size_t>(d)];
            if (++value < source.shape()[static_cast<std::size_t>(d)])
                break;
            value = 0;
        }
    }
}

} // namespace

std::int64_t shapeNumel(const Tensor::Shape& shape) {
    std::int64_t count = 1;
    // An empty shape gives 1 (a scalar); any zero dimension gives 0.
    for (std::int64_t d : shape)
        count *= d;
    return count;
}

Tensor Tensor::zeros(DType type, Shape shape) {
    const std::int64_t count = shapeNumel(shape);
    return onStorage(Storage::allocate(static_cast<std::size_t>(count) * dtypeSize(type)), 0, type,
                     std::move(shape));
}

Tensor Tensor::fromFloats(const std::vector<float>& values, Shape shape) {
    assert(shapeNumel(shape) == static_cast<std::int64_t>(values.size()));
    Tensor tensor = zeros(DType::f32, std::move(shape));
    // The copy is skipped for no values because data() of an empty vector may be null, which
    // memcpy must not receive.
    if (!values.empty())
        std::memcpy(tensor.raw(), values.data(), values.size() * sizeof(float));
    return tensor;
}

Tensor Tensor::onStorage(std::shared_ptr<Storage> storage, std::size_t byteOffset, DType type, Shape shape) {
    Tensor tensor;
    tensor.storage_ = std::move(storage);
    tensor.byteOffset_ = byteOffset;
    tensor.dtype_ = type;
    tensor.strides_ = contiguousStrides(shape);
    tensor.shape_ = std::move(shape);
    return tensor;
}

std::int64_t Tensor::numel() const {
    // A default tensor has an empty shape, which shapeNumel would count as 1; checking valid()
    // makes it 0.
    return valid() ? shapeNumel(shape_) : 0;
}

std::size_t Tensor::byteSize() const {
    return static_cast<std::size_t>(numel()) * dtypeSize(dtype_);
}

bool Tensor::isContiguous() const {
    std::int64_t expected = 1;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        // Dimensions of size 1 are skipped because their stride never reaches another element, so
        // [1, 4] with strides [99, 1] still counts as contiguous.
        if (shape_[i] != 1 && strides_[i] != expected)
            return false;
        expected *= shape_[i];
    }
    return true;
}

Tensor Tensor::reshape(Shape shape) const {
    assert(isContiguous());
    std::int64_t known = 1;
    int inferred = -1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1)
            inferred = static_cast<int>(i);
        else
            known *= shape[i];
    }
    if (inferred >= 0)
        shape[static_cast<std::size_t>(inferred)] = known == 0 ? 0 : numel() / known;
    assert(shapeNumel(shape) == numel());
    Tensor view = *this;
    view.strides_ = contiguousStrides(shape);
    view.shape_ = std::move(shape);
    return view;
}

Tensor Tensor::slice(int d, std::int64_t begin, std::int64_t end) const {
    d = normaliseDim(d, rank());
    assert(d >= 0 && d < rank() && 0 <= begin && begin <= end && end <= shape_[static_cast<std::size_t>(d)]);
    Tensor view = *this;
    // Only the offset and one size change, and the strides stay: for f32 with stride 4 on d and
    // begin 2, the offset advances 2 * 4 * 4 = 32 bytes.
    view.byteOffset_ +=
        static_cast<std::size_t>(begin * strides_[static_cast<std::size_t>(d)]) * dtypeSize(dtype_);
    view.shape_[static_cast<std::size_t>(d)] = end - begin;
    return view;
}

Tensor Tensor::transpose(int d0, int d1) const {
    d0 = normaliseDim(d0, rank());
    d1 = normaliseDim(d1, rank());
    assert(d0 >= 0 && d0 < rank() && d1 >= 0 && d1 < rank());
    Tensor view = *this;
    std::swap(view.shape_[static_cast<std::size_t>(d0)], view.shape_[static_cast<std::size_t>(d1)]);
    // Swapping the strides together with the sizes keeps every element at its address, so no data
    // moves.
    std::swap(view.strides_[static_cast<std::size_t>(d0)], view.strides_[static_cast<std::size_t>(d1)]);
    return view;
}

Tensor Tensor::contiguous() const {
    if (!valid() || isContiguous())
        return *this;
    Tensor copy = zeros(dtype_, shape_);
    gatherBytes(*this, static_cast<std::byte*>(copy.raw()));
    return copy;
}

Tensor Tensor::to(DType type) const {
    if (!valid())
        return {};
    // Unlike contiguous(), the same type always yields a fresh copy, so the result never shares
    // bytes with the source.
    if (type == dtype_) {
        Tensor copy = zeros(dtype_, shape_);
        gatherBytes(*this, static_cast<std::byte*>(copy.raw()));
        return copy;
    }
    const auto floating = [](DType t) { return isFloatWeightType(t) || t == DType::f64; };
    if (!floating(dtype_) || !floating(type))
        return {};
    // The source is made contiguous so that the conversion routines can read count elements in a
    // row.
    const Tensor source = contiguous();
    const auto count = static_cast<std::size_t>(numel());
    Tensor result = zeros(type, shape_);
    if (type == DType::f64) {
        // f64 is reached through float values, so the result carries only f32 precision.
        std::vector<float> values(count);
        convertToFloat(dtype_, source.raw(), values.data(), count);
        auto* out = result.data<double>();
        for (std::size_t i = 0; i < count; ++i)
            out[i] = values[i];
    } else if (type == DType::f32) {
        convertToFloat(dtype_, source.raw(), result.data<float>(), count);
    } else {
        // Other targets are reached in two steps: first to f32, then from f32 to the target type.
        std::vector<float> values(count);
        convertToFloat(dtype_, source.raw(), values.data(), count);
        convertFromFloat(values.data(), type, result.raw(), count);
    }
    return result;
}

std::string Tensor::describe() const {
    std::string text(dtypeName(dtype_));
    // Lowercases the ASCII letters of the dtype name for the message.
    for (char& c : text)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    text += '[';
    for (std::size_t i = 0; i < shape_.size(); ++i) {
        if (i)
            text += ", ";
        text += std::to_string(shape_[i]);
    }
    return text + ']';
}

} // namespace vantaro::engines::core
