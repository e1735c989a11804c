// What one batch of the mnemonic display looks like.
//
// The mnemonic is shown three words at a time: words of earlier batches are
// masked as green blocks, the current batch's words are shown in white, and
// words still to come are grey placeholders. `BatchScreen` composes the whole
// screen of one batch (header, grid, prompt) as it is written after the screen
// was cleared; it carries mnemonic words, so it is a SecureString.
//
// Colours follow `ColorEnabled()` (state.h) at the time of the call, except the
// header's mode tag, which is coloured in every case. Pure apart from reading
// that flag; may be called from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/secure.h"

namespace qor99::terminal {

// Words revealed per batch.
inline constexpr size_t kWordsPerBatch = 3;

// Lines of a batch's screen besides the grid rows: the empty line, header and
// rule above the grid; the empty line, rule, empty line and prompt below it;
// and the line the input prompt and the countdown are written on.
inline constexpr size_t kBatchScreenFixedLines = 8;

// The number of batches for `word_count` words (the last may hold 1 or 2 words).
size_t BatchCount(size_t word_count);

// The grid rows shown on a terminal of `screen_rows` rows (0: no limit): all of
// them when they fit, otherwise as many as fit (at least one) around the row of
// the current batch. Returns the first row shown and how many.
struct GridWindow {
  size_t first = 0;
  size_t count = 0;
};
GridWindow GridRowsShown(size_t batches, size_t batch, size_t screen_rows);

// The screen of batch `batch` (0-based, below `BatchCount`) for the words in
// the given mode: an empty line, the header, a rule, the grid (one row per
// batch, or the rows of `GridRowsShown` when the terminal has `screen_rows`
// rows), an empty line, a rule, an empty line, the prompt and a line feed.
SecureString BatchScreen(std::span<const std::string_view> words, size_t batch,
                         std::string_view mode, size_t screen_rows = 0);

}  // namespace qor99::terminal
