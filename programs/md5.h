// MD5 (RFC 1321) of the PCM data: the checksum md5sum prints and flac keeps
// in its STREAMINFO for the same bytes, so a .tvo can be checked against
// either years later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Md5 {
public:
    Md5();
    void update(const void* data, size_t bytes);
    // The digest as md5sum prints it: 32 lower-case hex digits. Ends the
    // sum; update may not follow.
    std::string hex();

private:
    void block(const uint8_t* p);

    uint32_t state_[4];
    uint64_t length_ = 0;  // bytes summed
    uint8_t pending_[64];
    size_t pending_bytes_ = 0;
};
