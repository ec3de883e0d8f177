// Reference models of what the driver reads from the link, for the tests
// and the fuzz targets, taken from the rules rather than from the driver's
// code: how a number is read, and how frames are cut from the link bytes.
#ifndef PBX_TEST_LINK_MODEL_H
#define PBX_TEST_LINK_MODEL_H

#include <cstdint>
#include <string>
#include <string_view>

namespace linkmodel {

// A number as the driver reads it from the exchange's texts: in the manner
// of atoi (leading blanks, a sign, then decimal digits; anything else ends
// it, and a text without digits gives 0), with values beyond the 32-bit
// range held at its ends. Read here by the C runtime's strtoll.
int32_t ReadLeadingInteger(std::string_view text);

// The payload bytes of the frames read so far: STX (2) starts a frame and
// the two bytes after it are its header, ETX (3) ends it, bytes outside a
// frame are dropped.
struct FramePayload {
    void Feed(uint8_t byte);
    void Restart();  // a frame being read is given up

    std::string payload;

private:
    bool inFrame_ = false;
    int headerLeft_ = 0;
};

}  // namespace linkmodel

#endif
