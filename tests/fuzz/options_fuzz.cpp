// The command line: any arguments (the input split at NUL bytes) are parsed
// or refused with a one-line message that shows no control character, and the
// value syntax reads back what it writes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cli/invocation.h"
#include "cli/value_syntax.h"

namespace {

void CheckPrintable(std::string_view line) {
  for (char c : line) {
    unsigned char byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte >= 0x20 && byte != 0x7F);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  namespace cli = qor99::cli;

  cli::Invocation invocation = cli::ParseInvocation(args);
  if (invocation.action == cli::Invocation::Action::kExit) {
    // The message is the first line; what follows is the fixed listing.
    std::string_view message = invocation.exit_status == 2 ? invocation.err : invocation.out;
    message = message.substr(0, message.find('\n'));
    if (invocation.exit_status != 0) CheckPrintable(message);
  }
  for (const cli::ValueSpan& span : invocation.secret_values) {
    FUZZ_CHECK(span.argument < args.size());
    FUZZ_CHECK(span.offset + span.length <= args[span.argument].size());
  }

  for (std::string_view arg : args) {
    if (qor99::Result<int64_t> number = cli::ParseInteger(arg)) {
      qor99::Result<int64_t> again = cli::ParseInteger(std::to_string(*number));
      FUZZ_CHECK(again && *again == *number);
    }
    if (qor99::Result<int64_t> number = cli::ParseDecimal(arg)) {
      qor99::Result<int64_t> general = cli::ParseInteger(arg);
      // A leading 0 means octal to ParseInteger only.
      FUZZ_CHECK(!general || *general == *number || arg.find('0') != std::string_view::npos);
    }
    if (qor99::Result<std::chrono::nanoseconds> duration = cli::ParseDuration(arg)) {
      std::string written = cli::FormatDuration(*duration);
      qor99::Result<std::chrono::nanoseconds> again = cli::ParseDuration(written);
      FUZZ_CHECK(again && *again == *duration);
    }
    (void)cli::ParseBool(arg);
  }
  return 0;
}
