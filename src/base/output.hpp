// Output: a sink that takes bytes whole. The terminal renderer writes its frames through one, the
// back ends give it a file descriptor (FdOutput), and tests a string.
#pragma once

#include <string_view>

namespace vexa {

class Output {
 public:
  virtual ~Output() = default;
  // Sends every byte of `bytes`, in order, before it returns.
  virtual void write(std::string_view bytes) = 0;
};

}  // namespace vexa
