#include "engines/diarization/Diarizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vantaro::engines::diarization;

struct ScoreCase {
    std::string name;
    std::vector<SpeakerTurn> reference;
    std::vector<SpeakerTurn> hypothesis;
    double collar;
    double missed;
    double falseAlarm;
    double confusion;
    double scored;
};

class DiarizationScoreTest : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(DiarizationScoreTest, CountsEachKindOfError) {
    const ScoreCase& c = GetParam();
    const DiarizationScore score = scoreDiarization(c.reference, c.hypothesis, c.collar);
    EXPECT_NEAR(score.referenceSeconds, c.scored, 1e-5);
    EXPECT_NEAR(score.missedSeconds, c.missed, 1e-5);
    EXPECT_NEAR(score.falseAlarmSeconds, c.falseAlarm, 1e-5);
    EXPECT_NEAR(score.confusionSeconds, c.confusion, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(
    HandMade, DiarizationScoreTest,
    ::testing::Values(
        // Labels are arbitrary: the mapping finds that A is "1" and B is "0".
        ScoreCase{
            "RelabelledPerfect", {{"A", 0, 4}, {"B", 5, 9}}, {{"1", 0, 4}, {"0", 5, 9}}, 0.0, 0, 0, 0, 8},
        ScoreCase{"NothingFound", {{"A", 0, 4}, {"B", 5, 9}}, {}, 0.0, 8, 0, 0, 8},
        ScoreCase{"SpeechInSilence", {{"A", 0, 4}}, {{"x", 0, 4}, {"x", 6, 7.5f}}, 0.0, 0, 1.5, 0, 4},
        // Two seconds of B given to A's label.
        ScoreCase{"Confusion", {{"A", 0, 4}, {"B", 4, 10}}, {{"s", 0, 6}, {"t", 6, 10}}, 0.0, 0, 0, 2, 10},
        // Boundaries off by 0.2 s fall inside a 0.25 s collar, which leaves 2.5 s of A and 3.5 s of B scored.
        ScoreCase{"ShiftInsideCollar",
                  {{"A", 1, 4}, {"B", 5, 9}},
                  {{"a", 1.2f, 4.2f}, {"b", 4.8f, 8.8f}},
                  0.25,
                  0,
                  0,
                  0,
                  6},
        ScoreCase{"ShiftWithoutCollar",
                  {{"A", 1, 4}, {"B", 5, 9}},
                  {{"a", 1.2f, 4.2f}, {"b", 4.8f, 8.8f}},
                  0.0,
                  0.4,
                  0.4,
                  0,
                  7},
        // One second of overlap, of which the hypothesis finds one voice: one speaker-second missed.
        ScoreCase{"OverlapCountsPerSpeaker",
                  {{"A", 0, 4}, {"B", 3, 6}},
                  {{"a", 0, 4}, {"b", 4, 6}},
                  0.0,
                  1,
                  0,
                  0,
                  7},
        // A split speaker: the better half is mapped, the other is confusion; an extra label stays unmapped.
        ScoreCase{"SplitSpeaker", {{"A", 0, 6}}, {{"p", 0, 4}, {"q", 4, 6}}, 0.0, 0, 0, 2, 6},
        ScoreCase{"BothEmpty", {}, {}, 0.25, 0, 0, 0, 0}),
    [](const auto& info) { return info.param.name; });

TEST(DiarizationScore, ErrorRateIsTheShareOfReferenceSpeech) {
    const auto score = scoreDiarization({{"A", 0, 10}}, {{"x", 0, 8}, {"y", 8, 10}, {"x", 12, 13}}, 0.0);
    EXPECT_NEAR(score.errorRate(), (2.0 + 1.0) / 10.0, 1e-6);
    EXPECT_EQ(scoreDiarization({}, {}, 0.25).errorRate(), 0.0);
    EXPECT_EQ(scoreDiarization({}, {{"x", 0, 1}}, 0.25).errorRate(), 1.0);
}

// A diarizer that finds speech in a file with no reference turns (silence, music) has made errors there; a
// scorer that only walked the reference's files would report that run as perfect.
TEST(DiarizationScore, EveryFileOfEitherSideIsScored) {
    const std::string reference = "SPEAKER talk 1 0 4 <NA> <NA> A <NA> <NA>\n"
                                  "SPEAKER quiet 1 1 2 <NA> <NA> B <NA> <NA>\n";
    const std::string hypothesis = "SPEAKER talk 1 0 4 <NA> <NA> 0 <NA> <NA>\n"
                                   "SPEAKER music 1 2 3 <NA> <NA> 0 <NA> <NA>\n"
                                   "SPEAKER music 1 7 1.5 <NA> <NA> 1 <NA> <NA>\n";
    const auto scores = scoreRttm(reference, hypothesis, 0.25);
    ASSERT_TRUE(scores.ok()) << scores.error().message;
    ASSERT_EQ(scores->size(), 3u);
    const FileScore& music = (*scores)[0];
    const FileScore& quiet = (*scores)[1];
    const FileScore& talk = (*scores)[2];
    EXPECT_EQ(music.fileId, "music");
    EXPECT_EQ(quiet.fileId, "quiet");
    EXPECT_EQ(talk.fileId, "talk");
    // No reference boundary, so no collar: all 4.5 s found in the music are false alarm.
    EXPECT_NEAR(music.score.falseAlarmSeconds, 4.5, 1e-4);
    EXPECT_EQ(music.score.referenceSeconds, 0.0);
    EXPECT_NEAR(quiet.score.missedSeconds, 1.5, 1e-4);
    EXPECT_NEAR(talk.score.errorRate(), 0.0, 1e-6);

    DiarizationScore overall;
    for (const FileScore& file : *scores)
        overall += file.score;
    EXPECT_NEAR(overall.errorRate(), (4.5 + 1.5) / (3.5 + 1.5), 1e-4);

    EXPECT_FALSE(scoreRttm(reference, "SPEAKER music 1 x 1 <NA> <NA> 0 <NA> <NA>\n").ok());
}

TEST(Rttm, RoundTripsAndFiltersByFile) {
    const std::vector<SpeakerTurn> turns{{"0", 0.5f, 2.25f}, {"1", 2.5f, 4.0f}};
    const std::string text = formatRttm(turns, "meeting");
    EXPECT_EQ(text, "SPEAKER meeting 1 0.500 1.750 <NA> <NA> 0 <NA> <NA>\n"
                    "SPEAKER meeting 1 2.500 1.500 <NA> <NA> 1 <NA> <NA>\n");
    const auto parsed =
        parseRttm(";; comment\n\n" + text + "SPEAKER other 1 9 1 <NA> <NA> 7 <NA> <NA>\n", "meeting");
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    ASSERT_EQ(parsed->size(), 2u);
    for (std::size_t i = 0; i < turns.size(); ++i) {
        EXPECT_EQ((*parsed)[i].speaker, turns[i].speaker);
        EXPECT_NEAR((*parsed)[i].start, turns[i].start, 1e-4);
        EXPECT_NEAR((*parsed)[i].end, turns[i].end, 1e-4);
    }
    EXPECT_EQ(parseRttm(text)->size(), 2u);
}

TEST(Rttm, MalformedLinesNameTheirLine) {
    for (const std::string text : {"SPEAKER f 1 0.5\n", "x\nSPEAKER f 1 abc 1.0 <NA> <NA> s <NA> <NA>\n",
                                   "SPEAKER f 1 1.0 -2 <NA> <NA> s <NA> <NA>\n"}) {
        const auto parsed = parseRttm(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_NE(parsed.error().message.find("line"), std::string::npos) << parsed.error().message;
    }
}

} // namespace
