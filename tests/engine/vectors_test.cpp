// Fixed inputs and the outputs the engine derived for them when the fixed
// derivation texts were chosen. Every word ever shown to a user rests on these
// derivations, so a change that moves any output fails here.
//
// To write the file afresh (only ever for a deliberate, new derivation):
//   QOR99_WRITE_VECTORS=1 build/release/tests/engine/qor99_engine_test --gtest_filter='Vectors.*'
#include "engine/vectors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/json.h"

namespace qor99::engine {
namespace {

TEST(Vectors, EveryDerivationIsUnchanged) {
  if (std::getenv("QOR99_WRITE_VECTORS") != nullptr) {
    json::Value file = json::Value::object();
    file["about"] =
        "Fixed inputs and outputs of every derivation. secret = \"" + std::string(kVectorSecret) +
        "\", passphrase = \"" + std::string(kVectorPassphrase) + "\", unicode secret = \"" +
        std::string(kVectorUnicodeSecret) + "\". Identity records leave out created_at.";
    json::Value list = json::Value::array();
    for (const VectorCase& c : VectorCases())
      list.push_back({{"name", c.name}, {"inputs", c.inputs}, {"output", c.derive()}});
    file["cases"] = list;
    std::ofstream(VectorsPath()) << json::MarshalIndent(file) << "\n";
    GTEST_SKIP() << "wrote " << VectorsPath();
  }
  ExpectEveryVectorUnchanged();
}

}  // namespace
}  // namespace qor99::engine
