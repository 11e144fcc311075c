/*
 * Checks the functions that turn speech recognition output into a labelled transcript:
 * cleanSegmentText strips `<|...|>` tokens and surrounding whitespace, speakerLabel names a remote
 * segment from diarization turns, and assembleTranscript merges everything. assembleTranscript
 * takes the remote results, an optional diarization, the local results and the local speaker name,
 * and returns the transcript text plus the sorted list of speaker labels. Table-driven slots pair
 * an input with the exact expected string, so the rows act as a specification of edge cases around
 * Unicode, numbers and ties.
 */
#include "services/TranscriptAssembly.h"

#include <QTest>

#include <limits>

using namespace vantaro::services;

namespace {

// Wraps segments, each given as start, end and text, into one RecognitionResult.
RecognitionResult result(std::initializer_list<RecognizedSegment> segments) {
    return RecognitionResult{segments};
}

} // namespace

class TranscriptAssemblyTest : public QObject {
    Q_OBJECT
private slots:
    void cleanSegmentText_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        // A token runs from `<|` to the nearest `|>` and only it is removed, so blanks beside it
        // remain, as in the next row where two spaces are left.
        QTest::newRow("tokens around a word") << "<|en|>Hello<|0.00|>"
                                              << "Hello";
        QTest::newRow("inner blanks stay") << "Hello <|x|> world"
                                           << "Hello  world";
        QTest::newRow("shortest match") << "a <| b |> c"
                                        << "a  c";
        // A token may not span a line break: LF, CR and U+2028 all stop the match, so such text is
        // kept whole.
        QTest::newRow("token across a line stays") << "a <|b\nc|> d"
                                                   << "a <|b\nc|> d";
        QTest::newRow("token across CR stays") << "<|a\rb|>"
                                               << "<|a\rb|>";
        QTest::newRow("token across U+2028 stays")
            << QString::fromUtf16(u"<|a\u2028b|>") << QString::fromUtf16(u"<|a\u2028b|>");
        // Removing the tokens leaves only a blank, which trimming turns into an empty string.
        QTest::newRow("only tokens and blanks") << "<|startoftranscript|> <|en|>"
                                                << "";
        // Trimming covers Unicode whitespace beyond ASCII, such as tab, line feed and no-break
        // space, while line breaks inside the text survive.
        QTest::newRow("trim tabs, line feeds, nbsp")
            << QString::fromUtf16(u"\t\n\u00A0 Hi there\u00A0\n\t") << "Hi there";
        QTest::newRow("trim NEL, ideographic space, paragraph separator")
            << QString::fromUtf16(u"\u0085\u3000x\u2029") << "x";
        QTest::newRow("interior line feed kept") << "\nline one\nline two\n"
                                                 << "line one\nline two";
        // U+200B does not count as whitespace for trimming, so it stays at the front.
        QTest::newRow("zero-width space is not whitespace")
            << QString::fromUtf16(u"\u200Bx") << QString::fromUtf16(u"\u200Bx");
        QTest::newRow("unclosed token kept") << "<|en Hello"
                                             << "<|en Hello";
        QTest::newRow("empty token") << "a<||>b"
                                     << "ab";
        // Surrogate pairs on both sides of a token stay intact when the token and outer blanks go.
        QTest::newRow("astral characters survive")
            << QString::fromUtf16(u" 😀<|x|>😀 ") << QString::fromUtf16(u"😀😀");
    }
    void cleanSegmentText() {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(vantaro::services::cleanSegmentText(input), expected);
    }

    void speakerLabel_data() {
        QTest::addColumn<float>("start");
        QTest::addColumn<float>("end");
        QTest::addColumn<bool>("present");
        // Each turn is identifier, start and end as strings; start and end are parsed with toFloat
        // in speakerLabel below.
        QTest::addColumn<QList<QStringList>>("turns"); // identifier, start, end
        QTest::addColumn<QString>("expected");
        auto turns = [](std::initializer_list<QStringList> t) { return QList<QStringList>(t); };
        // Without diarization a remote segment is "Participant"; with diarization but no
        // overlapping turn the label falls back to Person 1.
        QTest::newRow("absent") << 0.f << 1.f << false << turns({}) << "Participant";
        QTest::newRow("present but empty") << 0.f << 1.f << true << turns({}) << "Person 1";
        // Segment 1..3 overlaps turn "0" (0..2) by 1 and turn "1" (2..3) by 1, and the tie goes to
        // the earlier turn; in the next row segment 1..4 overlaps turn "1" by 2 against 1, so
        // Person 2.
        QTest::newRow("tie keeps the earlier turn")
            << 1.f << 3.f << true << turns({{"0", "0", "2"}, {"1", "2", "3"}}) << "Person 1";
        QTest::newRow("longer overlap wins")
            << 1.f << 4.f << true << turns({{"0", "0", "2"}, {"1", "2", "4"}}) << "Person 2";
        // Neither turn overlaps 2..3, and a turn that only touches an end counts as no overlap, so
        // both rows fall back to Person 1.
        QTest::newRow("between two turns")
            << 2.f << 3.f << true << turns({{"3", "0", "2"}, {"4", "3", "5"}}) << "Person 1";
        QTest::newRow("touching only") << 2.f << 3.f << true << turns({{"5", "3", "4"}}) << "Person 1";
        // A numeric identifier is shown plus one, with leading zeros and a plus sign accepted:
        // "007" gives 8, "+4" gives 5, "-1" gives 0 and "-5" gives -4.
        QTest::newRow("007") << 0.f << 1.f << true << turns({{"007", "0", "1"}}) << "Person 8";
        QTest::newRow("+4") << 0.f << 1.f << true << turns({{"+4", "0", "1"}}) << "Person 5";
        QTest::newRow("-1") << 0.f << 1.f << true << turns({{"-1", "0", "1"}}) << "Person 0";
        QTest::newRow("-5") << 0.f << 1.f << true << turns({{"-5", "0", "1"}}) << "Person -4";
        // Identifiers that are not plain ASCII integers, including a leading blank, an empty
        // string, a lone sign or a full-width digit, are shown unchanged after "Person ".
        QTest::newRow("S2") << 0.f << 1.f << true << turns({{"S2", "0", "1"}}) << "Person S2";
        QTest::newRow("blank then 3") << 0.f << 1.f << true << turns({{" 3", "0", "1"}}) << "Person  3";
        QTest::newRow("empty identifier") << 0.f << 1.f << true << turns({{"", "0", "1"}}) << "Person ";
        QTest::newRow("sign only") << 0.f << 1.f << true << turns({{"+", "0", "1"}}) << "Person +";
        QTest::newRow("full-width digit")
            << 0.f << 1.f << true << turns({{QString::fromUtf16(u"\uFF11"), "0", "1"}})
            << QString::fromUtf16(u"Person \uFF11");
        // An identifier that does not fit a signed 64-bit integer is shown as written, so it
        // yields the same label as the largest value below.
        QTest::newRow("too large for 64 bits")
            << 0.f << 1.f << true << turns({{"9223372036854775808", "0", "1"}})
            << "Person 9223372036854775808";
        // The largest 64-bit value still gets one added, giving a label past the 64-bit range; at
        // the other end -9223372036854775808 becomes -9223372036854775807.
        QTest::newRow("largest 64-bit value")
            << 0.f << 1.f << true << turns({{"9223372036854775807", "0", "1"}})
            << "Person 9223372036854775808";
        QTest::newRow("smallest 64-bit value")
            << 0.f << 1.f << true << turns({{"-9223372036854775808", "0", "1"}})
            << "Person -9223372036854775807";
    }
    void speakerLabel() {
        QFETCH(float, start);
        QFETCH(float, end);
        QFETCH(bool, present);
        QFETCH(QList<QStringList>, turns);
        QFETCH(QString, expected);
        Diarization diarization;
        if (present) {
            // emplace turns an absent diarization into a present, empty list, which is what
            // separates the first two rows.
            diarization.emplace();
            for (const QStringList& t : turns)
                diarization->append(SpeakerTurn{t[0], t[1].toFloat(), t[2].toFloat()});
        }
        QCOMPARE(vantaro::services::speakerLabel(start, end, diarization), expected);
    }

    // Overlaps are 32-bit: at 2^24, a + 1 rounds to a, so both turns overlap by 4 and the earlier one wins
    // (in double precision the second turn would win with 4 against 3).
    void overlapIsComputedInSinglePrecision() {
        const float a = 16777216.0f;
        Diarization diarization = QList<SpeakerTurn>{{"0", a + 1, a + 4}, {"1", a, a + 4}};
        QCOMPARE(vantaro::services::speakerLabel(a, a + 4, diarization), QStringLiteral("Person 1"));
    }

    void sortIsStableAndSystemFirst() {
        // Remote and local both have a segment at 1.0 and the remote one comes first, while the
        // local segment at 0.5 moves ahead of both.
        const auto assembled =
            assembleTranscript({result({{1.0f, 2.0f, "remote"}})}, std::nullopt,
                               {result({{1.0f, 2.0f, "local"}, {0.5f, 1.0f, "earlier"}})}, "Me");
        // Each kept segment becomes "[label]: text", with a blank line between entries.
        QCOMPARE(assembled.transcript,
                 QStringLiteral("[Me]: earlier\n\n[Participant]: remote\n\n[Me]: local"));
        // Speakers holds each label that has a kept segment, once, in sorted order.
        QCOMPARE(assembled.speakers, (QStringList{"Me", "Participant"}));
    }

    void assembleExample() {
        Diarization diarization = QList<SpeakerTurn>{{"0", 0.f, 5.f}};
        // The token and leading blank are stripped from the remote text, and turn "0" covering
        // 0..5 labels it Person 1.
        const auto assembled = assembleTranscript({result({{0.f, 2.f, "<|en|> Good morning.<|2.00|>"}})},
                                                  diarization, {result({{3.f, 4.f, "Hello."}})}, "Me");
        QCOMPARE(assembled.transcript, QStringLiteral("[Person 1]: Good morning.\n\n[Me]: Hello."));
        QCOMPARE(assembled.speakers, (QStringList{"Me", "Person 1"}));
    }

    void droppedSegmentsAddNoLabel() {
        Diarization diarization = QList<SpeakerTurn>{};
        // The remote segment cleans to nothing and is dropped, so its label never reaches the
        // speaker list.
        const auto assembled = assembleTranscript({result({{0.f, 1.f, "<|startoftranscript|> <|en|>"}})},
                                                  diarization, {result({{0.f, 1.f, "hi"}})}, "Me");
        QCOMPARE(assembled.transcript, QStringLiteral("[Me]: hi"));
        QCOMPARE(assembled.speakers, QStringList{"Me"});
    }

    void nothingKept() {
        // Every segment cleans to empty, so the transcript is an empty QString and no speaker is
        // listed; an empty RecognitionResult is accepted too.
        const auto assembled = assembleTranscript({result({{0.f, 1.f, "  "}}), result({})}, std::nullopt,
                                                  {result({{0.f, 1.f, "\n"}})}, "Me");
        QCOMPARE(assembled.transcript, QString());
        QVERIFY(assembled.speakers.isEmpty());
    }

    void twelveSpeakersSortAsText() {
        QList<SpeakerTurn> turns;
        QList<RecognizedSegment> segments;
        for (int i = 0; i < 12; ++i) {
            // Turn i covers the same span as segment i, so segment i is labelled Person i+1.
            turns.append({QString::number(i), float(i), float(i + 1)});
            segments.append({float(i), float(i + 1), QStringLiteral("s%1").arg(i)});
        }
        const auto assembled =
            assembleTranscript({RecognitionResult{segments}}, Diarization(turns), {}, "me");
        // Labels sort as text, so Person 10 to 12 come between Person 1 and Person 2, while the
        // transcript keeps time order; with no local segments "me" is not among the 12.
        QCOMPARE(assembled.speakers.mid(0, 5),
                 (QStringList{"Person 1", "Person 10", "Person 11", "Person 12", "Person 2"}));
        QCOMPARE(assembled.speakers.size(), 12);
        QVERIFY(assembled.transcript.startsWith("[Person 1]: s0\n\n[Person 2]: s1"));
    }

    void localNameEqualToRemoteLabelCountsOnce() {
        Diarization diarization = QList<SpeakerTurn>{{"0", 0.f, 1.f}};
        const auto assembled = assembleTranscript({result({{0.f, 1.f, "a"}})}, diarization,
                                                  {result({{2.f, 3.f, "b"}})}, "Person 1");
        // The local name equals the remote label, so it is listed once while both lines carry it.
        QCOMPARE(assembled.speakers, QStringList{"Person 1"});
        QCOMPARE(assembled.transcript, QStringLiteral("[Person 1]: a\n\n[Person 1]: b"));
    }

    // Labels equal under canonical equivalence count once and sort by their composed code points; a name
    // above the BMP sorts after one in U+E000..U+FFFF, unlike UTF-16 order.
    void speakerListUsesNfcAndCodePointOrder() {
        const QString astral = QString::fromUtf16(u"\U0001F600");
        const QString privateUse = QString::fromUtf16(u"\uE000");
        Diarization turns = QList<SpeakerTurn>{{astral, 0.f, 1.f}, {privateUse, 1.f, 2.f}};
        const auto ordered =
            assembleTranscript({result({{0.f, 1.f, "a"}, {1.f, 2.f, "b"}})}, turns, {}, "Me");
        // In UTF-16 the emoji starts with a high surrogate below 0xE000 and would sort first; by
        // code point U+1F600 is above U+E000, so it comes last.
        QCOMPARE(ordered.speakers,
                 (QStringList{QStringLiteral("Person ") + privateUse, QStringLiteral("Person ") + astral}));

        // "Person ö" composed (remote) and decomposed (the local name) are one label; the first seen is kept.
        Diarization composed = QList<SpeakerTurn>{{QString::fromUtf16(u"\u00F6"), 0.f, 1.f}};
        const auto equivalent =
            assembleTranscript({result({{0.f, 1.f, "a"}})}, composed, {result({{0.f, 1.f, "b"}})},
                               QString::fromUtf16(u"Person o\u0308"));
        QCOMPARE(equivalent.speakers, QStringList{QString::fromUtf16(u"Person \u00F6")});
    }

};

QTEST_GUILESS_MAIN(TranscriptAssemblyTest)
#include "TranscriptAssemblyTest.moc"
