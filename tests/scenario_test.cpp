// The whole program against a stand-in gdiplus.dll that misbehaves on purpose.
// Each case starts round_trip.exe as a child, beside the stand-in, with a
// temporary directory of its own, and checks what it printed, how it ended,
// which files it left, and what the stand-in's log says it was asked.
//
// Under Wine the test must run with WINEDLLOVERRIDES=gdiplus=n (CTest sets it):
// a child inherits Wine's DLL overrides from its parent's start, whatever its
// own environment says. So the program loads the stand-in beside it, and no
// library at all where there is none.
#define UNICODE
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "stand_in_scenario.h"

namespace {

const char* const kNone = "{00000000-0000-0000-0000-000000000000}";
const char* const kOtherPng = "{11111111-2222-3333-4444-555555555555}";

const WCHAR* const kFiles[] = { L"ant.png", L"ant.tif", L"ant.gif", L"ant.jpg", L"ant.bmp" };
const char* const kPassEncoders[] = { kPng, kTiff, kGif, kJpeg, kBmp };

struct Scenario {
    const char* name;
    std::string script;  // the stand-in's scenario file
    // What the run printed after its two start lines, in short: the export's
    // read-back, then each pass: a depth for its bit-depth line, F for its
    // failure line, ! where an assertion ended the run after the line before.
    // Null where the run printed nothing of the round trip; see out.
    const char* outcome;
    const char* assertion;                 // the expression a failed assertion names, or null
    std::vector<std::wstring> remaining;   // files left in the temporary directory
    std::vector<const char*> clsids = {};  // encoder of each save; none given: each pass's own
    const WCHAR* library = L"stand_in_gdiplus";  // null: no gdiplus.dll at all
    std::vector<std::string> out = {};     // what was printed, where outcome is null
    std::wstring args = L"";
};

// gtest names a case by its name, not by its bytes.
void PrintTo(const Scenario& s, std::ostream* os)
{
    *os << s.name;
}

std::vector<std::string> Split(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// A log line: the entry point, then its key=value pairs.
struct Call {
    std::string name;
    std::map<std::string, std::string> args;
};

std::vector<Call> ReadLog(const std::wstring& path)
{
    std::vector<Call> calls;
    std::istringstream in(ReadFileBytes(path));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        Call call;
        words >> call.name;
        // key=value, or key="value" where the value may hold spaces (paths)
        for (std::string key; std::getline(words >> std::ws, key, '=');) {
            std::string value;
            if (words.peek() == '"') {
                words.get();
                std::getline(words, value, '"');
            } else {
                words >> value;
            }
            call.args[key] = value;
        }
        calls.push_back(call);
    }
    return calls;
}

int ResourceBitmapDepth()
{
    HBITMAP hbm = LoadBitmapW(GetModuleHandleW(NULL), MAKEINTRESOURCEW(1));
    BITMAP bm = {};
    GetObjectW(hbm, sizeof bm, &bm);
    DeleteObject(hbm);
    return bm.bmBitsPixel;
}

class Scenarios : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override
    {
        bin = dir / L"bin";
        tmp = dir / L"tmp";
        ASSERT_TRUE(CreateDirectoryW(bin.c_str(), NULL));
        ASSERT_TRUE(CreateDirectoryW(tmp.c_str(), NULL));
        ASSERT_TRUE(CopyFileW(RoundTripExe().c_str(), (bin + L"\\round_trip.exe").c_str(), FALSE));
        depth = std::to_string(ResourceBitmapDepth());
    }

    // Runs the program beside the scenario's stand-in, with tempPath as its TMP.
    ChildRun Run(const Scenario& s, const std::wstring& tempPath)
    {
        Environment env = { { L"TMP", tempPath }, { L"TEMP", tempPath } };
        if (s.library) {
            std::wstring dll = ThisProgramDir() + L"\\" + s.library + L".dll";
            EXPECT_TRUE(CopyFileW(dll.c_str(), (bin + L"\\gdiplus.dll").c_str(), FALSE));
            WriteFileBytes(dir / L"scenario.txt", s.script);
            env.push_back({ L"STAND_IN_GDIPLUS_SCENARIO", dir / L"scenario.txt" });
            env.push_back({ L"STAND_IN_GDIPLUS_LOG", dir / L"log.txt" });
        }
        ChildRun run = RunChild(bin + L"\\round_trip.exe", s.args, env, dir.path());
        log = ReadLog(dir / L"log.txt");
        return run;
    }

    // The checks every scenario shares: output, ending, files and log.
    void Check(const Scenario& s, const ChildRun& run)
    {
        std::vector<std::string> outcome = s.outcome ? Split(s.outcome) : std::vector<std::string>();
        EXPECT_EQ(run.out, s.outcome ? ExpectedOut(outcome) : s.out);
        if (s.assertion) {
            EXPECT_EQ(run.exitCode, 3u) << "an assertion ends the process";
            EXPECT_EQ(run.err.substr(0, run.err.find(", file ")), std::string("Assertion failed: ") + s.assertion)
                << run.err;
            EXPECT_NE(run.err.find("round_trip.cpp"), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.exitCode, s.library ? 0u : 1u);
            EXPECT_EQ(run.err, "");
        }
        EXPECT_EQ(ListDir(tmp), s.remaining);
        std::vector<std::wstring> beside = { L"round_trip.exe" };
        if (s.library)
            beside.insert(beside.begin(), L"gdiplus.dll");
        EXPECT_EQ(ListDir(bin), beside) << "nothing written beside the program";
        CheckLog(s, outcome);
    }

    std::vector<std::string> ExpectedOut(const std::vector<std::string>& outcome) const
    {
        std::vector<std::string> lines = { "image1 bpp: " + depth, "image2 bpp: " + depth };
        for (size_t i = 0; i < outcome.size(); ++i) {
            std::string pass = std::to_string(int(i) - 1);
            if (i > 0)
                lines.push_back("#" + pass);
            if (outcome[i] == "!")
                break;
            lines.push_back(outcome[i] == "F" ? "failed at #" + pass : "image2 bpp: " + outcome[i]);
        }
        return lines;
    }

    void CheckLog(const Scenario& s, const std::vector<std::string>& outcome)
    {
        if (!s.library || !s.outcome) {
            EXPECT_TRUE(log.empty()) << "GDI+ is never started";
            return;
        }
        ASSERT_FALSE(log.empty());
        const Call& startup = log.front();
        EXPECT_EQ(startup.name, "GdiplusStartup");
        EXPECT_EQ(startup.args, (std::map<std::string, std::string>{ { "version", "1" }, { "callback", "0" },
                                                                    { "suppress-background", "0" },
                                                                    { "suppress-external", "0" }, { "output", "0" },
                                                                    { "token", "24301" } }));

        std::string prefix = Narrow(tmp) + "\\\\";
        std::string source = "48x48x" + depth;
        std::vector<std::string> reads, saves;
        std::set<std::string> live;  // GDI+ bitmaps not yet disposed
        std::string reported;        // the table size the last size query gave
        for (size_t i = 1; i < log.size(); ++i) {
            const Call& c = log[i];
            auto arg = [&](const char* key) { return c.args.count(key) ? c.args.at(key) : "<missing>"; };
            SCOPED_TRACE("log line " + std::to_string(i + 1) + ": " + c.name);
            if (c.name == "GdipCreateBitmapFromFile" || c.name == "GdipCreateBitmapFromHBITMAP") {
                EXPECT_EQ(arg("out-preset"), "0");
                EXPECT_TRUE(live.empty()) << "a bitmap is disposed of before the next is made";
                if (arg("bitmap") != "none")
                    live.insert(arg("bitmap"));
            }
            if (c.name == "GdipCreateBitmapFromFile")
                reads.push_back(arg("path"));
            if (c.name == "GdipCreateBitmapFromHBITMAP") {
                EXPECT_EQ(arg("palette"), "0");
                EXPECT_EQ(arg("source"), source) << "every save is of the resource bitmap";
            }
            if (c.name == "GdipCreateHBITMAPFromBitmap") {
                EXPECT_EQ(arg("background"), "ffffffff");
                EXPECT_EQ(arg("out-preset"), "0");
                EXPECT_EQ(arg("live-bitmaps"), "0") << "the bitmap read back before is released first";
            }
            if (c.name == "GdipDisposeImage")
                EXPECT_EQ(live.erase(arg("bitmap")), 1u) << "disposed of once, after being made";
            if (c.name == "GdipSaveImageToFile") {
                EXPECT_EQ(arg("params"), "0");
                saves.push_back(arg("path") + " " + arg("clsid"));
            }
            if (c.name == "GdipGetImageEncodersSize") {
                EXPECT_EQ(arg("count-preset"), "0");
                EXPECT_EQ(arg("size-preset"), "0");
                reported = arg("count") + " " + arg("size");
            }
            if (c.name == "GdipGetImageEncoders") {
                EXPECT_EQ(arg("count") + " " + arg("size"), reported) << "filled as reported";
                EXPECT_NE(arg("size"), "0") << "no table asked for when its size is 0";
            }
            EXPECT_NE(c.name, "GdiplusStartup");
            if (c.name == "GdiplusShutdown") {
                EXPECT_EQ(i, log.size() - 1) << "nothing after shutdown";
                EXPECT_EQ(arg("token"), "24301");
                EXPECT_EQ(arg("live-bitmaps"), "0") << "every bitmap read back is released";
            }
        }
        bool stopped = s.assertion != nullptr;
        EXPECT_EQ(log.back().name == "GdiplusShutdown", !stopped);
        EXPECT_LE(live.size(), stopped ? 1u : 0u) << "every bitmap made is disposed of";

        std::vector<std::string> expectedReads, expectedSaves;
        for (size_t i = 0; i < outcome.size(); ++i) {
            if (i > 0) {
                const char* clsid = s.clsids.empty() ? kPassEncoders[i - 1] : s.clsids.at(i - 1);
                expectedSaves.push_back(prefix + Narrow(kFiles[i - 1]) + " " + clsid);
            }
            if (outcome[i] != "F")
                expectedReads.push_back(prefix + (i == 0 ? "ant.bmp" : Narrow(kFiles[i - 1])));
        }
        EXPECT_EQ(reads, expectedReads);
        EXPECT_EQ(saves, expectedSaves);
    }

    ScratchDir dir;
    std::wstring bin, tmp;
    std::string depth;  // what the system gives the resource bitmap
    std::vector<Call> log;
};

TEST_P(Scenarios, Run)
{
    const Scenario& s = GetParam();
    ChildRun run = Run(s, tmp);
    Check(s, run);
}

const Scenario kScenarios[] = {
    { "EverySaveSucceeds", kBase, "1 4 8 16 24 32", nullptr, {} },
    { "ArgumentsChangeNothing", kBase, "1 4 8 16 24 32", nullptr, {}, {}, L"stand_in_gdiplus", {},
      L"extra --verbose /?" },
    { "SaveOfPass0Fails", kBase + "save 1 fails\n", "1 F 4 8 16 24", nullptr, {} },
    { "SaveOfPass1Fails", kBase + "save 2 fails\n", "1 4 F 8 16 24", nullptr, {} },
    { "SaveOfPass2Fails", kBase + "save 3 fails\n", "1 4 8 F 16 24", nullptr, {} },
    { "SaveOfPass3Fails", kBase + "save 4 fails\n", "1 4 8 16 F 24", nullptr, {} },
    { "SaveOfPass4Fails", kBase + "save 5 fails\n", "1 4 8 16 24 F", nullptr, {} },
    { "TwoSavesInARowFailThenOneSucceeds", kBase + "save 2 fails\nsave 3 fails\n", "1 4 F F 8 16", nullptr, {} },
    { "EverySaveFails", kBase + "save 1 fails\nsave 2 fails\nsave 3 fails\nsave 4 fails\nsave 5 fails\n",
      "1 F F F F F", nullptr, {} },
    { "LookupsThatFindNothingKeepTheLastEncoderFound",
      Encoder("image/png", kPng) + Encoder("image/jpeg", kJpeg) + Encoder("image/bmp", kBmp) + kDepths,
      "1 4 8 16 24 32", nullptr, {}, { kPng, kPng, kPng, kJpeg, kBmp } },
    { "NoLookupFindsAnythingSoEverySaveGetsTheZeroIdentifier", Encoder("image/x-other", kOtherPng) + kDepths,
      "1 F F F F F", nullptr, {}, { kNone, kNone, kNone, kNone, kNone } },
    { "AnEncoderTableOfSize0", kBase + "encoders-size 0\n", "1 F F F F F", nullptr, {},
      { kNone, kNone, kNone, kNone, kNone } },
    { "AnEncoderCountOf0", kBase + "encoders-count 0\n", "1 F F F F F", nullptr, {},
      { kNone, kNone, kNone, kNone, kNone } },
    // Searching by the count alone would run far past the block.
    { "ACountLargerThanTheTableHolds",
      Encoder("image/bmp", kBmp) + Encoder("image/jpeg", kJpeg) + kDepths + "encoders-count 4294967295\n",
      "1 F F F 4 8", nullptr, {}, { kNone, kNone, kNone, kJpeg, kBmp } },
    // The stand-in fills the table all the same: only the status says it is not to be trusted.
    { "AFillThatReportsFailure", kBase + "encoders-fill fails\n", "1 F F F F F", nullptr, {},
      { kNone, kNone, kNone, kNone, kNone } },
    { "TheFirstOfTwoRecordsForATypeWinsWhateverTheLetterCase",
      Encoder("IMAGE/PNG", kOtherPng) + Encoder("image/png", kPng) + Encoder("Image/Tiff", kTiff) +
          Encoder("image/GIF", kGif) + Encoder("image/jpeg", kJpeg) + Encoder("image/jpeg", kPng) +
          Encoder("Image/Bmp", kBmp) + kDepths,
      "1 4 8 16 24 32", nullptr, {}, { kOtherPng, kTiff, kGif, kJpeg, kBmp } },
    { "TheExportedFileGivesNoBitmap", kBase + "read 1 no-bitmap\n", "!", "pBitmap", { L"ant.bmp" } },
    { "TheExportedFileDoesNotConvert", kBase + "read 1 convert-fails\n", "!", "status == Ok", { L"ant.bmp" } },
    { "TheGifGivesNoBitmap", kBase + "read 4 no-bitmap\n", "1 4 8 !", "pBitmap", { L"ant.gif" } },
    { "TheJpegDoesNotConvert", kBase + "read 5 convert-fails\n", "1 4 8 16 !", "status == Ok", { L"ant.jpg" } },
    { "ASaveReportsSuccessButWritesNoFile", kBase + "save 3 no-file\n", "1 4 8 !", "pBitmap", {} },
    { "ALibraryWithoutShutdown", kBase, nullptr, "Shutdown", {}, {}, L"stand_in_gdiplus_without_shutdown" },
    { "ALibraryWithoutSeveralEntryPointsNamesTheFirst", kBase, nullptr, "CreateHBITMAPFromBitmap", {}, {},
      L"stand_in_gdiplus_without_several" },
    { "NoLibraryAtAll", "", nullptr, nullptr, {}, {}, nullptr, { "Cannot load gdiplus.dll" } },
};

INSTANTIATE_TEST_SUITE_P(StandIn, Scenarios, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// A file of the same name is replaced and then deleted; any other is left alone.
TEST_F(Scenarios, FilesAlreadyInTheTemporaryDirectory)
{
    WriteFileBytes(tmp + L"\\ant.bmp", "not a bitmap");
    WriteFileBytes(tmp + L"\\ant.png", "not a png");
    WriteFileBytes(tmp + L"\\notes.txt", "mine");
    Scenario s = { "Existing", kBase, "1 4 8 16 24 32", nullptr, { L"notes.txt" } };
    ChildRun run = Run(s, tmp);
    Check(s, run);
    EXPECT_EQ(ReadFileBytes(tmp + L"\\notes.txt"), "mine");
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[1].args["format"], "bmp") << "the exported file replaced the one there";
}

// A temporary path too long to join a name to is refused whole: no path cut
// short, so no file anywhere else, and the run stops at its first read-back.
TEST_F(Scenarios, ATemporaryPathTooLongToJoinANameTo)
{
    std::wstring longTmp = dir.path() + L"\\" + std::wstring(253 - dir.path().size() - 1, L'x');
    ASSERT_EQ(longTmp.size(), 253u);  // 254 with the backslash the system adds; the joined path needs 263
    Scenario s = { "LongTemporaryPath", kBase, "!", "pBitmap", {} };
    ChildRun run = Run(s, longTmp);
    EXPECT_EQ(run.out, ExpectedOut({ "!" }));
    EXPECT_EQ(run.exitCode, 3u);
    EXPECT_NE(run.err.find("pBitmap"), std::string::npos) << run.err;
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].name, "GdipCreateBitmapFromFile");
    EXPECT_EQ(log[1].args["path"], "") << "an empty path, not a shortened one";
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::wstring>{ L"bin", L"log.txt", L"scenario.txt", L"tmp" }));
    EXPECT_EQ(ListDir(bin), (std::vector<std::wstring>{ L"gdiplus.dll", L"round_trip.exe" }));
    EXPECT_TRUE(ListDir(tmp).empty());
}

}  // namespace
