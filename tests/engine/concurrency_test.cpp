// Many threads deriving at once see one word-list load and identical results.
#include <gtest/gtest.h>

#include <thread>

#include "engine/bip39.h"
#include "engine/identity.h"
#include "engine/mnemonic.h"
#include "engine/test_util.h"
#include "wordlists/wordlists.h"

namespace qor99::engine {
namespace {

TEST(Concurrency, ParallelDerivationsAgree) {
  Bytes proof = testing::Counting(32);
  auto derive = [&] {
    std::string out;
    if (!wordlists::EnsureWordlistLoaded()) return std::string("load failed");
    SecureString base = *getBaseMnemonicFromProof(HexEncode(proof));
    out += base.View();
    out += "|" + DeriveIdentityFromMnemonic(testing::Words(base.View()), 42, "qor99")->full_fp;
    out += "|" + std::string(DeriveBIP39MnemonicFromEntropy(proof, 24)->View());
    out += "|" + std::string(DeriveMnemonicFromEntropy(proof, 99)->View());
    out += VerifyBIP39Checksum(testing::Words(DeriveBIP39MnemonicFromEntropy(proof, 12)->View()))
               ? "|ok"
               : "|bad";
    return out;
  };
  std::string expected = derive();
  std::vector<std::string> results(16);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        std::string got = derive();
        if (got != expected) {
          results[t] = got;
          return;
        }
      }
      results[t] = expected;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace qor99::engine
