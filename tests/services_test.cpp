// The program's services, called in-process against the system's GDI+ (Wine's
// own under Wine). The program's source is compiled into this test, with its
// main renamed, so that its file-local parts can be reached too.
#define UNICODE
#include <windows.h>
#include <cassert>
#include <cstdio>

// The macro renames every token main in the included source up to the #undef, so the program's
// entry point no longer clashes with the one gtest links in, and its static functions and globals
// such as szTempPath become callable here.
#define main round_trip_main
#include "../src/round_trip.cpp"
#undef main

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "child_process.h"

namespace {

// 40 bytes of info header, plus 256 colour entries of 4 bytes, plus 48 rows of 48 one-byte pixels:
// 40 + 1024 + 2304 = 3368. Each 48-byte row is already a multiple of 4, so no padding is added.
const DWORD kResourceSize = 3368;  // info header, 256-entry colour table, 48 x 48 pixels
// The 14-byte file header brings the file to 3382 bytes, 0x0D36, which is the size field in the
// expected header below.
const DWORD kFileSize = kResourceSize + 14;
// 14 + 40 + 1024 = 1078, 0x436: the pixels start right after the colour table.
const DWORD kPixelsOffset = 1078;

// A recognisable value set before each call, so a test can tell whether the identifier was
// written; Save is expected to fail when given it.
const CLSID kNoEncoder = { 0x0BADC0DE, 0x1234, 0x5678, { 1, 2, 3, 4, 5, 6, 7, 8 } };

// Loads the system's gdiplus.dll once for the whole run, fills the program's entry-point pointers
// from it and starts GDI+ before the first test, so the program's functions work without its main.
class GdiPlus : public ::testing::Environment {
public:
    void SetUp() override
    {
        hinstGdiPlus = LoadLibraryA("gdiplus.dll");
        ASSERT_TRUE(hinstGdiPlus);
        Startup = AddrOf<decltype(Startup)>("GdiplusStartup");
        Shutdown = AddrOf<decltype(Shutdown)>("GdiplusShutdown");
        CreateBitmapFromFile = AddrOf<decltype(CreateBitmapFromFile)>("GdipCreateBitmapFromFile");
        SaveImageToFile = AddrOf<decltype(SaveImageToFile)>("GdipSaveImageToFile");
        CreateHBITMAPFromBitmap = AddrOf<decltype(CreateHBITMAPFromBitmap)>("GdipCreateHBITMAPFromBitmap");
        DisposeImage = AddrOf<decltype(DisposeImage)>("GdipDisposeImage");
        CreateBitmapFromHBITMAP = AddrOf<decltype(CreateBitmapFromHBITMAP)>("GdipCreateBitmapFromHBITMAP");
        GetImageEncodersSize = AddrOf<decltype(GetImageEncodersSize)>("GdipGetImageEncodersSize");
        GetImageEncoders = AddrOf<decltype(GetImageEncoders)>("GdipGetImageEncoders");
        GdiplusStartupInput input = { 1, NULL, FALSE, FALSE };
        ASSERT_EQ(Startup(&gdiplusToken, &input, NULL), Ok);
    }

    void TearDown() override
    {
        // Shutdown has to run before FreeLibrary, because its code lives in the library.
        Shutdown(gdiplusToken);
        FreeLibrary(hinstGdiPlus);
    }
};

// Registering at namespace scope means this runs before RUN_ALL_TESTS; gtest owns and deletes the
// environment.
const ::testing::Environment* const gdiplus = ::testing::AddGlobalTestEnvironment(new GdiPlus);

// Each test gets an empty temporary directory of its own as the program's.
class Services : public ::testing::Test {
protected:
    // The trailing backslash mirrors how the program's own temp path ends, and file_name adds its
    // own backslash after it.
    void SetUp() override { UseTempPath(tmp.path() + L"\\"); }

    static void UseTempPath(const std::wstring& path)
    {
        // A failed ASSERT here leaves only this helper, so the copy is skipped but the calling
        // test goes on.
        ASSERT_LT(path.size(), size_t(MAX_PATH));
        lstrcpyW(szTempPath, path.c_str());
    }

    ScratchDir tmp;
};

bool Exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST_F(Services, FileNameJoinsWithASecondBackslashThatStillNamesAFileInTheTempDir)
{
    std::wstring path = file_name(L"ant.bmp");
    EXPECT_EQ(path, tmp.path() + L"\\\\ant.bmp");

    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // The doubled separator still places the file directly in the temporary directory.
    EXPECT_EQ(ListDir(tmp.path()), std::vector<std::wstring>{ L"ant.bmp" });
    EXPECT_TRUE(DeleteFileW(path.c_str()));
    EXPECT_TRUE(ListDir(tmp.path()).empty());
}

TEST_F(Services, FileNameReturnsOneSharedBufferThatEachCallOverwrites)
{
    WCHAR* first = file_name(L"ant.png");
    WCHAR* second = file_name(L"ant.tif");
    // Both calls return the same buffer, so a caller must copy a result before the next call
    // overwrites it.
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::wstring(first), tmp.path() + L"\\\\ant.tif");
}

TEST_F(Services, FileNameWithAnEmptyTempPathIsTheNameAfterABackslash)
{
    UseTempPath(L"");
    // With no temp path, the result is a path from the root of the current drive.
    EXPECT_EQ(std::wstring(file_name(L"ant.bmp")), L"\\ant.bmp");
}

TEST_F(Services, FileNameRefusesWholeAPathThatDoesNotFit)
{
    // The joined path with its terminating zero must fit in MAX_PATH characters.
    struct Case {
        size_t tempPathLength;
        bool fits;
    } cases[] = { { 251, true }, { 252, false }, { 259, false } };
    for (const Case& c : cases) {
        // The temp path has exactly tempPathLength characters. Joining "\ant.bmp" adds 8, plus 1
        // for the zero: 251 needs 260 and fits, while 252 needs 261 and does not.
        std::wstring temp = L"C:\\" + std::wstring(c.tempPathLength - 4, L'x') + L"\\";
        UseTempPath(temp);
        std::wstring path = file_name(L"ant.bmp");
        EXPECT_EQ(path, c.fits ? temp + L"\\ant.bmp" : L"") << "temporary path of " << c.tempPathLength;
    }
}

TEST_F(Services, WriteBitmapPutsTheFileHeaderBeforeTheResourceBytes)
{
    write_bitmap(GetModuleHandleW(NULL), 1, file_name(L"ant.bmp"));

    std::string file = ReadFileBytes(tmp / L"ant.bmp");
    ASSERT_EQ(file.size(), kFileSize);
    // "BM", size 0x0D36, four reserved zero bytes, then pixel offset 0x436.
    const unsigned char header[14] = { 0x42, 0x4D, 0x36, 0x0D, 0, 0, 0, 0, 0, 0, 0x36, 0x04, 0, 0 };
    EXPECT_EQ(file.substr(0, 14), std::string(reinterpret_cast<const char*>(header), 14));
    std::string resource = TestBitmapResource();
    ASSERT_EQ(resource.size(), kResourceSize);
    EXPECT_TRUE(file.substr(14) == resource) << "the resource's bytes, unchanged, from offset 14";
    // The pixel array, bottom row first, starts where the header says.
    EXPECT_EQ(file.substr(kPixelsOffset), resource.substr(kPixelsOffset - 14));
    // 2304 bytes, one per pixel at 8 bits.
    EXPECT_EQ(file.size() - kPixelsOffset, 48u * 48u);
}

TEST_F(Services, WriteBitmapReplacesTheWholeOfAnExistingFile)
{
    WriteFileBytes(tmp / L"ant.bmp", std::string(5000, 'x'));
    write_bitmap(GetModuleHandleW(NULL), 1, file_name(L"ant.bmp"));
    std::string file = ReadFileBytes(tmp / L"ant.bmp");
    EXPECT_EQ(file.size(), kFileSize);
    EXPECT_EQ(file.substr(14), TestBitmapResource());
}

TEST_F(Services, WriteBitmapTakesOnlyTheLow16BitsOfTheIdentifier)
{
    // 65537 is 0x10001, so its low word names resource 1.
    write_bitmap(GetModuleHandleW(NULL), 65537, file_name(L"ant.bmp"));
    EXPECT_EQ(ReadFileBytes(tmp / L"ant.bmp").substr(14), TestBitmapResource());
}

TEST_F(Services, WriteBitmapOfAMissingResourceLeavesEverythingAlone)
{
    // Resource 2 does not exist: no file may be created, and an existing one must not be
    // truncated.
    write_bitmap(GetModuleHandleW(NULL), 2, file_name(L"ant.bmp"));
    EXPECT_FALSE(Exists(tmp / L"ant.bmp"));

    WriteFileBytes(tmp / L"ant.bmp", "keep me");
    write_bitmap(GetModuleHandleW(NULL), 2, file_name(L"ant.bmp"));
    EXPECT_EQ(ReadFileBytes(tmp / L"ant.bmp"), "keep me");
}

TEST_F(Services, WriteBitmapIntoAMissingDirectoryWritesNothing)
{
    // The missing directory must not be created on the way.
    UseTempPath(tmp / L"missing\\");
    write_bitmap(GetModuleHandleW(NULL), 1, file_name(L"ant.bmp"));
    EXPECT_FALSE(Exists(tmp / L"missing"));
    EXPECT_TRUE(ListDir(tmp.path()).empty());
}

TEST_F(Services, LoadFromResourceGivesIndependentHandles)
{
    HBITMAP first = LoadFromResource(1);
    // This names resource 1 as well, yet it must give a separate handle.
    HBITMAP second = LoadFromResource(65537);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);

    int bpp = GetBPP(second);
    EXPECT_GT(bpp, 0);
    EXPECT_TRUE(DeleteObject(first));
    BITMAP bm;
    ASSERT_EQ(GetObjectW(second, sizeof bm, &bm), int(sizeof bm)) << "the second handle outlives the first";
    EXPECT_EQ(bm.bmWidth, 48);
    EXPECT_EQ(bm.bmHeight, 48);
    EXPECT_EQ(GetBPP(second), bpp);
    EXPECT_TRUE(DeleteObject(second));

    // A missing resource gives a null handle.
    EXPECT_EQ(LoadFromResource(2), HBITMAP(NULL));
}

TEST_F(Services, GetBPPReportsTheDepthOrZero)
{
    for (UINT bpp : { 1u, 4u, 8u, 16u, 24u, 32u }) {
        HBITMAP hbm = CreateBitmap(4, 4, 1, bpp, NULL);
        ASSERT_TRUE(hbm);
        EXPECT_EQ(GetBPP(hbm), int(bpp));
        DeleteObject(hbm);
        // A deleted handle no longer describes a bitmap, so the depth reads as 0.
        EXPECT_EQ(GetBPP(hbm), 0) << "a released handle";
    }
    EXPECT_EQ(GetBPP(NULL), 0);
}

TEST_F(Services, GetEncoderClsidIgnoresTheCaseOfTheMimeType)
{
    CLSID lower = kNoEncoder;
    // The returned value is the encoder's position in the table, so every spelling must find the
    // same record.
    int index = GetEncoderClsid(L"image/png", &lower);
    ASSERT_GE(index, 0);
    EXPECT_FALSE(IsEqualCLSID(lower, kNoEncoder));
    for (const WCHAR* mime : { L"IMAGE/PNG", L"Image/Png", L"iMaGe/pNg" }) {
        CLSID clsid = kNoEncoder;
        EXPECT_EQ(GetEncoderClsid(mime, &clsid), index) << Narrow(mime);
        EXPECT_TRUE(IsEqualCLSID(clsid, lower)) << Narrow(mime);
    }
}

TEST_F(Services, GetEncoderClsidOfAnUnknownTypeLeavesTheIdentifierAlone)
{
    // "image/pn" and a trailing space must not match: the whole string is compared, with no prefix
    // match or trimming.
    for (const WCHAR* mime : { L"image/x-unknown", L"image/pn", L"image/png ", L"" }) {
        CLSID clsid = kNoEncoder;
        EXPECT_EQ(GetEncoderClsid(mime, &clsid), -1) << Narrow(mime);
        EXPECT_TRUE(IsEqualCLSID(clsid, kNoEncoder)) << Narrow(mime);
    }
}

TEST_F(Services, SaveAndLoadRoundTripAFileThatCanBeDeletedAtOnce)
{
    HBITMAP image = LoadFromResource(1);
    CLSID png = kNoEncoder;
    ASSERT_GE(GetEncoderClsid(L"image/png", &png), 0);
    // Save returns 1 on success and 0 on failure.
    EXPECT_EQ(Save(file_name(L"ant.png"), image, &png), 1);

    HBITMAP back = Load(file_name(L"ant.png"));
    ASSERT_TRUE(back);
    // The delete only succeeds if no handle still holds the file.
    EXPECT_TRUE(DeleteFileW(file_name(L"ant.png"))) << "Load keeps nothing of the file open";
    BITMAP bm;
    ASSERT_EQ(GetObjectW(back, sizeof bm, &bm), int(sizeof bm));
    EXPECT_EQ(bm.bmWidth, 48);
    EXPECT_EQ(bm.bmHeight, 48);
    DeleteObject(back);
    DeleteObject(image);
}

TEST_F(Services, SaveReportsAFailureAsZeroAndLeavesTheBitmapUsable)
{
    HBITMAP image = LoadFromResource(1);
    int bpp = GetBPP(image);
    CLSID none = kNoEncoder;
    // Failing must not release or alter the caller's HBITMAP, as the next save shows.
    EXPECT_EQ(Save(file_name(L"ant.png"), image, &none), 0);
    EXPECT_EQ(GetBPP(image), bpp) << "the bitmap is still the caller's";

    CLSID bmp = kNoEncoder;
    ASSERT_GE(GetEncoderClsid(L"image/bmp", &bmp), 0);
    EXPECT_EQ(Save(file_name(L"ant.bmp"), image, &bmp), 1) << "and can be saved again";
    EXPECT_TRUE(DeleteObject(image));
}

}  // namespace
