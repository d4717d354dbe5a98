// The tracing gdiplus.dll (trace/), beside round_trip.exe in place of GDI+:
// the program must behave exactly as it does without it, and calls.txt must
// say what the library was asked and answered, in the form the sheet script
// reads.
//
// The child runs go over the stand-in (GDIPLUS_TRACE_TARGET names it), whose
// own log says what it was really asked, and over Wine's GDI+, which the
// tracer reaches because CTest runs this suite with WINEDLLOVERRIDES=gdiplus=n,b.
// The in-process cases load the tracer into this program and make the
// program itself the library it forwards to, to hand it what no real library
// does: null pointers, every status, records that cannot all be read.
#define UNICODE
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iomanip>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "gdiplus_flat.h"
#include "stand_in_scenario.h"

namespace {

// What a trace must call each status: spelled out here, not taken from the
// header the tracer names them by.
const char* const kStatusNames[] = {
    "Ok", "GenericError", "InvalidParameter", "OutOfMemory", "ObjectBusy", "InsufficientBuffer",
    "NotImplemented", "Win32Error", "WrongState", "Aborted", "FileNotFound", "ValueOverflow", "AccessDenied",
    "UnknownImageFormat", "FontFamilyNotFound", "FontStyleNotFound", "NotTrueTypeFont",
    "UnsupportedGdiplusVersion", "GdiplusNotInitialized", "PropertyNotFound", "PropertyNotSupported",
    "ProfileNotFound",
};

std::string StatusText(unsigned status)
{
    bool named = status < sizeof kStatusNames / sizeof *kStatusNames;
    return std::string(named ? kStatusNames[status] : "Status") + "(" + std::to_string(status) + ")";
}

// A pointer or handle as the trace writes it: all the digits of the machine's pointers.
std::string Hex(ULONG_PTR value, int digits = 2 * sizeof(void*))
{
    std::ostringstream text;
    text << "0x" << std::hex << std::setw(digits) << std::setfill('0') << value;
    return text.str();
}

std::string Pointer(const void* p)
{
    return p ? Hex(reinterpret_cast<ULONG_PTR>(p)) : "NULL";
}

std::string Quoted(const std::string& s)
{
    return "\"" + s + "\"";
}

std::string Quoted(const std::wstring& s)
{
    return Quoted(Narrow(s));
}

// The start of a quoted path in the given directory, as round_trip joins a name to it.
std::string InDirectory(const std::wstring& dir)
{
    return "\"" + Narrow(dir) + "\\\\";
}

std::string Unquoted(const std::string& s)
{
    return s.size() >= 2 && s.front() == '"' && s.back() == '"' ? s.substr(1, s.size() - 2) : s;
}

std::wstring Widen(const std::string& s)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), NULL, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), &out[0], n);
    return out;
}

std::wstring SystemDirectory()
{
    WCHAR path[MAX_PATH];
    UINT n = GetSystemDirectoryW(path, MAX_PATH);
    return std::wstring(path, n);
}

// Reading calls.txt, and the stand-in's log, which has the same kind of fields.

// A line split into name=value fields: the entry point, then its fields; in
// calls.txt the call number comes first and "-> result" parts the arguments
// from the out values. Values keep their quotes and braces.
struct Line {
    std::string text;
    std::string number;
    std::string name;
    std::vector<std::pair<std::string, std::string>> args;
    std::string result;
    std::vector<std::pair<std::string, std::string>> outs;

    std::string Arg(const std::string& key) const { return Find(args, key); }
    std::string Out(const std::string& key) const { return Find(outs, key); }

    static std::string Find(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& key)
    {
        for (const auto& field : fields)
            if (field.first == key)
                return field.second;
        return "<missing>";
    }
};

// Space-separated words; quotes and braces keep their spaces in.
std::vector<std::string> Words(const std::string& text)
{
    std::vector<std::string> words;
    std::string word;
    int depth = 0;
    bool quoted = false;
    for (char c : text) {
        if (c == ' ' && depth == 0 && !quoted) {
            if (!word.empty())
                words.push_back(word);
            word.clear();
            continue;
        }
        word += c;
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == '{')
            ++depth;
        else if (!quoted && c == '}')
            --depth;
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

Line Parse(const std::string& text, bool numbered)
{
    Line line;
    line.text = text;
    std::vector<std::string> words = Words(text);
    size_t i = 0;
    if (numbered && i < words.size())
        line.number = words[i++];
    if (i < words.size())
        line.name = words[i++];
    auto* fields = &line.args;
    for (; i < words.size(); ++i) {
        if (words[i] == "->" && i + 1 < words.size()) {
            line.result = words[++i];
            fields = &line.outs;
            continue;
        }
        size_t eq = words[i].find('=');
        fields->push_back({ words[i].substr(0, eq), eq == std::string::npos ? "" : words[i].substr(eq + 1) });
    }
    return line;
}

// The lines up to the last newline: what follows it (a line cut short, the
// NUL bytes a killed run leaves in calls.txt) is none.
std::vector<std::string> TextLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line) && !in.eof();) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

const std::string kPointerForm = "(0x[0-9a-f]{" + std::to_string(2 * sizeof(void*)) + "}|NULL)";
const std::string kGuidForm = R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})";

// The form of an encoder record's value; checked one by one, as a table may be long.
const std::regex& RecordShape()
{
    static const std::regex shape("\\{mime=(\"[^\"]*\"|" + kPointerForm + ") clsid=" + kGuidForm + "\\}");
    return shape;
}

// The form of each entry point's line up to its encoder records, as the sheet script expects it.
const std::map<std::string, std::regex>& Shapes()
{
    static const std::map<std::string, std::regex> shapes = [] {
        const std::string x = "0x[0-9a-f]{" + std::to_string(2 * sizeof(void*)) + "}";
        const std::string p = kPointerForm;
        const std::string q = "\"[^\"]*\"";
        const std::string text = "(" + q + "|" + p + ")";
        const std::string guid = kGuidForm;
        const std::string hbm = p + R"(( width=-?\d+ height=-?\d+ bpp=\d+)?)";
        const std::string file = "file=(none|\\d+ copy=(" + q + "|none))";
        const std::string result = R"( -> [A-Za-z0-9]+\(\d+\))";
        const std::string flag = R"((TRUE|FALSE|\d+))";
        const std::map<std::string, std::string> forms = {
            { "GdiplusStartup", "token=" + p + " input=(\\{GdiplusVersion=\\d+ DebugEventCallback=" + p +
                                    " SuppressBackgroundThread=" + flag + " SuppressExternalCodecs=" + flag +
                                    "\\}|" + p + ") output=" + p + result + "( \\*token=" + x + ")?" },
            { "GdiplusShutdown", "token=" + x + " -> void" },
            { "GdipCreateBitmapFromFile",
              "filename=" + text + " " + file + " bitmap=" + p + result + "( \\*bitmap=" + p + ")?" },
            { "GdipSaveImageToFile", "image=" + p + " filename=" + text + " clsidEncoder=(" + guid + "|" + p +
                                         ")( mime=" + q + ")? encoderParams=" + p + result + " " + file },
            { "GdipCreateHBITMAPFromBitmap", "bitmap=" + p + " hbmReturn=" + p + " background=0x[0-9a-f]{8}" +
                                                 result + "( \\*hbmReturn=" + hbm + ")?" },
            { "GdipDisposeImage", "image=" + p + result },
            { "GdipCreateBitmapFromHBITMAP",
              "hbm=" + hbm + " hpal=" + p + " bitmap=" + p + result + "( \\*bitmap=" + p + ")?" },
            { "GdipGetImageEncodersSize",
              "numEncoders=" + p + " size=" + p + result + R"(( \*numEncoders=\d+)?( \*size=\d+)?)" },
            { "GdipGetImageEncoders", R"(numEncoders=\d+ size=\d+ encoders=)" + p + result },
        };
        std::map<std::string, std::regex> shapes;
        for (const auto& form : forms)
            shapes.emplace(form.first, std::regex("\\d{3,} " + form.first + " " + form.second));
        return shapes;
    }();
    return shapes;
}

struct Trace {
    std::vector<std::string> notes;  // without the "# "
    std::vector<Line> calls;
};

// Reads calls.txt, checking the form of every line on the way: the numbers
// count from 001, each call line has its entry point's shape, and each status
// its own name.
Trace ReadTrace(const std::wstring& dir)
{
    Trace trace;
    for (const std::string& text : TextLines(ReadFileBytes(dir + L"\\calls.txt"))) {
        if (text.compare(0, 2, "# ") == 0) {
            trace.notes.push_back(text.substr(2));
            continue;
        }
        Line line = Parse(text, true);
        char number[16];
        snprintf(number, sizeof number, "%03u", static_cast<unsigned>(trace.calls.size() + 1));
        EXPECT_EQ(line.number, number) << text;
        auto shape = Shapes().find(line.name);
        std::string head = text;
        if (line.name == "GdipGetImageEncoders") {
            head = text.substr(0, text.find(" encoders["));
            for (size_t r = 0; r < line.outs.size(); ++r)
                EXPECT_TRUE(line.outs[r].first == "encoders[" + std::to_string(r) + "]" &&
                            std::regex_match(line.outs[r].second, RecordShape()))
                    << "not an encoder record: " << line.outs[r].first << "=" << line.outs[r].second;
        }
        if (shape == Shapes().end())
            ADD_FAILURE() << "no such entry point: " << text;
        else
            EXPECT_TRUE(std::regex_match(head, shape->second)) << "not in the form of its entry point:\n" << text;
        unsigned status = 0;
        if (line.result != "void")
            EXPECT_TRUE(sscanf(line.result.c_str(), "%*[A-Za-z0-9](%u)", &status) == 1 &&
                        line.result == StatusText(status))
                << "status named wrongly: " << text;
        trace.calls.push_back(line);
    }
    return trace;
}

std::vector<std::string> Names(const std::vector<Line>& lines)
{
    std::vector<std::string> names;
    for (const Line& line : lines)
        names.push_back(line.name);
    return names;
}

std::vector<std::string> Texts(const std::vector<Line>& lines)
{
    std::vector<std::string> texts;
    for (const Line& line : lines)
        texts.push_back(line.text);
    return texts;
}

// The files of a directory with their bytes; folders left out.
std::map<std::wstring, std::string> Files(const std::wstring& dir)
{
    std::map<std::wstring, std::string> files;
    for (const std::wstring& name : ListDir(dir))
        if (!(GetFileAttributesW((dir + L"\\" + name).c_str()) & FILE_ATTRIBUTE_DIRECTORY))
            files[name] = ReadFileBytes(dir + L"\\" + name);
    return files;
}

// What a user sees of a traced run is what they see of the same run without
// the tracer: output, ending, and the files in the temporary directory, beside
// which the trace folder stands.
void ExpectSameRun(const ChildRun& plain, const ChildRun& traced, const std::wstring& plainTmp,
                   const std::wstring& tracedTmp)
{
    EXPECT_EQ(traced.out, plain.out);
    EXPECT_EQ(traced.err, plain.err);
    EXPECT_EQ(traced.exitCode, plain.exitCode);
    std::vector<std::wstring> left = ListDir(plainTmp);
    left.push_back(L"gdiplus-trace");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(ListDir(tracedTmp), left) << "the same files left in the temporary directory, and the trace";
    EXPECT_EQ(Files(tracedTmp), Files(plainTmp)) << "byte for byte";
}

// The file and copy fields come before the result of a read, after that of a save.
std::string ArgOrOut(const Line& call, const std::string& key)
{
    return call.Arg(key) != "<missing>" ? call.Arg(key) : call.Out(key);
}

// What a line's copy holds: checks that the line names it as the contract
// says and that it has the size the line gives.
std::string CopyOf(const Line& call, const std::wstring& traceDir, const char* how)
{
    std::string path = Unquoted(call.Arg("filename"));
    std::string expectedName = call.number + "-" + how + "-" + path.substr(path.find_last_of('\\') + 1);
    EXPECT_EQ(ArgOrOut(call, "copy"), Quoted(expectedName)) << call.text;
    std::string bytes = ReadFileBytes(traceDir + L"\\" + Widen(expectedName));
    EXPECT_EQ(ArgOrOut(call, "file"), std::to_string(bytes.size())) << call.text;
    return bytes;
}

// The names of the copies the trace gives.
std::vector<std::wstring> Copies(const Trace& trace)
{
    std::vector<std::wstring> names;
    for (const Line& call : trace.calls)
        if (ArgOrOut(call, "copy") != "<missing>")
            names.push_back(Widen(Unquoted(ArgOrOut(call, "copy"))));
    return names;
}

// Running the program: round_trip.exe in home\bin with the library given as
// gdiplus.dll beside it (none: no library there), tmp as its temporary directory.

ChildRun RunRoundTrip(const std::wstring& home, const std::wstring& library, const std::wstring& tmp,
                      Environment env)
{
    std::wstring bin = home + L"\\bin";
    CreateDirectoryW(home.c_str(), NULL);
    CreateDirectoryW(bin.c_str(), NULL);
    CreateDirectoryW(tmp.c_str(), NULL);
    EXPECT_TRUE(CopyFileW(RoundTripExe().c_str(), (bin + L"\\round_trip.exe").c_str(), FALSE));
    if (!library.empty())
        EXPECT_TRUE(CopyFileW(library.c_str(), (bin + L"\\gdiplus.dll").c_str(), FALSE));
    env.push_back({ L"TMP", tmp });
    env.push_back({ L"TEMP", tmp });
    return RunChild(bin + L"\\round_trip.exe", L"", env, home);
}

// Over the stand-in.

const std::string kStandInFile = "STAND-IN 48 48\n";  // what the stand-in writes of the 48 x 48 bitmap

std::wstring StandIn()
{
    return ThisProgramDir() + L"\\stand_in_gdiplus.dll";
}

// The environment of a run over the stand-in, with the scenario written into
// dir: the tracer, where there is one, forwards to the stand-in and writes
// into traceDir (empty: the default place).
Environment OverStandIn(const std::wstring& dir, const std::string& script, const std::wstring& log,
                        const std::wstring& traceDir = L"")
{
    WriteFileBytes(dir + L"\\scenario.txt", script);
    return { { L"STAND_IN_GDIPLUS_SCENARIO", dir + L"\\scenario.txt" },
             { L"STAND_IN_GDIPLUS_LOG", log },
             { L"GDIPLUS_TRACE_TARGET", StandIn() },
             { L"GDIPLUS_TRACE_DIR", traceDir } };
}

bool Says(const std::string& script, const std::string& line)
{
    return ("\n" + script).find("\n" + line + "\n") != std::string::npos;
}

// The depth the stand-in gives the GDI bitmap of its Nth read-back.
std::string Depth(const std::string& script, const std::string& read)
{
    std::istringstream in(script);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> words = Words(line);
        if (words.size() == 4 && words[0] == "read" && words[1] == read && words[2] == "bpp")
            return words[3];
    }
    return "24";
}

// The status the stand-in answered a call with, from its log line and the scenario.
std::string StandInStatus(const Line& call, const std::string& script)
{
    const std::string& n = call.name;
    if (n == "GdiplusShutdown")
        return "void";
    if (n == "GdipCreateBitmapFromFile" && call.Arg("bitmap") == "none")
        return call.Arg("format") == "none" ? "Win32Error(7)" : "UnknownImageFormat(13)";
    if (n == "GdipCreateHBITMAPFromBitmap" && call.Arg("result") == "fails")
        return "GenericError(1)";
    if (n == "GdipCreateBitmapFromHBITMAP" && call.Arg("source") == "invalid")
        return "InvalidParameter(2)";
    if (n == "GdipSaveImageToFile" && call.Arg("result") == "fails")
        return script.find(call.Arg("clsid")) != std::string::npos ? "GenericError(1)" : "InvalidParameter(2)";
    if (n == "GdipSaveImageToFile" && call.Arg("result") == "cannot-create")
        return "Win32Error(7)";
    if (n == "GdipGetImageEncoders" && Says(script, "encoders-fill fails"))
        return "GenericError(1)";
    return "Ok(0)";
}

std::vector<Line> ReadLog(const std::wstring& path)
{
    std::vector<Line> log;
    for (const std::string& text : TextLines(ReadFileBytes(path)))
        log.push_back(Parse(text, false));
    return log;
}

// Checks the trace of a run over the stand-in against the stand-in's own log:
// the same calls in the same order, each with the arguments the stand-in was
// given, the status it answered by name, what it gave back, and copies of
// the files it read and wrote.
void ExpectTraceFollowsLog(const Trace& trace, const std::vector<Line>& log, const std::string& script,
                           const std::wstring& traceDir)
{
    ASSERT_EQ(Names(trace.calls), Names(log)) << "the calls the stand-in was asked, in its order";
    const size_t recordSize = sizeof(ImageCodecInfo);
    std::map<std::string, std::string> ids;         // the stand-in's bitmap ids, by the pointer the trace shows
    std::map<std::string, std::string> reads;       // the read-back each bitmap id came from
    std::map<std::string, std::string> mimeTypes;   // by class identifier, from the tables handed out
    std::vector<std::vector<std::string>> table;   // the scenario's encoders: MIME type, class identifier
    std::istringstream in(script);
    for (std::string text; std::getline(in, text);) {
        std::vector<std::string> words = Words(text);
        if (words.size() == 3 && words[0] == "encoder")
            table.push_back({ words[1], words[2] });
    }

    for (size_t i = 0; i < log.size(); ++i) {
        const Line& t = trace.calls[i];
        const Line& l = log[i];
        SCOPED_TRACE("trace: " + t.text + "\nstand-in: " + l.text);
        EXPECT_EQ(t.result, StandInStatus(l, script));
        const std::string& n = l.name;
        if (n == "GdiplusStartup") {
            // round_trip passes no callback and no output record: the stand-in logs them as 0.
            EXPECT_EQ(l.Arg("callback") + l.Arg("output"), "00");
            EXPECT_EQ(t.Arg("input"), "{GdiplusVersion=" + l.Arg("version") +
                                          " DebugEventCallback=NULL SuppressBackgroundThread=" +
                                          (l.Arg("suppress-background") == "0" ? "FALSE" : "TRUE") +
                                          " SuppressExternalCodecs=" +
                                          (l.Arg("suppress-external") == "0" ? "FALSE" : "TRUE") + "}");
            EXPECT_EQ(t.Arg("output"), "NULL");
            EXPECT_EQ(t.Out("*token"), Hex(std::stoul(l.Arg("token"))));
        }
        if (n == "GdiplusShutdown")
            EXPECT_EQ(t.Arg("token"), Hex(std::stoul(l.Arg("token"))));
        if (n == "GdipCreateBitmapFromFile" || n == "GdipCreateBitmapFromHBITMAP") {
            EXPECT_NE(t.Arg("bitmap"), "NULL");
            bool made = l.Arg("bitmap") != "none";
            EXPECT_EQ(t.Out("*bitmap") == "NULL", !made) << "the bitmap the stand-in gave, or none";
            if (made) {
                ids[t.Out("*bitmap")] = l.Arg("bitmap");
                reads[l.Arg("bitmap")] = l.Arg("read");
            }
        }
        if (n == "GdipCreateBitmapFromFile") {
            EXPECT_EQ(t.Arg("filename"), l.Arg("path"));
            if (l.Arg("format") == "none") {
                EXPECT_EQ(t.Arg("file"), "none");
            } else if (l.Arg("format") == "bmp") {
                std::string bytes = CopyOf(t, traceDir, "read");
                EXPECT_EQ(bytes.size(), 14 + TestBitmapResource().size());
                EXPECT_EQ(bytes.substr(0, 2), "BM");
                EXPECT_TRUE(bytes.substr(14) == TestBitmapResource()) << "the exported bitmap as the stand-in read it";
            } else {
                EXPECT_EQ(CopyOf(t, traceDir, "read"), kStandInFile);
            }
        }
        if (n == "GdipCreateBitmapFromHBITMAP") {
            EXPECT_EQ(t.Arg("width") + "x" + t.Arg("height") + "x" + t.Arg("bpp"), l.Arg("source"));
            EXPECT_EQ(l.Arg("palette"), "0");
            EXPECT_EQ(t.Arg("hpal"), "NULL");
        }
        if (n == "GdipCreateHBITMAPFromBitmap") {
            EXPECT_EQ(ids[t.Arg("bitmap")], l.Arg("bitmap"));
            EXPECT_EQ(t.Arg("background"), "0x" + l.Arg("background"));
            if (l.Arg("result") == "ok") {
                EXPECT_NE(t.Out("*hbmReturn"), "NULL");
                EXPECT_EQ(t.Out("width") + "x" + t.Out("height") + "x" + t.Out("bpp"),
                          "48x48x" + Depth(script, reads[l.Arg("bitmap")]));
            } else {
                EXPECT_EQ(t.Out("*hbmReturn"), "NULL");
            }
        }
        if (n == "GdipDisposeImage")
            EXPECT_EQ(ids[t.Arg("image")], l.Arg("bitmap"));
        if (n == "GdipSaveImageToFile") {
            EXPECT_EQ(ids[t.Arg("image")], l.Arg("bitmap"));
            EXPECT_EQ(t.Arg("filename"), l.Arg("path"));
            EXPECT_EQ(t.Arg("clsidEncoder"), l.Arg("clsid"));
            std::string mime = mimeTypes.count(l.Arg("clsid")) ? mimeTypes[l.Arg("clsid")] : "<missing>";
            EXPECT_EQ(t.Arg("mime"), mime) << "the MIME type a table handed out gave that encoder";
            EXPECT_EQ(l.Arg("params"), "0");
            EXPECT_EQ(t.Arg("encoderParams"), "NULL");
            if (l.Arg("result") == "ok" && !Says(script, "save " + l.Arg("save") + " no-file"))
                EXPECT_EQ(CopyOf(t, traceDir, "wrote"), kStandInFile);
            else
                EXPECT_EQ(t.Out("file"), "none");
        }
        if (n == "GdipGetImageEncodersSize") {
            EXPECT_EQ(t.Out("*numEncoders"), l.Arg("count"));
            EXPECT_EQ(t.Out("*size"), l.Arg("size"));
        }
        if (n == "GdipGetImageEncoders") {
            EXPECT_EQ(t.Arg("numEncoders"), l.Arg("count"));
            EXPECT_EQ(t.Arg("size"), l.Arg("size"));
            EXPECT_NE(t.Arg("encoders"), "NULL");
            // As many records as the stand-in filled and both the count and the size allow.
            std::vector<std::pair<std::string, std::string>> records;
            std::map<std::string, std::string> listed;
            if (t.result == "Ok(0)") {
                size_t held = std::min<size_t>(std::stoull(l.Arg("count")), std::stoull(l.Arg("size")) / recordSize);
                for (size_t r = 0; r < table.size() && r < held; ++r) {
                    records.push_back({ "encoders[" + std::to_string(r) + "]",
                                        "{mime=" + Quoted(table[r][0]) + " clsid=" + table[r][1] + "}" });
                    listed.emplace(table[r][1], Quoted(table[r][0]));  // the first record for an encoder counts
                }
            }
            EXPECT_EQ(t.outs, records);
            for (const auto& entry : listed)
                mimeTypes[entry.first] = entry.second;
        }
    }
}

struct StandInCase {
    const char* name;
    std::string script;
    DWORD exitCode;  // 0 for a complete run, 3 where an assertion ends it
};

void PrintTo(const StandInCase& c, std::ostream* os)
{
    *os << c.name;
}

class OverTheStandIn : public ::testing::TestWithParam<StandInCase> {
protected:
    // A run with the stand-in beside the program, or the tracer beside it
    // forwarding to the stand-in, each in a home of its own.
    ChildRun Run(const std::wstring& home, bool traced, const std::wstring& tmp)
    {
        Environment env = OverStandIn(dir.path(), GetParam().script, home + L"\\log.txt");
        return RunRoundTrip(home, traced ? TracerDll() : StandIn(), tmp, env);
    }

    // The stand-in's log with the run's temporary directory taken out, to
    // compare runs in different directories.
    static std::vector<std::string> LogWithout(const std::wstring& home, const std::wstring& tmp)
    {
        std::vector<std::string> lines = Texts(ReadLog(home + L"\\log.txt"));
        std::string tmpText = Narrow(tmp);
        for (std::string& line : lines)
            for (size_t at; (at = line.find(tmpText)) != std::string::npos;)
                line.replace(at, tmpText.size(), "<tmp>");
        return lines;
    }

    ScratchDir dir;
};

TEST_P(OverTheStandIn, TheProgramRunsAsWithoutTheTracerAndTheTraceSaysWhatTheStandInWasAsked)
{
    std::wstring plainHome = dir / L"plain", tracedHome = dir / L"traced";
    std::wstring plainTmp = plainHome + L"\\tmp", tracedTmp = tracedHome + L"\\tmp";
    ChildRun plain = Run(plainHome, false, plainTmp);
    ChildRun traced = Run(tracedHome, true, tracedTmp);

    EXPECT_EQ(plain.exitCode, GetParam().exitCode) << "the scenario runs as intended";
    ExpectSameRun(plain, traced, plainTmp, tracedTmp);
    EXPECT_EQ(ListDir(tracedHome + L"\\bin"), ListDir(plainHome + L"\\bin")) << "nothing written beside the program";
    EXPECT_EQ(LogWithout(tracedHome, tracedTmp), LogWithout(plainHome, plainTmp))
        << "the stand-in was asked the same with the tracer in between";

    std::wstring traceDir = tracedTmp + L"\\gdiplus-trace";  // the default place
    Trace trace = ReadTrace(traceDir);
    EXPECT_EQ(trace.notes, std::vector<std::string>{ "target=" + Quoted(StandIn()) });
    ExpectTraceFollowsLog(trace, ReadLog(tracedHome + L"\\log.txt"), GetParam().script, traceDir);
}

const StandInCase kStandInCases[] = {
    { "EverySaveSucceeds", kBase, 0 },
    { "ASaveFails", kBase + "save 2 fails\n", 0 },
    { "ASaveReportsSuccessButWritesNoFile", kBase + "save 3 no-file\n", 3 },
    { "AReadBackGivesNoBitmap", kBase + "read 4 no-bitmap\n", 3 },
    { "AConversionFails", kBase + "read 5 convert-fails\n", 3 },
    { "AnEncoderTableThatFindsNothing", Encoder("image/x-other", "{11111111-2222-3333-4444-555555555555}"), 0 },
    { "ACountLargerThanTheTableHolds",
      Encoder("image/bmp", kBmp) + Encoder("image/jpeg", kJpeg) + "encoders-count 4294967295\n", 0 },
    { "AFillThatReportsFailure", kBase + "encoders-fill fails\n", 0 },
};

INSTANTIATE_TEST_SUITE_P(Scenarios, OverTheStandIn, ::testing::ValuesIn(kStandInCases),
                         [](const ::testing::TestParamInfo<StandInCase>& info) { return info.param.name; });

// Paths of any characters and length appear whole and still get their copies.
struct PathCase {
    const char* name;
    std::wstring tmp;       // under the case's directory; a run of 'x' grows it to the length given
    size_t tmpLength;       // 0: as it is
    std::wstring traceDir;  // under the case's directory; empty: the default, in the temporary directory
};

void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.name;
}

class TracePaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(TracePaths, AppearWholeInTheTraceAndGetTheirCopies)
{
    const PathCase& c = GetParam();
    ScratchDir dir;
    std::wstring tmp = dir / c.tmp;
    if (c.tmpLength)
        tmp += std::wstring(c.tmpLength - tmp.size(), L'x');
    std::wstring traceDir = c.traceDir.empty() ? tmp + L"\\gdiplus-trace" : dir / c.traceDir;
    std::wstring home = dir / L"home";
    Environment env = OverStandIn(dir.path(), kBase, dir / L"log.txt", c.traceDir.empty() ? L"" : traceDir);
    ChildRun run = RunRoundTrip(home, TracerDll(), tmp, env);
    EXPECT_EQ(run.exitCode, 0u) << run.err;

    Trace trace = ReadTrace(traceDir);
    std::vector<Line> log = ReadLog(dir / L"log.txt");
    ExpectTraceFollowsLog(trace, log, kBase, traceDir);
    for (const Line& call : trace.calls)
        if (call.name == "GdipCreateBitmapFromFile" || call.name == "GdipSaveImageToFile")
            EXPECT_EQ(call.Arg("filename").find(InDirectory(tmp)), 0u) << "the whole path: " << call.text;
    std::vector<std::wstring> expected = Copies(trace);
    EXPECT_EQ(expected.size(), 6u + 5) << "six files read, five written";
    expected.push_back(L"calls.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListDir(traceDir), expected);
}

const PathCase kPathCases[] = {
    { "SpacesAndLettersOfOtherScripts", L"temp dir \u00e9\u00f1 \u03a9\u0436 \u65e5\u672c", 0, L"" },
    // The default trace folder's copies run past MAX_PATH.
    { "ATemporaryDirectoryNearTheLimit", L"t", 240, L"" },
    // A trace folder, not there yet, whose own path is past MAX_PATH.
    { "ATraceFolderPastTheLimit", L"tmp", 0,
      std::wstring(100, L'a') + L"\\" + std::wstring(100, L'\u00e9') + L"\\" + std::wstring(100, L'c') },
};

INSTANTIATE_TEST_SUITE_P(Paths, TracePaths, ::testing::ValuesIn(kPathCases),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// Takes the read-only marks off again, whatever the tracer did, so that the
// scratch directory can be removed and its name used again.
struct ReadOnlyFiles {
    std::vector<std::wstring> paths;

    void Add(const std::wstring& path)
    {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
        paths.push_back(path);
    }

    ~ReadOnlyFiles()
    {
        for (const std::wstring& path : paths)
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
};

// A run replaces calls.txt and the copies an earlier run left, and nothing else.
TEST(TraceFolder, ARunReplacesWhatAnEarlierRunLeftAndOnlyThat)
{
    ScratchDir dir;
    ReadOnlyFiles readOnly;
    std::wstring traceDir = dir / L"trace";
    ASSERT_TRUE(CreateDirectoryW(traceDir.c_str(), NULL));
    const WCHAR* earlier[] = { L"calls.txt", L"001-read-old.bmp", L"0123-wrote-x.png", L"7-read-", L"42-wrote-" };
    const WCHAR* others[] = { L"notes.txt", L"read-1.bmp", L"x001-read-a.bmp", L"001-copy.bmp", L"12-reading.txt",
                              L"001read-a.bmp", L"-read-a.bmp" };
    for (const WCHAR* name : earlier)
        WriteFileBytes(traceDir + L"\\" + name, "earlier");
    for (const WCHAR* name : others)
        WriteFileBytes(traceDir + L"\\" + name, "mine");
    // A copy keeps the read-only mark of the file it was taken from; calls.txt may have one too.
    readOnly.Add(traceDir + L"\\001-read-old.bmp");
    readOnly.Add(traceDir + L"\\calls.txt");
    ASSERT_TRUE(CreateDirectoryW((traceDir + L"\\005-read-folder").c_str(), NULL));

    Environment env = OverStandIn(dir.path(), kBase, dir / L"log.txt", traceDir);
    ChildRun run = RunRoundTrip(dir / L"home", TracerDll(), dir / L"tmp", env);
    ASSERT_EQ(run.exitCode, 0u) << run.err;

    Trace trace = ReadTrace(traceDir);  // nothing of the earlier calls.txt
    EXPECT_EQ(trace.notes.size(), 1u);
    ExpectTraceFollowsLog(trace, ReadLog(dir / L"log.txt"), kBase, traceDir);
    std::vector<std::wstring> expected = Copies(trace);
    expected.push_back(L"calls.txt");
    expected.push_back(L"005-read-folder");
    for (const WCHAR* name : others) {
        expected.push_back(name);
        EXPECT_EQ(ReadFileBytes(traceDir + L"\\" + name), "mine");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListDir(traceDir), expected);
}

// Over Wine's GDI+: whatever it answers, the program behaves as without the
// tracer, and every call is in the trace.
TEST(OverWinesGdiPlus, TheProgramRunsAsWithoutTheTracerAndEveryCallIsTraced)
{
    ScratchDir dir;
    std::wstring plainTmp = dir / L"plain\\tmp", tracedTmp = dir / L"traced\\tmp";
    Environment env = { { L"GDIPLUS_TRACE_TARGET", L"" }, { L"GDIPLUS_TRACE_DIR", L"" } };
    ChildRun plain = RunRoundTrip(dir / L"plain", L"", plainTmp, env);
    ChildRun traced = RunRoundTrip(dir / L"traced", TracerDll(), tracedTmp, env);

    ASSERT_GE(plain.out.size(), 2u) << "the program ran against Wine's GDI+";
    ExpectSameRun(plain, traced, plainTmp, tracedTmp);

    std::wstring traceDir = tracedTmp + L"\\gdiplus-trace";
    Trace trace = ReadTrace(traceDir);
    EXPECT_EQ(trace.notes, std::vector<std::string>{ "target=" + Quoted(SystemDirectory() + L"\\gdiplus.dll") });
    ASSERT_FALSE(trace.calls.empty());
    EXPECT_EQ(trace.calls.front().name, "GdiplusStartup");
    EXPECT_EQ(trace.calls.front().result, "Ok(0)");
    std::map<std::string, size_t> count;
    for (const Line& call : trace.calls)
        ++count[call.name];
    bool complete = plain.exitCode == 0;
    EXPECT_EQ(count["GdiplusStartup"], 1u);
    EXPECT_EQ(count["GdiplusShutdown"], complete ? 1u : 0u);
    EXPECT_EQ(trace.calls.back().name == "GdiplusShutdown", complete) << "last where the run was complete";

    // The program's report and the trace tell the same run: a save a pass,
    // a read for each bitmap measured and one for the read an assertion ended,
    // and each bitmap measured from a conversion, in order.
    std::vector<std::string> printed, converted;
    size_t passes = 0;
    for (size_t i = 2; i < traced.out.size(); ++i) {
        passes += traced.out[i].compare(0, 1, "#") == 0;
        if (traced.out[i].compare(0, 12, "image2 bpp: ") == 0)
            printed.push_back(traced.out[i].substr(12));
    }
    EXPECT_EQ(count["GdipSaveImageToFile"], passes);
    EXPECT_EQ(count["GdipCreateBitmapFromFile"], printed.size() + (complete ? 0 : 1));
    for (const Line& call : trace.calls)
        if (call.name == "GdipCreateHBITMAPFromBitmap" && call.result == "Ok(0)")
            converted.push_back(call.Out("bpp"));
    EXPECT_EQ(converted, printed);

    // Every file there was to read or that a save left has its copy, of the size the trace gives.
    for (const Line& call : trace.calls) {
        SCOPED_TRACE(call.text);
        if (call.name == "GdipCreateBitmapFromFile") {
            EXPECT_EQ(call.Arg("filename").find(InDirectory(tracedTmp)), 0u);
            if (call.Arg("file") != "none") {
                std::string bytes = CopyOf(call, traceDir, "read");
                if (call.number == "002")
                    EXPECT_TRUE(bytes.size() == 14 + TestBitmapResource().size() && bytes.substr(14) == TestBitmapResource())
                        << "the exported bitmap";
            }
        }
        if (call.name == "GdipSaveImageToFile" && call.Out("file") != "none")
            CopyOf(call, traceDir, "wrote");
    }
    std::vector<std::wstring> expected = Copies(trace);
    expected.push_back(L"calls.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListDir(traceDir), expected) << "calls.txt and the copies, nothing else";
}

// Where the real library cannot be used, the program sees no library, and the
// trace and standard error say why.
struct UnusableCase {
    const char* name;
    std::wstring (*target)(const std::wstring& bin);
    const char* lacks;  // the missing entry points; null where it cannot be loaded at all
    bool systemsError;  // the note gives the error that loading it gives this program too
};

void PrintTo(const UnusableCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnusableTarget : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(UnusableTarget, LeavesTheProgramWithoutALibraryAndSaysWhy)
{
    const UnusableCase& c = GetParam();
    ScratchDir dir;
    std::wstring home = dir / L"home", traceDir = dir / L"trace";
    std::wstring target = c.target(home + L"\\bin");
    Environment env = { { L"STAND_IN_GDIPLUS_LOG", dir / L"log.txt" },
                        { L"GDIPLUS_TRACE_TARGET", target },
                        { L"GDIPLUS_TRACE_DIR", traceDir } };
    ChildRun run = RunRoundTrip(home, TracerDll(), dir / L"tmp", env);

    EXPECT_EQ(run.out, std::vector<std::string>{ "Cannot load gdiplus.dll" });
    EXPECT_EQ(run.exitCode, 1u);
    Trace trace = ReadTrace(traceDir);
    EXPECT_TRUE(trace.calls.empty());
    ASSERT_EQ(trace.notes.size(), 2u);
    EXPECT_EQ(trace.notes[0], "target=" + Quoted(target));
    const std::string& reason = trace.notes[1];
    if (c.lacks) {
        EXPECT_EQ(reason, Quoted(target) + " lacks " + c.lacks);
    } else {
        std::string start = "cannot load " + Quoted(target) + ": ";
        EXPECT_EQ(reason.compare(0, start.size(), start), 0) << reason;
        EXPECT_TRUE(std::regex_match(reason.substr(std::min(start.size(), reason.size())),
                                     std::regex(R"(\S.* \(error [1-9]\d*\))")))
            << reason;
    }
    if (c.systemsError) {
        ASSERT_FALSE(LoadLibraryW(target.c_str()));
        std::string code = " (error " + std::to_string(GetLastError()) + ")";
        EXPECT_EQ(reason.substr(reason.size() - std::min(code.size(), reason.size())), code);
    }
    EXPECT_NE(run.err.find(reason), std::string::npos) << "standard error says it too:\n" << run.err;
    EXPECT_EQ(ReadFileBytes(dir / L"log.txt"), "") << "the stand-in was never called";
    EXPECT_EQ(ListDir(traceDir), std::vector<std::wstring>{ L"calls.txt" });
}

const UnusableCase kUnusableCases[] = {
    { "AMissingFile", [](const std::wstring& bin) { return bin + L"\\no-such-library.dll"; }, nullptr, true },
    { "ALibraryWithoutSeveralEntryPoints",
      [](const std::wstring&) { return ThisProgramDir() + L"\\stand_in_gdiplus_without_several.dll"; },
      "GdipCreateHBITMAPFromBitmap GdipDisposeImage GdipGetImageEncoders", false },
    // Forwarding to itself would never reach a library.
    { "TheTracerItself", [](const std::wstring& bin) { return bin + L"\\gdiplus.dll"; }, nullptr, false },
    { "TheTracerItselfByName", [](const std::wstring&) { return std::wstring(L"gdiplus.dll"); }, nullptr, false },
};

INSTANTIATE_TEST_SUITE_P(Targets, UnusableTarget, ::testing::ValuesIn(kUnusableCases),
                         [](const ::testing::TestParamInfo<UnusableCase>& info) { return info.param.name; });

}  // namespace

// This program as the library the tracer forwards to, for the in-process cases.

namespace {

// What the library does in the case at hand, and the arguments it was given.
struct Library {
    GpStatus status = Ok;
    ULONG_PTR token = 0;
    GpBitmap* bitmap = nullptr;
    HBITMAP hbm = NULL;
    UINT numEncoders = 0;
    UINT size = 0;
    ARGB colour = 0;
    std::vector<ImageCodecInfo> encoders;       // filled into the caller's block, as many as it holds
    std::function<void(const WCHAR*)> reading;  // runs while a file is read
    std::function<void(const WCHAR*)> saving;   // runs while a file is saved
    std::vector<std::vector<ULONG_PTR>> received;  // each call's arguments
};

Library library;

ULONG_PTR Word(const void* p)
{
    return reinterpret_cast<ULONG_PTR>(p);
}

// An honest library writes through an out-pointer only where there is one.
template <typename T>
void Give(T* out, T value)
{
    if (out)
        *out = value;
}

}  // namespace

// Exported under their plain names (the test is linked with --kill-at), so
// that the tracer finds them when GDIPLUS_TRACE_TARGET names this program.
extern "C" {

__declspec(dllexport) GpStatus WINAPI GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input,
                                                     GdiplusStartupOutput* output)
{
    library.received.push_back({ Word(token), Word(input), Word(output) });
    Give(token, library.token);
    return library.status;
}

__declspec(dllexport) void WINAPI GdiplusShutdown(ULONG_PTR token)
{
    library.received.push_back({ token });
}

__declspec(dllexport) GpStatus WINAPI GdipCreateBitmapFromFile(const WCHAR* filename, GpBitmap** bitmap)
{
    library.received.push_back({ Word(filename), Word(bitmap) });
    if (library.reading)
        library.reading(filename);
    Give(bitmap, library.bitmap);
    return library.status;
}

__declspec(dllexport) GpStatus WINAPI GdipSaveImageToFile(GpImage* image, const WCHAR* filename,
                                                          const CLSID* clsidEncoder,
                                                          const EncoderParameters* encoderParams)
{
    library.received.push_back({ Word(image), Word(filename), Word(clsidEncoder), Word(encoderParams) });
    if (library.saving)
        library.saving(filename);
    return library.status;
}

__declspec(dllexport) GpStatus WINAPI GdipCreateHBITMAPFromBitmap(GpBitmap* bitmap, HBITMAP* hbmReturn,
                                                                  ARGB background)
{
    library.received.push_back({ Word(bitmap), Word(hbmReturn), background });
    Give(hbmReturn, library.hbm);
    return library.status;
}

__declspec(dllexport) GpStatus WINAPI GdipDisposeImage(GpImage* image)
{
    library.received.push_back({ Word(image) });
    return library.status;
}

__declspec(dllexport) GpStatus WINAPI GdipCreateBitmapFromHBITMAP(HBITMAP hbm, HPALETTE hpal, GpBitmap** bitmap)
{
    library.received.push_back({ Word(hbm), Word(hpal), Word(bitmap) });
    Give(bitmap, library.bitmap);
    return library.status;
}

__declspec(dllexport) GpStatus WINAPI GdipGetImageEncodersSize(UINT* numEncoders, UINT* size)
{
    library.received.push_back({ Word(numEncoders), Word(size) });
    Give(numEncoders, library.numEncoders);
    Give(size, library.size);
    return library.status;
}

// Fills the block whatever the status it then gives, as the stand-in does.
__declspec(dllexport) GpStatus WINAPI GdipGetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo* encoders)
{
    library.received.push_back({ numEncoders, size, Word(encoders) });
    for (size_t i = 0; encoders && i < library.encoders.size() && i < size / sizeof *encoders; ++i)
        encoders[i] = library.encoders[i];
    return library.status;
}

// Entry points the tracer has from the library's declarations, and two that
// no declaration covers, which it forwards without knowing their arguments.
struct PointF {
    float X, Y;
};

__declspec(dllexport) GpStatus WINAPI GdipDrawLines(void* graphics, void* pen, const PointF* points, INT count)
{
    library.received.push_back({ Word(graphics), Word(pen), Word(points), static_cast<ULONG_PTR>(count) });
    return library.status;
}

__declspec(dllexport) GpStatus WINAPI GdipGetPenColor(void* pen, ARGB* argb)
{
    library.received.push_back({ Word(pen), Word(argb) });
    Give(argb, library.colour);
    return library.status;
}

__declspec(dllexport) GpStatus WINAPI GdipCreateFontFamilyFromName(const WCHAR* name, void* collection, void** family)
{
    library.received.push_back({ Word(name), Word(collection), Word(family) });
    return library.status;
}

__declspec(dllexport) GpStatus WINAPI GdiplusNotificationHook(ULONG_PTR* token)
{
    library.received.push_back({ Word(token) });
    Give(token, library.token);
    return library.status;
}

__declspec(dllexport) GpStatus WINAPI GdipPlayTSClientRecord(void* graphics, const void* data, UINT size)
{
    library.received.push_back({ Word(graphics), Word(data), size });
    return library.status;
}

}  // extern "C"

namespace {

using Arguments = std::vector<ULONG_PTR>;

// The tracer loaded into this program, forwarding to this program.
class TracerInProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        WCHAR self[MAX_PATH];
        GetModuleFileNameW(NULL, self, MAX_PATH);
        target = self;
        SetEnvironmentVariableW(L"GDIPLUS_TRACE_TARGET", self);
        SetEnvironmentVariableW(L"GDIPLUS_TRACE_DIR", traceDir.c_str());
        tracer = LoadLibraryW(TracerDll().c_str());
        ASSERT_TRUE(tracer) << "error " << GetLastError();
        Bind(Startup, "GdiplusStartup");
        Bind(Shutdown, "GdiplusShutdown");
        Bind(CreateBitmapFromFile, "GdipCreateBitmapFromFile");
        Bind(SaveImageToFile, "GdipSaveImageToFile");
        Bind(CreateHBITMAPFromBitmap, "GdipCreateHBITMAPFromBitmap");
        Bind(DisposeImage, "GdipDisposeImage");
        Bind(CreateBitmapFromHBITMAP, "GdipCreateBitmapFromHBITMAP");
        Bind(GetImageEncodersSize, "GdipGetImageEncodersSize");
        Bind(GetImageEncoders, "GdipGetImageEncoders");
    }

    void TearDown() override
    {
        Unload();
        SetEnvironmentVariableW(L"GDIPLUS_TRACE_TARGET", NULL);
        SetEnvironmentVariableW(L"GDIPLUS_TRACE_DIR", NULL);
        library = Library();
    }

    // Unloads the tracer and reads what it wrote.
    Trace Finish()
    {
        Unload();
        return ReadTrace(traceDir);
    }

    void Unload()
    {
        if (tracer)
            FreeLibrary(tracer);
        tracer = NULL;
        EXPECT_FALSE(GetModuleHandleW(L"gdiplus.dll")) << "the tracer is gone";
    }

    template <typename F>
    void Bind(F& entryPoint, const char* name)
    {
        entryPoint = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(tracer, name)));
        ASSERT_TRUE(entryPoint) << name;
    }

    ScratchDir dir;
    std::wstring traceDir = dir / L"trace";
    HMODULE tracer = NULL;
    std::wstring target;  // this program, as the library
    GpImage* const image = reinterpret_cast<GpImage*>(0x10);

    decltype(&GdiplusStartup) Startup = nullptr;
    decltype(&GdiplusShutdown) Shutdown = nullptr;
    decltype(&GdipCreateBitmapFromFile) CreateBitmapFromFile = nullptr;
    decltype(&GdipSaveImageToFile) SaveImageToFile = nullptr;
    decltype(&GdipCreateHBITMAPFromBitmap) CreateHBITMAPFromBitmap = nullptr;
    decltype(&GdipDisposeImage) DisposeImage = nullptr;
    decltype(&GdipCreateBitmapFromHBITMAP) CreateBitmapFromHBITMAP = nullptr;
    decltype(&GdipGetImageEncodersSize) GetImageEncodersSize = nullptr;
    decltype(&GdipGetImageEncoders) GetImageEncoders = nullptr;
};

TEST_F(TracerInProcess, NullPointersGoThroughAsNullAndAreWrittenSo)
{
    EXPECT_EQ(Startup(NULL, NULL, NULL), Ok);
    Shutdown(0);
    EXPECT_EQ(CreateBitmapFromFile(NULL, NULL), Ok);
    EXPECT_EQ(SaveImageToFile(NULL, NULL, NULL, NULL), Ok);
    EXPECT_EQ(CreateHBITMAPFromBitmap(NULL, NULL, 0), Ok);
    EXPECT_EQ(DisposeImage(NULL), Ok);
    EXPECT_EQ(CreateBitmapFromHBITMAP(NULL, NULL, NULL), Ok);
    EXPECT_EQ(GetImageEncodersSize(NULL, NULL), Ok);
    EXPECT_EQ(GetImageEncoders(3, 1000, NULL), Ok);

    EXPECT_EQ(library.received, (std::vector<Arguments>{ { 0, 0, 0 }, { 0 }, { 0, 0 }, { 0, 0, 0, 0 }, { 0, 0, 0 },
                                                          { 0 }, { 0, 0, 0 }, { 0, 0 }, { 3, 1000, 0 } }));
    EXPECT_EQ(Texts(Finish().calls),
              (std::vector<std::string>{
                  "001 GdiplusStartup token=NULL input=NULL output=NULL -> Ok(0)",
                  "002 GdiplusShutdown token=" + Hex(0) + " -> void",
                  "003 GdipCreateBitmapFromFile filename=NULL file=none bitmap=NULL -> Ok(0)",
                  "004 GdipSaveImageToFile image=NULL filename=NULL clsidEncoder=NULL encoderParams=NULL -> Ok(0) "
                  "file=none",
                  "005 GdipCreateHBITMAPFromBitmap bitmap=NULL hbmReturn=NULL background=0x00000000 -> Ok(0)",
                  "006 GdipDisposeImage image=NULL -> Ok(0)",
                  "007 GdipCreateBitmapFromHBITMAP hbm=NULL hpal=NULL bitmap=NULL -> Ok(0)",
                  "008 GdipGetImageEncodersSize numEncoders=NULL size=NULL -> Ok(0)",
                  "009 GdipGetImageEncoders numEncoders=3 size=1000 encoders=NULL -> Ok(0)",
              }));
}

TEST_F(TracerInProcess, WhatTheLibraryGivesBackComesBackUntouchedAndIsWritten)
{
    HBITMAP hbm = CreateBitmap(3, 2, 1, 1, NULL);
    HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
    auto given = reinterpret_cast<GpBitmap*>(0xab0010);
    library.token = 0x5EED;
    library.bitmap = given;
    library.hbm = hbm;
    library.numEncoders = 7;
    library.size = 532;

    ULONG_PTR token = 0;
    GdiplusStartupInput input = { 2, reinterpret_cast<void*>(0x1234), TRUE, FALSE };
    auto output = reinterpret_cast<GdiplusStartupOutput*>(0x5678);
    EXPECT_EQ(Startup(&token, &input, output), Ok);
    EXPECT_EQ(token, 0x5EEDu);
    GpBitmap* bitmap = nullptr;
    std::wstring missing = dir / L"missing.png";
    EXPECT_EQ(CreateBitmapFromFile(missing.c_str(), &bitmap), Ok);
    EXPECT_EQ(bitmap, given);
    HBITMAP converted = NULL;
    EXPECT_EQ(CreateHBITMAPFromBitmap(bitmap, &converted, 0x80ff0000), Ok);
    EXPECT_EQ(converted, hbm);
    library.hbm = reinterpret_cast<HBITMAP>(brush);  // a handle, but no bitmap
    HBITMAP notABitmap = NULL;
    EXPECT_EQ(CreateHBITMAPFromBitmap(bitmap, &notABitmap, 0), Ok);
    EXPECT_EQ(notABitmap, library.hbm);
    GpBitmap* made = nullptr;
    auto palette = reinterpret_cast<HPALETTE>(0x99);
    EXPECT_EQ(CreateBitmapFromHBITMAP(hbm, palette, &made), Ok);
    EXPECT_EQ(made, given);
    UINT numEncoders = 0, size = 0;
    EXPECT_EQ(GetImageEncodersSize(&numEncoders, &size), Ok);
    EXPECT_EQ(numEncoders, 7u);
    EXPECT_EQ(size, 532u);
    Shutdown(token);

    EXPECT_EQ(library.received,
              (std::vector<Arguments>{ { Word(&token), Word(&input), Word(output) },
                                       { Word(missing.c_str()), Word(&bitmap) },
                                       { Word(given), Word(&converted), 0x80ff0000 },
                                       { Word(given), Word(&notABitmap), 0 },
                                       { Word(hbm), Word(palette), Word(&made) },
                                       { Word(&numEncoders), Word(&size) },
                                       { 0x5EED } }));
    std::string described = " width=3 height=2 bpp=1";
    EXPECT_EQ(Texts(Finish().calls),
              (std::vector<std::string>{
                  "001 GdiplusStartup token=" + Pointer(&token) + " input={GdiplusVersion=2 DebugEventCallback=" +
                      Hex(0x1234) + " SuppressBackgroundThread=TRUE SuppressExternalCodecs=FALSE} output=" +
                      Hex(0x5678) + " -> Ok(0) *token=" + Hex(0x5EED),
                  "002 GdipCreateBitmapFromFile filename=" + Quoted(missing) + " file=none bitmap=" + Pointer(&bitmap) +
                      " -> Ok(0) *bitmap=" + Pointer(given),
                  "003 GdipCreateHBITMAPFromBitmap bitmap=" + Pointer(given) + " hbmReturn=" + Pointer(&converted) +
                      " background=0x80ff0000 -> Ok(0) *hbmReturn=" + Pointer(hbm) + described,
                  "004 GdipCreateHBITMAPFromBitmap bitmap=" + Pointer(given) + " hbmReturn=" + Pointer(&notABitmap) +
                      " background=0x00000000 -> Ok(0) *hbmReturn=" + Pointer(brush),
                  "005 GdipCreateBitmapFromHBITMAP hbm=" + Pointer(hbm) + described + " hpal=" + Hex(0x99) +
                      " bitmap=" + Pointer(&made) + " -> Ok(0) *bitmap=" + Pointer(given),
                  "006 GdipGetImageEncodersSize numEncoders=" + Pointer(&numEncoders) + " size=" + Pointer(&size) +
                      " -> Ok(0) *numEncoders=7 *size=532",
                  "007 GdiplusShutdown token=" + Hex(0x5EED) + " -> void",
              }));
    DeleteObject(hbm);
    DeleteObject(brush);
}

TEST_F(TracerInProcess, EveryOtherEntryPointForwardsUnchangedAndWritesItsArgumentsByName)
{
    auto graphics = reinterpret_cast<void*>(0xc0010), pen = reinterpret_cast<void*>(0xc0020);
    auto data = reinterpret_cast<const void*>(0xc0030);
    GpStatus(WINAPI * drawLines)(void*, void*, const PointF*, INT);
    GpStatus(WINAPI * getPenColor)(void*, ARGB*);
    GpStatus(WINAPI * createFamily)(const WCHAR*, void*, void**);
    GpStatus(WINAPI * hook)(ULONG_PTR*);
    GpStatus(WINAPI * play)(void*, const void*, UINT);
    GpStatus(WINAPI * fillPie)(void*, void*, float, float, float, float, float, float);
    Bind(drawLines, "GdipDrawLines");
    Bind(getPenColor, "GdipGetPenColor");
    Bind(createFamily, "GdipCreateFontFamilyFromName");
    Bind(hook, "GdiplusNotificationHook");
    Bind(play, "GdipPlayTSClientRecord");
    Bind(fillPie, "GdipFillPie");

    PointF points[] = { { 1.5f, 2 }, { 10, 20 } };
    EXPECT_EQ(drawLines(graphics, pen, points, 2), Ok);
    library.colour = 0xff102030;
    ARGB colour = 0;
    EXPECT_EQ(getPenColor(pen, &colour), Ok);
    EXPECT_EQ(colour, 0xff102030u);
    library.status = FontFamilyNotFound;
    void* family = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(createFamily(L"No Such Font", NULL, &family), FontFamilyNotFound);
    library.status = InvalidParameter;
    library.token = 0x77;
    ULONG_PTR token = 0;
    EXPECT_EQ(hook(&token), InvalidParameter);
    EXPECT_EQ(token, 0x77u);
    library.status = WrongState;
    EXPECT_EQ(play(graphics, data, 12), WrongState);
    // This program has no GdipFillPie: the call never reaches a library.
    EXPECT_EQ(fillPie(graphics, pen, 1, 2, 3, 4, 0, 90.5f), NotImplemented);

    EXPECT_EQ(library.received, (std::vector<Arguments>{ { Word(graphics), Word(pen), Word(points), 2 },
                                                         { Word(pen), Word(&colour) },
                                                         { Word(L"No Such Font"), 0, Word(&family) },
                                                         { Word(&token) },
                                                         { Word(graphics), Word(data), 12 } }));
    Unload();
    EXPECT_EQ(TextLines(ReadFileBytes(traceDir + L"\\calls.txt")),
              (std::vector<std::string>{
                  "# target=" + Quoted(target),
                  "001 GdipDrawLines graphics=" + Pointer(graphics) + " pen=" + Pointer(pen) +
                      " points=[{1.5,2},{10,20}] count=2 -> Ok(0)",
                  "002 GdipGetPenColor pen=" + Pointer(pen) + " argb=" + Pointer(&colour) + " -> Ok(0) *argb=0xff102030",
                  // What a failed call left behind is not written.
                  "003 GdipCreateFontFamilyFromName name=\"No Such Font\" fontCollection=NULL FontFamily=" +
                      Pointer(&family) + " -> FontFamilyNotFound(14)",
                  "004 GdiplusNotificationHook -> forwarded",
                  "005 GdipPlayTSClientRecord -> forwarded",
                  "006 GdipFillPie graphics=" + Pointer(graphics) + " brush=" + Pointer(pen) +
                      " x=1 y=2 width=3 height=4 startAngle=0 sweepAngle=90.5 -> absent",
              }));
}

TEST_F(TracerInProcess, EveryStatusIsReturnedAsItCameAndWrittenByItsName)
{
    std::vector<unsigned> statuses;
    for (unsigned status = 0; status <= 23; ++status)
        statuses.push_back(status);
    statuses.push_back(1000);
    for (unsigned status : statuses) {
        library.status = static_cast<GpStatus>(status);
        EXPECT_EQ(DisposeImage(image), library.status);
    }
    Trace trace = Finish();
    ASSERT_EQ(trace.calls.size(), statuses.size());
    for (size_t i = 0; i < statuses.size(); ++i)
        EXPECT_EQ(trace.calls[i].result, StatusText(statuses[i]));
    EXPECT_EQ(trace.calls[0].result, "Ok(0)");
    EXPECT_EQ(trace.calls[21].result, "ProfileNotFound(21)");
    EXPECT_EQ(trace.calls[22].result, "Status(22)");
}

TEST_F(TracerInProcess, AReadIsCopiedAsTheLibraryFoundTheFileAndASaveAsTheLibraryLeftIt)
{
    std::wstring photo = dir / L"photo.png", saved = dir / L"saved.gif", unsaved = dir / L"unsaved.gif";
    WriteFileBytes(photo, "as the library found it");
    library.reading = [](const WCHAR* path) { WriteFileBytes(path, "changed while it was read"); };
    library.saving = [&](const WCHAR* path) {
        if (path == saved)
            WriteFileBytes(path, "as the library left it");
    };
    GpBitmap* bitmap = nullptr;
    CLSID clsid = {};
    CreateBitmapFromFile(photo.c_str(), &bitmap);
    library.reading = nullptr;
    CreateBitmapFromFile((dir / L"missing.png").c_str(), &bitmap);
    SaveImageToFile(image, saved.c_str(), &clsid, NULL);
    SaveImageToFile(image, unsaved.c_str(), &clsid, NULL);

    Trace trace = Finish();
    ASSERT_EQ(Names(trace.calls), (std::vector<std::string>{ "GdipCreateBitmapFromFile", "GdipCreateBitmapFromFile",
                                                             "GdipSaveImageToFile", "GdipSaveImageToFile" }));
    EXPECT_EQ(CopyOf(trace.calls[0], traceDir, "read"), "as the library found it");
    EXPECT_EQ(trace.calls[1].Arg("file"), "none");
    EXPECT_EQ(CopyOf(trace.calls[2], traceDir, "wrote"), "as the library left it");
    EXPECT_EQ(trace.calls[3].Out("file"), "none");
    EXPECT_EQ(ListDir(traceDir),
              (std::vector<std::wstring>{ L"001-read-photo.png", L"003-wrote-saved.gif", L"calls.txt" }));
}

CLSID Codec(DWORD n)  // the class identifiers of the system's encoders differ in the first field only
{
    return { 0x557CF400 + n, 0x1A04, 0x11D3, { 0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E } };
}

ImageCodecInfo Record(DWORD codec, const WCHAR* mime)
{
    ImageCodecInfo record = {};
    record.Clsid = Codec(codec);
    record.MimeType = mime;
    return record;
}

// Two pages, the second not readable: a MIME type can run into it, or start there.
class Pages {
public:
    Pages()
    {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        size = si.dwPageSize;
        base = static_cast<BYTE*>(VirtualAlloc(NULL, 2 * size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old;
        VirtualProtect(base + size, size, PAGE_NOACCESS, &old);
    }
    ~Pages() { VirtualFree(base, 0, MEM_RELEASE); }

    // The text without its end, up to the last byte that can be read.
    const WCHAR* Unended(const std::wstring& text)
    {
        WCHAR* start = reinterpret_cast<WCHAR*>(base + size) - text.size();
        text.copy(start, text.size());
        return start;
    }

    const WCHAR* Unreadable() const { return reinterpret_cast<const WCHAR*>(base + size); }

private:
    DWORD size;
    BYTE* base;
};

// Win32Error sends the caller to GetLastError: what the library left there
// comes through, whatever recording the call and copying the file did to it.
TEST_F(TracerInProcess, TheLibrarysLastErrorReachesTheCaller)
{
    std::wstring saved = dir / L"saved.gif";
    library.status = Win32Error;
    library.saving = [](const WCHAR* path) {
        WriteFileBytes(path, "half a picture");
        SetLastError(ERROR_DISK_FULL);
    };
    library.reading = [](const WCHAR*) { SetLastError(ERROR_FILE_CORRUPT); };
    CLSID clsid = {};
    GpBitmap* bitmap = nullptr;
    EXPECT_EQ(SaveImageToFile(image, saved.c_str(), &clsid, NULL), library.status);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
    EXPECT_EQ(CreateBitmapFromFile(saved.c_str(), &bitmap), library.status);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_CORRUPT));
    Trace trace = Finish();
    ASSERT_EQ(trace.calls.size(), 2u);
    EXPECT_EQ(CopyOf(trace.calls[0], traceDir, "wrote"), "half a picture");
}

TEST_F(TracerInProcess, EncoderRecordsAreReadOnlyAfterOkAndNoFurtherThanTheyGo)
{
    Pages pages;
    const WCHAR* unended = pages.Unended(L"image/x-unended");
    const WCHAR* unreadable = pages.Unreadable();
    library.encoders = { Record(6, L"image/png"), Record(2, nullptr),      Record(1, unended),
                         Record(5, unreadable),   Record(0, L"image/bmp"), Record(6, L"image/x-png-again") };
    std::vector<ImageCodecInfo> block(7);
    const UINT record = sizeof(ImageCodecInfo);
    EXPECT_EQ(GetImageEncoders(2, 6 * record, block.data()), Ok);               // the count stops the records
    EXPECT_EQ(GetImageEncoders(6, 3 * record + record - 1, block.data()), Ok);  // the size stops them
    EXPECT_EQ(GetImageEncoders(6, 6 * record, block.data()), Ok);               // all, each as far as it goes
    library.encoders = { Record(0, L"image/x-not-ok"), Record(3, L"image/x-not-ok") };
    library.status = GenericError;
    EXPECT_EQ(GetImageEncoders(2, 2 * record, block.data()), GenericError);  // filled, but not to be trusted
    library.status = Ok;
    // A save names its encoder's MIME type where a table read after Ok gave
    // it one: the first record for it in the latest such table.
    for (DWORD codec : { 6, 2, 1, 5, 0, 3 }) {
        CLSID clsid = Codec(codec);
        SaveImageToFile(image, NULL, &clsid, NULL);
    }
    library.encoders = { Record(2, L"image/gif"), Record(0, L"image/x-bmp-later") };
    EXPECT_EQ(GetImageEncoders(2, 2 * record, block.data()), Ok);
    for (DWORD codec : { 2, 0 }) {
        CLSID clsid = Codec(codec);
        SaveImageToFile(image, NULL, &clsid, NULL);
    }

    std::string png = std::string("encoders[0]={mime=\"image/png\" clsid=") + kPng + "}";
    std::string noMime = std::string(" encoders[1]={mime=NULL clsid=") + kGif + "}";
    std::string jpeg = " encoders[2]={mime=" + Pointer(unended) + " clsid=" + kJpeg + "}";
    std::string tiff = " encoders[3]={mime=" + Pointer(unreadable) + " clsid=" + kTiff + "}";
    std::string bmp = std::string(" encoders[4]={mime=\"image/bmp\" clsid=") + kBmp + "}";
    std::string again = std::string(" encoders[5]={mime=\"image/x-png-again\" clsid=") + kPng + "}";
    std::string at = " encoders=" + Pointer(block.data()) + " -> ";
    auto save = [&](const std::string& number, const std::string& clsid, const std::string& mime) {
        return number + " GdipSaveImageToFile image=" + Pointer(image) + " filename=NULL clsidEncoder=" + clsid +
               (mime.empty() ? "" : " mime=" + Quoted(mime)) + " encoderParams=NULL -> Ok(0) file=none";
    };
    EXPECT_EQ(Texts(Finish().calls),
              (std::vector<std::string>{
                  "001 GdipGetImageEncoders numEncoders=2 size=" + std::to_string(6 * record) + at + "Ok(0) " + png +
                      noMime,
                  "002 GdipGetImageEncoders numEncoders=6 size=" + std::to_string(4 * record - 1) + at + "Ok(0) " +
                      png + noMime + jpeg,
                  "003 GdipGetImageEncoders numEncoders=6 size=" + std::to_string(6 * record) + at + "Ok(0) " + png +
                      noMime + jpeg + tiff + bmp + again,
                  "004 GdipGetImageEncoders numEncoders=2 size=" + std::to_string(2 * record) + at + "GenericError(1)",
                  save("005", kPng, "image/png"),
                  save("006", kGif, ""),
                  save("007", kJpeg, ""),
                  save("008", kTiff, ""),
                  save("009", kBmp, "image/bmp"),
                  save("010", "{557CF403-1A04-11D3-9A73-0000F81EF32E}", ""),
                  "011 GdipGetImageEncoders numEncoders=2 size=" + std::to_string(2 * record) + at + "Ok(0) " +
                      "encoders[0]={mime=\"image/gif\" clsid=" + kGif + "}" +
                      " encoders[1]={mime=\"image/x-bmp-later\" clsid=" + kBmp + "}",
                  save("012", kGif, "image/gif"),
                  save("013", kBmp, "image/x-bmp-later"),
              }));
}

}  // namespace
