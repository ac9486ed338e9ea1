// Manifests: the md5sum-format lines "<32 hex digits>  NAME.tvo" that -c -m
// writes, one per compressed file, and -t -m checks.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// A checksum line as md5sum writes it. A name holding a backslash or a
// line break is written escaped, with the line starting with a backslash.
std::string checksum_line(const std::string& md5_hex, const std::string& name);

// One line of a manifest: its checksum and name, or false when it is no
// checksum line ("<hex>  NAME" or "<hex> *NAME", escaped as md5sum does).
bool parse_checksum_line(const std::string& line, std::string* md5_hex, std::string* name);

// The name as md5sum -c shows it in "NAME: OK", escaped like a checksum
// line's (with the leading backslash).
std::string shown_name(const std::string& name);

// The lines of a run's compressed files, kept in argument order; the
// workers of a parallel run add theirs as their outputs go in place.
class Manifest {
public:
    void add(int32_t arg_index, const std::string& md5_hex, const std::string& name);
    // All the lines, in argument order.
    std::string text() const;

private:
    mutable std::mutex lock_;
    std::map<int32_t, std::string> lines_;
};

// A manifest file read for checking: its entries, and the numbers of the
// lines that were no checksum lines.
struct ManifestEntry {
    std::string md5_hex;
    std::string name;
};
// Reads `list` ("-": standard input); false when it cannot be read.
bool read_manifest(const std::string& list, std::vector<ManifestEntry>* entries,
                   std::vector<unsigned>* bad_lines);
