#include "pam/failure.h"

namespace qor99::pam {
namespace {

class FailureCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "qor99.pam"; }
  std::string message(int value) const override {
    return std::string(FailureText(static_cast<Failure>(value)));
  }
};

// A category is compared by address, so there is one object of it; it holds
// nothing, so the module may be unloaded and loaded again freely.
const FailureCategory& category() {
  static const FailureCategory kCategory;
  return kCategory;
}

}  // namespace

Error FailureError(Failure kind, std::string message) {
  return Error(std::move(message), std::error_code(static_cast<int>(kind), category()));
}

std::optional<Failure> FailureOf(const Error& error) {
  if (error.Code().category() != category()) return std::nullopt;
  return static_cast<Failure>(error.Code().value());
}

std::string_view FailureText(Failure kind) {
  switch (kind) {
    case Failure::kUnreachable:
      return "the QOR-99 service cannot be reached";
    case Failure::kUntrusted:
      return "the QOR-99 service's certificate is not trusted";
    case Failure::kBadReply:
      return "the QOR-99 service gave an answer that cannot be read";
    case Failure::kRefused:
      return "the QOR-99 service refused the sign-in";
  }
  return "the QOR-99 service cannot be reached";
}

}  // namespace qor99::pam
