/*
 * Turns checksums and file names into manifest lines and back. Writers go through Manifest, whose
 * map keeps lines by argument index under a lock, so the order of adding does not matter. Readers
 * split a whole file into lines and parse each. Both directions share one escaping scheme, so a
 * name with a line break still fits on one line.
 */
#include "manifest.h"

#include <cctype>
#include <cstdio>

namespace {

bool needs_escape(const std::string& name) { return name.find_first_of("\\\n\r") != std::string::npos; }

std::string escaped(const std::string& name) {
    std::string out;
    for (const char c : name) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

// Undoes escaped(). On false, name holds the part decoded so far.
bool unescaped(const std::string& text, std::string* name) {
    name->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            *name += text[i];
            continue;
        }
        // A backslash needs a partner: at the end of the text it makes the line invalid.
        if (++i == text.size()) return false;
        if (text[i] == '\\') *name += '\\';
        else if (text[i] == 'n') *name += '\n';
        else if (text[i] == 'r') *name += '\r';
        else return false;
    }
    return true;
}

}  // namespace

std::string checksum_line(const std::string& md5_hex, const std::string& name) {
    std::string line = needs_escape(name) ? "\\" : "";
    line += md5_hex;
    line += "  ";
    line += needs_escape(name) ? escaped(name) : name;
    line += '\n';
    return line;
}

std::string shown_name(const std::string& name) {
    if (!needs_escape(name)) return name;
    std::string shown = "\\";
    shown += escaped(name);
    return shown;
}

bool parse_checksum_line(const std::string& line, std::string* md5_hex, std::string* name) {
    const bool escape = !line.empty() && line[0] == '\\';
    const std::string body = escape ? line.substr(1) : line;
    // 32 digits, two separator characters and at least one character of name make 35.
    if (body.size() < 35 || body[32] != ' ' || (body[33] != ' ' && body[33] != '*')) return false;
    md5_hex->clear();
    for (int i = 0; i < 32; ++i) {
        // The cast matters: isxdigit is undefined for negative char values.
        if (!std::isxdigit(static_cast<unsigned char>(body[i]))) return false;
        *md5_hex += static_cast<char>(std::tolower(static_cast<unsigned char>(body[i])));
    }
    const std::string rest = body.substr(34);
    if (!escape) {
        *name = rest;
        return true;
    }
    return unescaped(rest, name);
}

void Manifest::add(int32_t arg_index, const std::string& md5_hex, const std::string& name) {
    std::lock_guard hold(lock_);
    lines_[arg_index] = checksum_line(md5_hex, name);
}

std::string Manifest::text() const {
    std::lock_guard hold(lock_);
    std::string all;
    for (const auto& [index, line] : lines_) all += line;
    return all;
}

bool read_manifest(const std::string& list, std::vector<ManifestEntry>* entries, std::vector<unsigned>* bad_lines) {
    // "-": standard input, as md5sum -c - reads it.
    FILE* in = list == "-" ? stdin : std::fopen(list.c_str(), "rb");
    if (!in) return false;
    std::string text;
    char piece[65536];
    size_t got;
    while ((got = std::fread(piece, 1, sizeof piece, in)) > 0) text.append(piece, got);
    const bool failed = std::ferror(in);
    if (in != stdin) std::fclose(in);
    if (failed) return false;
    unsigned number = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        // A last line without a line break still counts.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        // A carriage return belonging to the name would be escaped, so a raw one here is part of
        // the line ending.
        if (!line.empty() && line.back() == '\r') line.pop_back();  // written on another system
        if (line.empty()) continue;
        ManifestEntry e;
        if (parse_checksum_line(line, &e.md5_hex, &e.name)) {
            entries->push_back(e);
        } else {
            // Numbers start at 1 and count blank lines too, so they match an editor's.
            bad_lines->push_back(number);
        }
    }
    return true;
}
