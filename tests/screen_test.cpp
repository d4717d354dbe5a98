// The whole program against the system's GDI+ (Wine's under Wine) on an X
// screen of SCREEN_DEPTH bits, in the Wine session that its CTest fixture opens on it:
// GDI's bitmaps take the screen's depth, and on an 8-bit screen Wine's GDI+
// completes the whole round trip. SCREEN names the suite after the screen.
#define UNICODE
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"

namespace {

struct ScreenRun {
    ScratchDir dir;
    std::wstring tmp = dir / L"tmp";
    ChildRun run;
    std::string transcript;

    ScreenRun()
    {
        CreateDirectoryW(tmp.c_str(), NULL);
        run = RunChild(RoundTripExe(), L"", { { L"TMP", tmp } }, dir.path());
        for (const std::string& line : run.out)
            transcript += "  " + line + "\n";
        transcript += "exit status " + std::to_string(run.exitCode) + "\n" + run.err;
    }
};

TEST(SCREEN, TheTestBitmapTakesTheScreensDepth)
{
    ScreenRun s;
    ASSERT_GE(s.run.out.size(), 2u) << s.transcript;
    std::string depth = std::to_string(SCREEN_DEPTH);
    EXPECT_EQ(s.run.out[0], "image1 bpp: " + depth) << s.transcript;
    EXPECT_EQ(s.run.out[1], "image2 bpp: " + depth) << s.transcript;
}

#if SCREEN_DEPTH == 8
TEST(SCREEN, CompletesTheWholeRoundTrip)
{
    ScreenRun s;
    std::vector<std::string> expected = { "image1 bpp: 8", "image2 bpp: 8" };
    // The depth of a bitmap read back is the library's choice; its line is not.
    auto readBack = [](const std::string& line) {
        int bpp = 0;
        char tail;
        return sscanf(line.c_str(), "image2 bpp: %d%c", &bpp, &tail) == 1 && bpp > 0;
    };
    ASSERT_EQ(s.run.out.size(), 13u) << "thirteen lines in a complete run\n" << s.transcript;
    EXPECT_EQ(std::vector<std::string>(s.run.out.begin(), s.run.out.begin() + 2), expected) << s.transcript;
    EXPECT_TRUE(readBack(s.run.out[2])) << "the exported ant.bmp read back\n" << s.transcript;
    for (int pass = 0; pass < 5; ++pass) {
        EXPECT_EQ(s.run.out[3 + 2 * pass], "#" + std::to_string(pass)) << s.transcript;
        EXPECT_TRUE(readBack(s.run.out[4 + 2 * pass])) << "pass " << pass << "\n" << s.transcript;
    }
    EXPECT_EQ(s.run.exitCode, 0u) << s.transcript;
    EXPECT_EQ(s.run.err, "");
    EXPECT_TRUE(ListDir(s.tmp).empty()) << "every file the run wrote is deleted";
}
#endif

}  // namespace
