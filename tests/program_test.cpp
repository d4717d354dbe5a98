// The whole program, run as a user runs it, against the system's own GDI+
// (Wine's under Wine); and the executable itself, as it ships.
#define UNICODE
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "child_process.h"

namespace {

// "image2 bpp: 24" -> 24 for the label given; -1 when the line is not one.
int BitDepthLine(const std::string& line, const char* label)
{
    int bpp = -1;
    // tail catches anything after the number, so sscanf returns 1 only when the line ends right
    // after it: "image2 bpp: 24" gives 24, "image2 bpp: 24x" converts two fields and gives -1, and
    // a line with another label fails the literal match and gives -1.
    char tail;
    std::string format = std::string(label) + " bpp: %d%c";
    return sscanf(line.c_str(), format.c_str(), &bpp, &tail) == 1 ? bpp : -1;
}

TEST(WholeProgram, ReportsEveryStepInOrderAgainstTheSystemsGdiPlus)
{
    ScratchDir dir;
    std::wstring tmp = dir / L"tmp";
    ASSERT_TRUE(CreateDirectoryW(tmp.c_str(), NULL));
    // TMP points at an empty folder inside the scratch directory, so ListDir(tmp) at the end sees
    // only what this run left there.
    ChildRun run = RunChild(RoundTripExe(), L"", { { L"TMP", tmp } }, dir.path());
    std::string transcript;
    for (const std::string& line : run.out)
        transcript += "  " + line + "\n";
    // The transcript is printed on success too, so the test log always shows what the program
    // said.
    std::printf("The program printed:\n%sexit status %lu\n%s", transcript.c_str(), run.exitCode, run.err.c_str());

    // What each line may be depends on the library; their order and form do not.
    const WCHAR* reading[] = { L"ant.bmp", L"ant.png", L"ant.tif", L"ant.gif", L"ant.jpg", L"ant.bmp" };
    size_t n = 0;
    auto more = [&] { return n < run.out.size(); };
    // Two lines must exist before the two unguarded run.out[n++] reads below.
    ASSERT_GE(run.out.size(), 2u) << transcript;
    int bpp = BitDepthLine(run.out[n++], "image1");
    EXPECT_GT(bpp, 0) << transcript;
    // The first two lines must agree: image1's depth, which must be positive, must equal the
    // reloaded image2's.
    EXPECT_EQ(BitDepthLine(run.out[n++], "image2"), bpp) << "the same resource, loaded again\n" << transcript;

    int stoppedReading = -1;  // index into reading[], where an assertion ended the run
    // If output ends here, stoppedReading is 0 and the file expected to be left behind is
    // reading[0], "ant.bmp".
    if (more())
        EXPECT_GT(BitDepthLine(run.out[n++], "image2"), 0) << "the exported file read back\n" << transcript;
    else
        stoppedReading = 0;
    // Each pass needs a "#pass" line, then either the end of output, a "failed at #pass" line, or
    // an image2 depth line. If output ends after "#2", stoppedReading becomes 3 and the leftover
    // file expected is reading[3], "ant.gif".
    for (int pass = 0; pass < 5 && stoppedReading < 0; ++pass) {
        ASSERT_TRUE(more()) << "no line for pass " << pass << "\n" << transcript;
        EXPECT_EQ(run.out[n++], "#" + std::to_string(pass)) << transcript;
        if (!more()) {
            stoppedReading = pass + 1;
        } else if (run.out[n] == "failed at #" + std::to_string(pass)) {
            // A reported failure takes one line and the loop goes on to the next pass rather than
            // stopping.
            ++n;
        } else {
            EXPECT_GT(BitDepthLine(run.out[n++], "image2"), 0) << transcript;
        }
    }
    // When the loop stopped early, n already equals the size, so this only catches extra lines
    // after pass 4.
    EXPECT_EQ(n, run.out.size()) << "lines after the last pass\n" << transcript;

    if (stoppedReading < 0) {
        EXPECT_EQ(run.exitCode, 0u);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(ListDir(tmp).empty()) << "every file read back is deleted";
    } else {
        // A read-back the library could not do stops the run by assertion,
        // and leaves the file that was being read.
        EXPECT_EQ(run.exitCode, 3u);
        // Either expression text counts as naming the failed check.
        bool named = run.err.find("pBitmap") != std::string::npos ||
                     run.err.find("status == Ok") != std::string::npos;
        EXPECT_TRUE(named) << run.err;
        // Exactly one file, the one being read when the run stopped, may remain.
        EXPECT_EQ(ListDir(tmp), std::vector<std::wstring>{ reading[stoppedReading] });
    }
}

// Loads the executable's bytes and finds its NT headers through the DOS header's e_lfanew; nt
// points into image and is valid only while image is unchanged.
class Executable : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = ReadFileBytes(RoundTripExe());
        ASSERT_GT(image.size(), sizeof(IMAGE_DOS_HEADER));
        nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image.data() + Dos()->e_lfanew);
    }

    const IMAGE_DOS_HEADER* Dos() const { return reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data()); }

    // Finds the section whose virtual range holds rva and turns it into a file offset: rva 0x2010
    // in a section at VirtualAddress 0x2000 with PointerToRawData 0x600 maps to offset 0x610.
    // Returns nullptr when no section covers it.
    const char* AtRva(DWORD rva) const
    {
        const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
        for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
            if (rva >= section->VirtualAddress && rva < section->VirtualAddress + section->Misc.VirtualSize)
                return image.data() + section->PointerToRawData + (rva - section->VirtualAddress);
        }
        return nullptr;
    }

    std::string image;
    const IMAGE_NT_HEADERS* nt = nullptr;
};

// The test is built for the same machine as the program, so its own
// IMAGE_NT_HEADERS are the program's layout: PE32 on i686, PE32+ on x86_64.
TEST_F(Executable, IsAConsoleProgramImportingOnlyTheSystemsDlls)
{
    ASSERT_EQ(Dos()->e_magic, IMAGE_DOS_SIGNATURE);
    ASSERT_EQ(nt->Signature, DWORD(IMAGE_NT_SIGNATURE));
    EXPECT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR_MAGIC);
    EXPECT_EQ(nt->FileHeader.Machine, sizeof(void*) == 4 ? IMAGE_FILE_MACHINE_I386 : IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_CUI);

    // GDI+ is loaded by name at run time, never linked, not even delay-loaded.
    EXPECT_EQ(nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT].Size, 0u);
    const std::set<std::string> allowed = { "KERNEL32.DLL", "USER32.DLL", "GDI32.DLL", "MSVCRT.DLL" };
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    auto descriptor = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(AtRva(imports.VirtualAddress));
    ASSERT_TRUE(descriptor);
    std::set<std::string> imported;
    // The import descriptor array ends at an entry whose Name is zero.
    for (; descriptor->Name; ++descriptor) {
        std::string name = AtRva(descriptor->Name);
        // Names are upper-cased so the comparison ignores the case the linker wrote.
        for (char& c : name)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        imported.insert(name);
        EXPECT_TRUE(allowed.count(name)) << "imports " << name;
    }
    // Together with the per-name check, every allowed DLL must be imported and nothing else.
    EXPECT_EQ(imported, allowed);
}

class Resources : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Loading as a data file maps the resources without running any of the program's code.
        module = LoadLibraryExW(RoundTripExe().c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_TRUE(module);
    }
    void TearDown() override { FreeLibrary(module); }

    // LockResource gives a pointer into the mapped module; the bytes are copied out with the
    // length SizeofResource reports.
    std::string Bytes(HRSRC hrsrc) const
    {
        const char* bytes = static_cast<const char*>(LockResource(LoadResource(module, hrsrc)));
        return std::string(bytes, SizeofResource(module, hrsrc));
    }

    HMODULE module = NULL;
};

// Enumeration callback: the LONG_PTR carries a pointer to the caller's vector, and returning TRUE
// keeps the enumeration going.
BOOL CALLBACK AddLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR languages)
{
    reinterpret_cast<std::vector<WORD>*>(languages)->push_back(language);
    return TRUE;
}

TEST_F(Resources, TheTestBitmapIsThe48By48EightBitAnt)
{
    std::vector<WORD> languages;
    EnumResourceLanguagesW(module, RT_BITMAP, MAKEINTRESOURCEW(1), AddLanguage,
                           reinterpret_cast<LONG_PTR>(&languages));
    EXPECT_EQ(languages, std::vector<WORD>{ 1033 });
    HRSRC hrsrc = FindResourceExW(module, RT_BITMAP, MAKEINTRESOURCEW(1), 1033);
    ASSERT_TRUE(hrsrc);
    std::string dib = Bytes(hrsrc);
    // 3368 = 40-byte header + 1024-byte palette (256 entries of 4 bytes) + 2304 pixel bytes (48
    // rows of 48, already a multiple of 4).
    ASSERT_EQ(dib.size(), 3368u);

    BITMAPINFOHEADER bih;
    memcpy(&bih, dib.data(), sizeof bih);
    EXPECT_EQ(bih.biSize, 40u);
    EXPECT_EQ(bih.biWidth, 48);
    EXPECT_EQ(bih.biHeight, 48);
    EXPECT_EQ(bih.biPlanes, 1);
    EXPECT_EQ(bih.biBitCount, 8);
    EXPECT_EQ(bih.biCompression, DWORD(BI_RGB));
    EXPECT_EQ(bih.biSizeImage, 2304u);
    EXPECT_EQ(bih.biXPelsPerMeter, 3780);
    EXPECT_EQ(bih.biYPelsPerMeter, 3780);
    EXPECT_EQ(bih.biClrUsed, 0u);
    EXPECT_EQ(bih.biClrImportant, 0u);

    // The system palette's twenty static colours around a colour cube.
    const BYTE statics[20][3] = { { 0, 0, 0 }, { 128, 0, 0 }, { 0, 128, 0 }, { 128, 128, 0 }, { 0, 0, 128 },
                                  { 128, 0, 128 }, { 0, 128, 128 }, { 192, 192, 192 }, { 192, 220, 192 },
                                  { 166, 202, 240 }, { 255, 251, 240 }, { 160, 160, 164 }, { 128, 128, 128 },
                                  { 255, 0, 0 }, { 0, 255, 0 }, { 255, 255, 0 }, { 0, 0, 255 }, { 255, 0, 255 },
                                  { 0, 255, 255 }, { 255, 255, 255 } };
    const RGBQUAD* table = reinterpret_cast<const RGBQUAD*>(dib.data() + 40);
    for (int i = 0; i < 256; ++i) {
        BYTE r, g, b;
        // Entries 0 to 9 use statics[0..9] and entries 246 to 255 use statics[10..19]. The rest
        // follow the cube formula: entry 93 gives r = 32*5 = 160, g = 32*(11%8) = 96, b = 64*1 =
        // 64.
        if (i < 10 || i >= 246) {
            const BYTE* rgb = statics[i < 10 ? i : i - 236];
            r = rgb[0], g = rgb[1], b = rgb[2];
        } else {
            r = BYTE(32 * (i % 8)), g = BYTE(32 * ((i / 8) % 8)), b = BYTE(64 * (i / 64));
        }
        EXPECT_EQ(table[i].rgbRed, r) << "entry " << i;
        EXPECT_EQ(table[i].rgbGreen, g) << "entry " << i;
        EXPECT_EQ(table[i].rgbBlue, b) << "entry " << i;
        EXPECT_EQ(table[i].rgbReserved, 0) << "entry " << i;
    }

    // Brown ground in the bottom ten rows (stored first); sky, ant, eye and shine above.
    const unsigned char* pixels = reinterpret_cast<const unsigned char*>(dib.data() + 40 + 1024);
    std::set<int> used;
    for (int row = 0; row < 48; ++row) {
        for (int x = 0; x < 48; ++x) {
            int index = pixels[row * 48 + x];
            // A positive biHeight makes the DIB bottom-up, so the first ten stored rows are the
            // bottom of the picture.
            if (row < 10)
                EXPECT_EQ(index, 93) << "ground at row " << row << ", column " << x;
            else
                used.insert(index);
        }
    }
    // Set equality demands that each of these four palette entries appears above the ground and
    // that no other entry does.
    EXPECT_EQ(used, (std::set<int>{ 0, 7, 9, 255 }));
}

TEST_F(Resources, TheManifestAsksForNoElevationAndNamesWindowsVistaTo10)
{
    // Type 24 is looked up with the language left to the loader's default choice.
    HRSRC hrsrc = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_TRUE(hrsrc);
    std::string manifest = Bytes(hrsrc);
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
    // Each of the five IDs must appear as exactly this self-closing element, so any other spacing
    // or quoting in the manifest fails the search.
    for (const char* os : { "{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
                            "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                            "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}" })
        EXPECT_NE(manifest.find(std::string("<supportedOS Id=\"") + os + "\"/>"), std::string::npos) << os;
}

}  // namespace
