// Reading calls.txt, and the stand-in's log, which has the same kind of
// fields: for the suites that check what the tracer wrote.
#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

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
inline std::vector<std::string> Words(const std::string& text)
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

inline Line Parse(const std::string& text, bool numbered)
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

// The file's lines, without their CR LF or LF. It ends at its last newline:
// what follows it (a line cut short where the writer was stopped, the NUL
// bytes of a file never written to its end) is no line.
inline std::vector<std::string> TextLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text.substr(0, text.rfind('\n') + 1));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}
