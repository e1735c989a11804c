#include "pam/qr_text.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "common/secure.h"

namespace qor99::pam {
namespace {

constexpr std::string_view kUpperHalf = "\u2580";  // ▀
constexpr std::string_view kLowerHalf = "\u2584";  // ▄
constexpr std::string_view kFullBlock = "\u2588";  // █

struct QRcodeDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

Result<std::vector<std::string>> DrawQRCode(std::string_view text) {
  if (text.empty()) return Fail("QR code: the text is empty");
  // libqrencode reads a C string; the text (a link with a sign-in code) is
  // copied into a wiping buffer for it.
  SecureString input(text);
  errno = 0;
  std::unique_ptr<QRcode, QRcodeDeleter> code(
      QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_L));
  if (code == nullptr) {
    int err = errno != 0 ? errno : EINVAL;
    return Fail("QR code: " + std::error_code(err, std::generic_category()).message());
  }
  const int size = code->width;
  const int side = size + 2 * kQuietZone;
  // Light when outside the symbol or when the module's lowest bit (dark) is clear.
  auto light = [&](int row, int column) {
    int r = row - kQuietZone;
    int c = column - kQuietZone;
    if (r < 0 || c < 0 || r >= size || c >= size) return true;
    return (code->data[static_cast<size_t>(r) * static_cast<size_t>(size) +
                       static_cast<size_t>(c)] &
            1) == 0;
  };
  std::vector<std::string> lines;
  for (int row = 0; row < side; row += 2) {
    std::string line;
    for (int column = 0; column < side; ++column) {
      bool top = light(row, column);
      // Past the last row (an odd side) the lower half stays blank.
      bool bottom = row + 1 < side && light(row + 1, column);
      if (top && bottom) {
        line += kFullBlock;
      } else if (top) {
        line += kUpperHalf;
      } else if (bottom) {
        line += kLowerHalf;
      } else {
        line += ' ';
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace qor99::pam
