// The link models: number reading and frame cutting.
#include "link_model.h"

#include <climits>
#include <cstdlib>

namespace linkmodel {

int32_t ReadLeadingInteger(std::string_view text)
{
    const std::string copy(text);  // strtoll stops at the first NUL, as no digit is NUL
    const long long value = std::strtoll(copy.c_str(), nullptr, 10);  // held at its own ends
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

void FramePayload::Feed(uint8_t byte)
{
    if (headerLeft_ > 0) {
        --headerLeft_;
    } else if (byte == 2) {
        inFrame_ = true;
        headerLeft_ = 2;
    } else if (inFrame_ && byte == 3) {
        inFrame_ = false;
    } else if (inFrame_) {
        payload += static_cast<char>(byte);
    }
}

void FramePayload::Restart()
{
    inFrame_ = false;
    headerLeft_ = 0;
}

}  // namespace linkmodel
