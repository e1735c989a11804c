// The engine's known-answer vectors: fixed inputs, the derivation of each
// case, and the file of the outputs the engine derived for them when the fixed
// derivation texts were chosen (tests/vectors/engine.json).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qor99::engine {

struct VectorCase {
  std::string name;
  std::string inputs;                   // what the case derives from, in words
  std::function<std::string()> derive;  // the output, or "error: <message>"
};

// The secret, passphrase and Unicode secret every case derives from.
inline constexpr std::string_view kVectorSecret = "correct horse battery staple";
inline constexpr std::string_view kVectorPassphrase = "pass phrase";
inline constexpr std::string_view kVectorUnicodeSecret =
    "p\xC3\xA4ssw\xC3\xB6rd \xE2\x84\x96 \xEF\xAC\x81ve";  // pässwörd № ﬁve

// Every case, in the file's order.
std::vector<VectorCase> VectorCases();

// The path of tests/vectors/engine.json.
std::string VectorsPath();

// Derives every case and expects the file's output for each (a GoogleTest
// failure per difference, or one when the file does not match the cases).
void ExpectEveryVectorUnchanged();

}  // namespace qor99::engine
