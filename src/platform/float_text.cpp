/*
 * Formats a float through a stack buffer, independent of locale.
 */
#include "platform/float_text.hpp"

#include <charconv>

namespace duvrel::platform {

std::string float_text(float t) {
    // No float's shortest fixed text reaches 128 characters, so to_chars cannot run out.
    char buf[128];
    const auto r = std::to_chars(buf, buf + sizeof buf, t, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

} // namespace duvrel::platform
