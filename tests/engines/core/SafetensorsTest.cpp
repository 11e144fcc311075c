/*
 * Tests the safetensors reader and writer against real files in a temporary folder. Files are
 * written either with writeSafetensors or byte by byte with the fixture's writeRaw, then read back
 * through Safetensors::open. The tests cover round trips of every dtype, tensors placed at
 * unaligned offsets, tensor data outliving the opened model and its file, sharded models opened
 * through an index, and the error code and message for each kind of broken index or file. Each
 * test gets its own empty folder from SetUp, and TearDown removes it.
 */
#include "engines/core/Safetensors.h"
#include "engines/core/Float16.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace vantaro::engines::core {
namespace {

namespace fs = std::filesystem;

class SafetensorsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep test processes running at the same time,
        // and the tests within one process, out of each other's folders.
        folder_ =
            fs::temp_directory_path() / ("vantaro-safetensors-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clearing first removes files left by an earlier run that stopped before TearDown, so
        // every test starts from an empty folder.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    // A file from a header text and data bytes, with the 8-byte length in front.
    std::string writeRaw(const std::string& name, const std::string& header, const std::string& data,
                         std::uint64_t declaredLength = UINT64_MAX) {
        // Opens in binary mode so the length bytes and data bytes are written unchanged on every
        // platform.
        std::ofstream out(path(name), std::ios::binary);
        // UINT64_MAX means "use the real header size". Any other value writes a false length,
        // which is how the truncated and too-large header cases are built.
        std::uint64_t length = declaredLength == UINT64_MAX ? header.size() : declaredLength;
        // Writes the length little-endian, least significant byte first. For example, a 60-byte
        // header gives 0x3C followed by seven zero bytes.
        for (int i = 0; i < 8; ++i) {
            out.put(static_cast<char>(length & 0xFF));
            length >>= 8;
        }
        // Header and data follow with no padding, so the data section starts at byte 8 +
        // header.size(). The misaligned-tensor test relies on this.
        out << header << data;
        return path(name);
    }

    fs::path folder_;
};

// One tensor of each awkward kind: a 2x3 matrix, a bf16 vector, i64 with a negative value, a
// rank-0 scalar, an empty tensor with zero rows, and a u32 holding a high-bit pattern. The
// round-trip, lifetime and truncation tests share it.
std::map<std::string, Tensor> sampleTensors() {
    std::map<std::string, Tensor> tensors;
    tensors["a.weight"] = Tensor::fromFloats({1, 2, 3, 4, 5, 6}, {2, 3});
    tensors["b.half"] = Tensor::fromFloats({0.5f, -1.5f}, {2}).to(DType::bf16);
    Tensor ids = Tensor::zeros(DType::i64, {3});
    ids.data<std::int64_t>()[2] = -7;
    tensors["c.ids"] = ids;
    tensors["d.scalar"] = Tensor::fromFloats({3.25f}, {});
    tensors["e.empty"] = Tensor::zeros(DType::f16, {0, 4});
    Tensor packed = Tensor::zeros(DType::u32, {1, 2});
    packed.data<std::uint32_t>()[1] = 0xDEADBEEFu;
    tensors["f.packed"] = packed;
    return tensors;
}

TEST_F(SafetensorsFiles, ReadsBackWhatWasWrittenInEveryDtype) {
    std::map<std::string, Tensor> tensors = sampleTensors();
    // Every dtype of the format, including the one-byte floats, round-trips with its name and bytes.
    const DType all[] = {DType::f32, DType::f16, DType::bf16,    DType::f64,    DType::i8,
                         DType::i16, DType::i32, DType::i64,     DType::u8,     DType::u16,
                         DType::u32, DType::u64, DType::boolean, DType::f8e4m3, DType::f8e5m2};
    for (DType type : all) {
        Tensor t = Tensor::zeros(type, {3});
        // Setting every byte to 0x01 lets the last-byte check below prove that the whole byte
        // range came back, whatever the element width.
        std::memset(t.raw(), 0x01, t.byteSize());
        tensors["every." + std::string(dtypeName(type))] = t;
    }
    // A transposed view is written as its logical (row-major) contents.
    tensors["g.transposed"] = Tensor::fromFloats({1, 2, 3, 4, 5, 6}, {2, 3}).transpose(0, 1);
    // The metadata pair is read back below through metadata().
    ASSERT_TRUE(writeSafetensors(path("model.safetensors"), tensors, {{"format", "pt"}}).ok());

    Result<Safetensors> opened = Safetensors::open(path("model.safetensors"));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    const Safetensors& model = opened.value();
    // 6 sample tensors plus 15 dtype tensors plus the transposed view gives 22 names.
    EXPECT_EQ(model.names().size(), tensors.size());
    EXPECT_EQ(model.metadata().at("format"), "pt");
    for (DType type : all) {
        Tensor t = model.tensor("every." + std::string(dtypeName(type))).value();
        EXPECT_EQ(t.dtype(), type);
        EXPECT_EQ(static_cast<const std::uint8_t*>(t.raw())[t.byteSize() - 1], 0x01);
    }
    Tensor a = model.tensor("a.weight").value();
    EXPECT_EQ(a.shape(), (Tensor::Shape{2, 3}));
    EXPECT_EQ(a.data<float>()[5], 6.0f);
    // Tensors taken from an opened file report themselves as not writable.
    EXPECT_FALSE(a.writable());
    EXPECT_EQ(bf16ToFloat(model.tensor("b.half").value().data<std::uint16_t>()[1]), -1.5f);
    EXPECT_EQ(model.tensor("c.ids").value().data<std::int64_t>()[2], -7);
    EXPECT_EQ(model.tensor("d.scalar").value().rank(), 0);
    EXPECT_EQ(model.tensor("d.scalar").value().data<float>()[0], 3.25f);
    EXPECT_EQ(model.tensor("e.empty").value().numel(), 0);
    EXPECT_EQ(model.tensor("f.packed").value().data<std::uint32_t>()[1], 0xDEADBEEFu);
    // Transposing [[1,2,3],[4,5,6]] gives [[1,4],[2,5],[3,6]]. Element 1 in row-major order is 4,
    // so this shows the logical contents were written rather than the storage order.
    Tensor g = model.tensor("g.transposed").value();
    EXPECT_EQ(g.shape(), (Tensor::Shape{3, 2}));
    EXPECT_EQ(g.data<float>()[1], 4.0f);

    const Result<Tensor> missing = model.tensor("nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, static_cast<int>(SafetensorsError::missingTensor));
    EXPECT_FALSE(model.contains("nope"));
    // begin and end are byte offsets into the data section. Six f32 values take 24 bytes.
    EXPECT_EQ(model.entry("a.weight")->end - model.entry("a.weight")->begin, 24u);

    // Opening the folder finds model.safetensors.
    EXPECT_TRUE(Safetensors::open(folder_.string()).ok());
}

// Writers that do not pad the header leave every tensor behind it off its element boundary, and a writer may
// place a tensor at any byte of the data: such files open, and each tensor comes out aligned with its values.
TEST_F(SafetensorsFiles, TensorsOffTheirElementBoundaryComeOutAligned) {
    // The three floats are laid down as raw bytes in host byte order, so the file holds exactly
    // what the checks below expect.
    const std::string floats = [] {
        std::string bytes(12, '\0');
        const float values[] = {1.5f, -2.0f, 3.25f};
        std::memcpy(bytes.data(), values, sizeof values);
        return bytes;
    }();
    const std::string half("\xC0\x3F\x00\xC0", 4); // bf16 1.5, -2.0
    const std::string word("\xEF\xBE\xAD\xDE", 4); // u32 0xDEADBEEF
    // Padding the header by 0 to 7 spaces moves the start of the data through every remainder
    // modulo 8. Each tensor therefore lands at every alignment relative to the start of the file.
    for (int headerPadding = 0; headerPadding < 8; ++headerPadding) {
        // "h" at 0, "f" at 4 (after the two bf16), "w" at 17 (one stray byte after "f"): of these only "w" is
        // misplaced in the data itself; the header's length moves them all.
        const std::string header = R"({"h":{"dtype":"BF16","shape":[2],"data_offsets":[0,4]},)"
                                   R"("f":{"dtype":"F32","shape":[3],"data_offsets":[4,16]},)"
                                   R"("w":{"dtype":"U32","shape":[1],"data_offsets":[17,21]}})" +
                                   std::string(static_cast<std::size_t>(headerPadding), ' ');
        // The data is 4 bf16 bytes, 12 float bytes, one stray byte and 4 word bytes, 21 bytes in
        // all. That matches the offsets 0..4, 4..16 and 17..21 in the header.
        const std::string file = writeRaw("misplaced" + std::to_string(headerPadding) + ".safetensors",
                                          header, half + floats + "x" + word);
        const Result<Safetensors> opened = Safetensors::open(file);
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        const Tensor h = opened.value().tensor("h").value();
        const Tensor f = opened.value().tensor("f").value();
        const Tensor w = opened.value().tensor("w").value();
        // Each returned data pointer must be a multiple of its element size, even where the
        // tensor's position in the file is not.
        for (const Tensor* t : {&h, &f, &w})
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t->raw()) % dtypeSize(t->dtype()), 0u)
                << t->describe() << " behind a header of " << header.size() << " bytes";
        EXPECT_EQ(bf16ToFloat(h.data<std::uint16_t>()[0]), 1.5f);
        EXPECT_EQ(bf16ToFloat(h.data<std::uint16_t>()[1]), -2.0f);
        EXPECT_EQ(f.data<float>()[0], 1.5f);
        EXPECT_EQ(f.data<float>()[2], 3.25f);
        EXPECT_EQ(w.data<std::uint32_t>()[0], 0xDEADBEEFu);
    }
}

// The tensor is copied out of a model that then goes out of scope, and the file is deleted before
// the read. The value must still come back, so the tensor's data cannot depend on the model object
// or on the file's name.
TEST_F(SafetensorsFiles, TensorsKeepTheirFileMappedAfterTheModelIsGone) {
    ASSERT_TRUE(writeSafetensors(path("m.safetensors"), sampleTensors()).ok());
    Tensor kept;
    {
        Safetensors model = Safetensors::open(path("m.safetensors")).value();
        kept = model.tensor("a.weight").value();
    }
    fs::remove(path("m.safetensors"));
    EXPECT_EQ(kept.data<float>()[4], 5.0f);
}

TEST_F(SafetensorsFiles, OpensShardedModelsThroughTheirIndex) {
    std::map<std::string, Tensor> first, second;
    first["layers.0.w"] = Tensor::fromFloats({1, 2}, {2});
    first["layers.1.w"] = Tensor::fromFloats({3, 4}, {2});
    second["lm_head.w"] = Tensor::fromFloats({5, 6, 7}, {3});
    ASSERT_TRUE(writeSafetensors(path("model-00001-of-00002.safetensors"), first).ok());
    ASSERT_TRUE(writeSafetensors(path("model-00002-of-00002.safetensors"), second).ok());
    // The index maps each tensor name to its shard file. total_size 28 is 2*4 + 2*4 + 3*4 bytes of
    // f32 data.
    std::ofstream(path("model.safetensors.index.json"))
        << R"({"metadata": {"total_size": 28}, "weight_map": {"layers.0.w": "model-00001-of-00002.safetensors",
              "layers.1.w": "model-00001-of-00002.safetensors", "lm_head.w": "model-00002-of-00002.safetensors"}})";
    // Opening by the index path and opening by the folder must give the same model.
    for (const std::string& target : {path("model.safetensors.index.json"), folder_.string()}) {
        Result<Safetensors> opened = Safetensors::open(target);
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        EXPECT_EQ(opened->files().size(), 2u);
        EXPECT_EQ(opened->names(), (std::vector<std::string>{"layers.0.w", "layers.1.w", "lm_head.w"}));
        EXPECT_EQ(opened->tensor("lm_head.w").value().data<float>()[2], 7.0f);
        // shard indexes into files(). lm_head.w lives in the second file, so it is 1.
        EXPECT_EQ(opened->entry("lm_head.w")->shard, 1);
        EXPECT_EQ(opened->tensor("layers.1.w").value().data<float>()[0], 3.0f);
    }
}

TEST_F(SafetensorsFiles, RejectsBrokenIndexes) {
    ASSERT_TRUE(writeSafetensors(path("a.safetensors"), {{"x", Tensor::fromFloats({1}, {1})}}).ok());
    ASSERT_TRUE(writeSafetensors(path("b.safetensors"), {{"x", Tensor::fromFloats({2}, {1})}}).ok());
    struct Case {
        const char* json;
        SafetensorsError code;
    };
    // Paths leaving the folder, an empty map and a non-object give invalidIndex. A name absent
    // from its shard gives missingTensor. In the duplicate case, b.safetensors also holds "x", so
    // the shard contents clash with the name mapped to a.safetensors, even though the index names
    // only "z" for b.
    const Case cases[] = {
        {R"({"weight_map": {"x": "../a.safetensors"}})", SafetensorsError::invalidIndex},
        {R"({"weight_map": {"x": "/etc/a.safetensors"}})", SafetensorsError::invalidIndex},
        {R"({"weight_map": {}})", SafetensorsError::invalidIndex},
        {R"([1, 2])", SafetensorsError::invalidIndex},
        {R"({"weight_map": {"y": "a.safetensors"}})", SafetensorsError::missingTensor},
        {R"({"weight_map": {"x": "a.safetensors", "z": "b.safetensors"}})",
         SafetensorsError::duplicateTensor},
        {R"({"weight_map": {"x": "missing.safetensors"}})", SafetensorsError::openFailed},
    };
    for (const Case& c : cases) {
        // Truncating rewrites the same index path for each case, so no text from a previous case
        // is left behind.
        std::ofstream(path("bad.safetensors.index.json"), std::ios::trunc) << c.json;
        const Result<Safetensors> opened = Safetensors::open(path("bad.safetensors.index.json"));
        ASSERT_FALSE(opened.ok()) << c.json;
        EXPECT_EQ(opened.error().domain, "Safetensors");
        EXPECT_EQ(opened.error().code, static_cast<int>(c.code)) << c.json << ": " << opened.error().message;
    }
}

TEST_F(SafetensorsFiles, RejectsBrokenFilesWithClearErrors) {
    const std::string eight(8, '\0');
    struct Case {
        const char* name;
        std::string header;
        std::string data;
        std::uint64_t declaredLength;
        SafetensorsError code;
        const char* mentions;
    };
    // A valid header: two f32 values at offsets 0..8, matching the eight zero data bytes. Most
    // cases below change one thing from it.
    const std::string ok = R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
    // The 200 MiB length gives headerTooLarge, not truncated, even though the file is tiny, so the
    // size limit is checked before the length is compared with the file. 4294967296 squared is
    // 2^64, which overflows a 64-bit element count. The reversed offsets fail even with a
    // zero-element shape. Tensors at 0..8 and 4..8 share bytes 4..8.
    const Case cases[] = {
        {"header length beyond the file", ok, eight, 4096, SafetensorsError::truncated, "truncated"},
        {"huge header length", ok, eight, 200ull * 1024 * 1024, SafetensorsError::headerTooLarge, "header"},
        {"not JSON", "{\"t\": [", eight, UINT64_MAX, SafetensorsError::invalidHeader, "JSON"},
        {"JSON array", "[1,2,3]", eight, UINT64_MAX, SafetensorsError::invalidHeader, "JSON"},
        {"unknown dtype", R"({"t":{"dtype":"F17","shape":[2],"data_offsets":[0,8]}})", eight, UINT64_MAX,
         SafetensorsError::unknownDtype, "F17"},
        {"shape disagrees with bytes", R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", eight,
         UINT64_MAX, SafetensorsError::sizeMismatch, "\"t\""},
        {"reversed offsets", R"({"t":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", eight, UINT64_MAX,
         SafetensorsError::sizeMismatch, "\"t\""},
        {"shape overflows", R"({"t":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})",
         eight, UINT64_MAX, SafetensorsError::sizeMismatch, "2^64"},
        {"data beyond the file", R"({"t":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", eight,
         UINT64_MAX, SafetensorsError::truncated, "truncated"},
        {"overlapping tensors",
         R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
         eight, UINT64_MAX, SafetensorsError::overlappingData, "overlap"},
        {"missing offsets", R"({"t":{"dtype":"F32","shape":[2]}})", eight, UINT64_MAX,
         SafetensorsError::invalidHeader, "data_offsets"},
        {"negative dimension", R"({"t":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", eight,
         UINT64_MAX, SafetensorsError::invalidHeader, "shape"},
        {"metadata not strings", R"({"__metadata__":{"n":1}})", "", UINT64_MAX,
         SafetensorsError::invalidHeader, "__metadata__"},
    };
    // The index gives each case its own file name, so no case reads a file written by another.
    int index = 0;
    for (const Case& c : cases) {
        const std::string file =
            writeRaw("broken" + std::to_string(index++) + ".safetensors", c.header, c.data, c.declaredLength);
        const Result<Safetensors> opened = Safetensors::open(file);
        ASSERT_FALSE(opened.ok()) << c.name;
        EXPECT_EQ(opened.error().code, static_cast<int>(c.code)) << c.name << ": " << opened.error().message;
        EXPECT_NE(opened.error().message.find(c.mentions), std::string::npos)
            << c.name << ": " << opened.error().message;
        // Every error message must name the file it came from.
        EXPECT_NE(opened.error().message.find(file), std::string::npos)
            << "names the file: " << opened.error().message;
    }

    // Too short for the length, empty, missing.
    std::ofstream(path("short.safetensors"), std::ios::binary) << "abc";
    // Three bytes, or none, cannot hold the 8-byte length, so both give truncated. A file that
    // does not exist gives openFailed instead.
    EXPECT_EQ(Safetensors::open(path("short.safetensors")).error().code,
              static_cast<int>(SafetensorsError::truncated));
    std::ofstream(path("empty.safetensors"), std::ios::binary).flush();
    EXPECT_EQ(Safetensors::open(path("empty.safetensors")).error().code,
              static_cast<int>(SafetensorsError::truncated));
    EXPECT_EQ(Safetensors::open(path("none.safetensors")).error().code,
              static_cast<int>(SafetensorsError::openFailed));

    // A valid file cut short: its last tensor now ends beyond the file.
    ASSERT_TRUE(writeSafetensors(path("whole.safetensors"), sampleTensors()).ok());
    // Cutting 3 bytes leaves the header intact, so only the check of the data ranges against the
    // file size can catch it.
    fs::resize_file(path("whole.safetensors"), fs::file_size(path("whole.safetensors")) - 3);
    const Result<Safetensors> cut = Safetensors::open(path("whole.safetensors"));
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().code, static_cast<int>(SafetensorsError::truncated)) << cut.error().message;
}

} // namespace
} // namespace vantaro::engines::core
