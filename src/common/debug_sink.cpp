#include "common/debug_sink.h"

#include <cstdio>
#include <string>

namespace qor99 {

DebugSink StandardOutputDebugSink() {
  return [](std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
}

}  // namespace qor99
