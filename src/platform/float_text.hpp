// The text of a float as labels and requests write it: the shortest decimal
// text that reads back as the same float, without exponent.
#pragma once

#include <string>

namespace duvrel::platform {

// "1", "0.8", "0.0000001"; the infinities as "inf" and "-inf".
std::string float_text(float t);

} // namespace duvrel::platform
