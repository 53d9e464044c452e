#pragma once

#include <cstdint>
#include <string>

namespace varnel {

// A byte count as the views show it: decimal units (1 KB = 1,000 bytes),
// the largest unit that keeps the number at 1 or more, zero spelled out
// ("Zero KB"), never the exact count in parentheses. Sizes of files
// read the same here as in the desktop's file manager.
std::string byteCountText(std::int64_t bytes);

}  // namespace varnel
