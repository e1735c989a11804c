// The QR code in text: read back from the half blocks, the drawing is the
// symbol libqrencode makes for the link, light modules drawn, inside a light
// quiet zone. (The end-to-end browser test also decodes a drawn code with a
// QR reader.)
#include "pam/qr_text.h"

#include <gtest/gtest.h>
#include <qrencode.h>

#include <string>
#include <vector>

namespace qor99::pam {
namespace {

// The light/dark grid a drawing shows: two rows per line.
std::vector<std::vector<bool>> readLight(const std::vector<std::string>& lines) {
  std::vector<std::vector<bool>> rows;
  for (const std::string& line : lines) {
    std::vector<bool> top;
    std::vector<bool> bottom;
    auto add = [&](bool upper, bool lower) {
      top.push_back(upper);
      bottom.push_back(lower);
    };
    for (size_t i = 0; i < line.size();) {
      std::string glyph = line[i] == ' ' ? " " : line.substr(i, 3);
      i += glyph.size();
      if (glyph == " ") {
        add(false, false);
      } else if (glyph == "\u2580") {
        add(true, false);
      } else if (glyph == "\u2584") {
        add(false, true);
      } else if (glyph == "\u2588") {
        add(true, true);
      } else {
        ADD_FAILURE() << "unexpected glyph in " << line;
        return rows;
      }
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

TEST(QRTextTest, TheDrawingIsTheSymbolOfTheLink) {
  const std::string link =
      "http://127.0.0.1:9990/verify/"
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
      "?user=Ada.Lovelace%3Aapple-banana-cherry.kavo";
  Result<std::vector<std::string>> lines = DrawQRCode(link);
  ASSERT_TRUE(lines) << lines.error().Message();

  QRcode* symbol = QRcode_encodeString8bit(link.c_str(), 0, QR_ECLEVEL_L);
  ASSERT_NE(symbol, nullptr);
  const int size = symbol->width;
  const int side = size + 2 * kQuietZone;
  EXPECT_EQ(static_cast<int>(lines->size()), (side + 1) / 2);
  std::vector<std::vector<bool>> light = readLight(*lines);
  ASSERT_GE(static_cast<int>(light.size()), side);
  for (int row = 0; row < side; ++row) {
    ASSERT_EQ(static_cast<int>(light[row].size()), side) << "row " << row;
    for (int column = 0; column < side; ++column) {
      int r = row - kQuietZone;
      int c = column - kQuietZone;
      bool inside = r >= 0 && c >= 0 && r < size && c < size;
      bool expected = !inside || (symbol->data[r * size + c] & 1) == 0;
      EXPECT_EQ(light[row][column], expected) << "module " << row << "," << column;
    }
  }
  QRcode_free(symbol);
}

TEST(QRTextTest, TextsWithoutACode) {
  Result<std::vector<std::string>> empty = DrawQRCode("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "QR code: the text is empty");
  // More than the largest version holds (2953 bytes at level L).
  Result<std::vector<std::string>> huge = DrawQRCode(std::string(3000, 'a'));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message().rfind("QR code: ", 0), 0u);
}

}  // namespace
}  // namespace qor99::pam
