// Words of the stand-in gdiplus.dll's scenario files (tests/stand_in_gdiplus.cpp),
// shared by the suites that run the program over it.
#pragma once

#include <string>

// The class identifiers of the encoders the stand-in lists, as GDI+ has them.
const char* const kBmp = "{557CF400-1A04-11D3-9A73-0000F81EF32E}";
const char* const kJpeg = "{557CF401-1A04-11D3-9A73-0000F81EF32E}";
const char* const kGif = "{557CF402-1A04-11D3-9A73-0000F81EF32E}";
const char* const kTiff = "{557CF405-1A04-11D3-9A73-0000F81EF32E}";
const char* const kPng = "{557CF406-1A04-11D3-9A73-0000F81EF32E}";

inline std::string Encoder(const char* mime, const char* clsid)
{
    return std::string("encoder ") + mime + " " + clsid + "\n";
}

const std::string kEncoders = Encoder("image/bmp", kBmp) + Encoder("image/jpeg", kJpeg) +
                              Encoder("image/gif", kGif) + Encoder("image/tiff", kTiff) +
                              Encoder("image/png", kPng);

// Every read-back gives another depth, so each line shows which bitmap it measured.
const std::string kDepths = "read 1 bpp 1\nread 2 bpp 4\nread 3 bpp 8\nread 4 bpp 16\nread 5 bpp 24\nread 6 bpp 32\n";
const std::string kBase = kEncoders + kDepths;
