// The command-line tool: JSON results, the debugging dumps and its errors.

#include "NpyFile.h"
#include "TinyWhisper.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

using namespace vantaro::tests;
namespace fs = std::filesystem;

namespace {

// exitCode stays -1 when the tool cannot be started or does not exit normally.
struct ToolRun {
    int exitCode = -1;
    std::string output;
};

// The tool path comes from the environment. A missing variable fails the calling test without
// running anything.
ToolRun runTool(const std::string& arguments) {
    const char* tool = std::getenv("VANTARO_TRANSCRIBE_TOOL");
    EXPECT_NE(tool, nullptr) << "VANTARO_TRANSCRIBE_TOOL is not set";
    ToolRun run;
    if (!tool)
        return run;
    // The path is single-quoted so that spaces survive the shell. stderr is merged into output so
    // that error messages can be searched.
    FILE* pipe = ::popen((std::string("'") + tool + "' " + arguments + " 2>&1").c_str(), "r");
    std::array<char, 4096> buffer{};
    while (pipe && std::fgets(buffer.data(), buffer.size(), pipe))
        run.output += buffer.data();
    const int status = pipe ? ::pclose(pipe) : -1;
    // Only a normal exit yields a code. A killed process reports -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace

// --fallbacks 0 and a fixed seed make sampling at temperature 1.0 repeatable, which the second run
// relies on.
TEST(TranscribeTool, PrintsJsonAndDumpsTheModelInputAndLogits) {
    const fs::path folder = makeTempFolder("vantaro-transcribe-tool");
    writeTinyWhisper(folder / "model", {.encoderLayers = 1, .decoderLayers = 1});
    const fs::path jfk = sharedData() / "whisper" / "jfk.flac";
    // No fallback: one attempt per window, so the dump stays small.
    const ToolRun run = runTool(
        "--model-dir '" + (folder / "model").string() + "' --language en --temperature 1.0 --fallbacks 0 " +
        "--seed 7 --threads 2 --dump-dir '" + (folder / "dump").string() + "' '" + jfk.string() + "'");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Parsing without exceptions turns any non-JSON output into a discarded value, which the
    // is_array assertion then reports along with the raw output.
    const nlohmann::json json = nlohmann::json::parse(run.output, nullptr, false);
    ASSERT_TRUE(json.is_array()) << run.output;
    for (const auto& result : json) {
        EXPECT_EQ(result["language"], "en");
        for (const auto& segment : result["segments"]) {
            EXPECT_LE(segment["start"].get<double>(), segment["end"].get<double>());
            EXPECT_TRUE(segment["text"].is_string());
            EXPECT_DOUBLE_EQ(segment["temperature"].get<double>(), 1.0);
        }
    }

    // Dump file names carry the window, attempt and step numbers, zero-padded. The mel dump has 80
    // bins × 3000 frames.
    const NpyArray mel = readNpy(folder / "dump" / "window-000-mel.npy");
    EXPECT_EQ(mel.shape, (std::vector<std::int64_t>{80, 3000}));
    const NpyArray logits = readNpy(folder / "dump" / "window-000-attempt-0-step-000-logits.npy");
    // One logit per vocabulary entry of the default tiny model, which has 51865.
    ASSERT_EQ(logits.shape, (std::vector<std::int64_t>{51865}));
    // The first step may only open with a timestamp: every text token is suppressed in the dumped logits.
    EXPECT_TRUE(std::isinf(logits.values[440]) && logits.values[440] < 0);
    EXPECT_FALSE(std::isinf(logits.values[50364]));

    // The same seed gives the same JSON.
    const ToolRun again = runTool("--model-dir '" + (folder / "model").string() +
                                  "' --language en --temperature 1.0 --fallbacks 0 --seed 7 --threads 2 '" +
                                  jfk.string() + "'");
    // The second run has no --dump-dir, so equality also shows that dumping does not change the
    // transcription.
    EXPECT_EQ(again.output, run.output);
    fs::remove_all(folder);
}

TEST(TranscribeTool, ReportsErrors) {
    // A missing model folder is a runtime failure with exit code 1.
    const ToolRun noModel = runTool("--model-dir /nonexistent/model /nonexistent/audio.wav");
    EXPECT_EQ(noModel.exitCode, 1);
    EXPECT_NE(noModel.output.find("does not exist"), std::string::npos) << noModel.output;
    // An unparsable option value gives exit code 2.
    const ToolRun badArgument = runTool("--temperature warm file.wav");
    EXPECT_EQ(badArgument.exitCode, 2);
    // A run with no input file is also reported as a usage error with exit code 2.
    const ToolRun noInput = runTool("--model tiny");
    EXPECT_EQ(noInput.exitCode, 2);
}
