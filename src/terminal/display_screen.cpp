#include "terminal/display_screen.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/format.h"
#include "terminal/colors.h"
#include "terminal/output.h"
#include "terminal/state.h"

namespace qor99::terminal {
namespace {

// Width of a cell's text, in characters.
constexpr size_t kCellWidth = 15;

std::string repeat(std::string_view piece, size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) text.append(piece);
  return text;
}

const std::string& rule() {
  static const std::string kRule = repeat("═", 69);
  return kRule;
}

size_t characterCount(std::string_view text) {
  // UTF-8 continuation bytes (10xxxxxx) do not start a character.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Appends the text left-aligned in a field of kCellWidth characters.
void appendPadded(SecureString& out, std::string_view text) {
  out.append(text.data(), text.size());
  size_t width = characterCount(text);
  if (width < kCellWidth) out.append(kCellWidth - width, ' ');
}

void appendCell(SecureString& out, size_t position, std::string_view text, std::string_view color) {
  char number[32];
  if (ColorEnabled()) {
    std::snprintf(number, sizeof number, "%3zu.", position + 1);
    out.append(kYellow).append(number).append(kReset).append(" ").append(color);
    appendPadded(out, text);
    out.append(kReset).append("  ");
  } else {
    std::snprintf(number, sizeof number, "%3zu. ", position + 1);
    out.append(number);
    appendPadded(out, text);
    out.append("  ");
  }
}

}  // namespace

size_t BatchCount(size_t word_count) { return (word_count + kWordsPerBatch - 1) / kWordsPerBatch; }

GridWindow GridRowsShown(size_t batches, size_t batch, size_t screen_rows) {
  if (screen_rows == 0 || batches + kBatchScreenFixedLines <= screen_rows) return {0, batches};
  // The current row always shows, even on a terminal too small for the rest.
  const size_t fit =
      screen_rows > kBatchScreenFixedLines + 1 ? screen_rows - kBatchScreenFixedLines : 1;
  // The current row in the middle, the window kept within the grid.
  const size_t above = (fit - 1) / 2;
  const size_t first = std::min(batch > above ? batch - above : 0, batches - fit);
  return {first, fit};
}

SecureString BatchScreen(std::span<const std::string_view> words, size_t batch,
                         std::string_view mode, size_t screen_rows) {
  static const std::string kConfirmed = repeat("█", kCellWidth);
  static const std::string kComing = repeat("░", kCellWidth);
  const size_t count = words.size();
  const size_t batches = BatchCount(count);
  const size_t first = batch * kWordsPerBatch;
  const size_t end = std::min(count, first + kWordsPerBatch);

  SecureString screen;
  screen.reserve(2048 + count * 64);
  screen.append("\n");
  std::string header = Sprintf("🔐 YOUR MNEMONIC (%zu WORDS) ", count);
  header.append(GetModeColor(mode)).append(GetModeBadge(mode)).append(kReset);
  header.append(Sprintf(" - Batch %zu/%zu", batch + 1, batches));
  screen.append(Colored(header, kCyan));
  screen.append("\n").append(Colored(rule(), kPurple)).append("\n");
  const GridWindow shown = GridRowsShown(batches, batch, screen_rows);
  for (size_t row = shown.first; row < shown.first + shown.count; ++row) {
    for (size_t p = row * kWordsPerBatch; p < std::min(count, (row + 1) * kWordsPerBatch); ++p) {
      if (p < first) {
        appendCell(screen, p, kConfirmed, kGreen);
      } else if (p < end) {
        appendCell(screen, p, words[p], kWhite);
      } else {
        appendCell(screen, p, kComing, kGrey);
      }
    }
    screen.append("\n");
  }
  screen.append("\n").append(Colored(rule(), kPurple)).append("\n\n");
  if (batch + 1 < batches) {
    screen.append(Colored(Sprintf("👉 Press ENTER for next %zu words", kWordsPerBatch), kYellow));
  } else {
    screen.append(Colored("⚠️  Final batch - Press ENTER to clear and exit", kYellow));
  }
  screen.append("\n");
  return screen;
}

}  // namespace qor99::terminal
