#pragma once

#include "engines/core/DType.h"
#include "engines/core/Storage.h"

#include <cassert>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace vantaro::engines::core {

// A tensor: a dtype, a shape and strides (in elements) over shared Storage at a byte offset. Copying a Tensor
// is cheap and yields another handle on the same bytes; views (reshape, slice, transpose) share storage too.
// The last dimension is the fastest-moving one (row-major). A default-constructed Tensor is empty (no
// storage, rank 0, numel 0) and valid() answers false. Not synchronised: writers must not race with readers.
class Tensor {
public:
    using Shape = std::vector<std::int64_t>;

    Tensor() = default;

    // A new contiguous tensor, zero-filled, on its own 64-byte-aligned heap storage.
    static Tensor zeros(DType type, Shape shape);
    // A new contiguous f32 tensor holding `values` (numel(shape) must equal values.size()).
    static Tensor fromFloats(const std::vector<float>& values, Shape shape);
    // A contiguous tensor over existing storage starting at byteOffset; the caller guarantees that
    // byteOffset + numel * dtypeSize fits in storage (Safetensors checks this before it builds one).
    static Tensor onStorage(std::shared_ptr<Storage> storage, std::size_t byteOffset, DType type,
                            Shape shape);

    bool valid() const { return storage_ != nullptr; }
    DType dtype() const { return dtype_; }
    int rank() const { return static_cast<int>(shape_.size()); }
    const Shape& shape() const { return shape_; }
    const Shape& strides() const { return strides_; }
    // Size of dimension `d`; negative d counts from the end (-1 is the last dimension).
    std::int64_t dim(int d) const { return shape_[static_cast<std::size_t>(d < 0 ? d + rank() : d)]; }
    std::int64_t numel() const;
    // numel() * dtypeSize(dtype()): the bytes the elements take when contiguous.
    std::size_t byteSize() const;
    bool isContiguous() const;
    const std::shared_ptr<Storage>& storage() const { return storage_; }
    std::size_t byteOffset() const { return byteOffset_; }
    // False on read-only storage (a memory-mapped file).
    bool writable() const { return storage_ && storage_->writable(); }

    // Address of the first element. The element type must match dtype() for typed access (asserted in debug
    // builds for data<T>(): float for f32, std::uint16_t for f16/bf16, std::uint32_t for u32, std::int8_t for
    // i8, ...). Data read from a file may be only as aligned as the file placed it.
    void* raw() const { return storage_ ? storage_->data() + byteOffset_ : nullptr; }
    template <typename T>
    T* data() const {
        assert(sizeof(T) == dtypeSize(dtype_));
        return static_cast<T*>(raw());
    }

    // The same elements under another shape; requires a contiguous tensor and the same numel (asserted).
    // One dimension may be -1 and is then inferred.
    Tensor reshape(Shape shape) const;
    // Elements [begin, end) of dimension d (negative d counts from the end), as a view.
    Tensor slice(int d, std::int64_t begin, std::int64_t end) const;
    // Swaps two dimensions, as a (generally non-contiguous) view.
    Tensor transpose(int d0, int d1) const;
    // A contiguous copy (or *this when already contiguous).
    Tensor contiguous() const;
    // A contiguous copy converted to `type`; converts between f32, f16, bf16 and f64 (other pairs: same type
    // only). Returns an empty Tensor for an unsupported pair.
    Tensor to(DType type) const;

    // "f32[2, 3]": for messages.
    std::string describe() const;

private:
    std::shared_ptr<Storage> storage_;
    std::size_t byteOffset_ = 0;
    DType dtype_ = DType::f32;
    Shape shape_;
    Shape strides_;
};

// Product of the dimensions (1 for rank 0).
std::int64_t shapeNumel(const Tensor::Shape& shape);

} // namespace vantaro::engines::core
