#include "wordlists/wordlists.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "common/format.h"
#include "wordlists/catalogue.h"

namespace qor99::wordlists {
namespace {

std::string Sha3(std::string_view data) {
  unsigned char digest[64];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha3_512(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += Sprintf("%02x", digest[i]);
  return hex;
}

std::string Entry(const char* key, std::string_view text, long long count) {
  return Sprintf(
      "\"%s\": {\"file\": \"%s.txt\", \"algorithm\": \"SHA3-512\", \"checksum\": \"%s\", "
      "\"count\": %lld}",
      key, key, Sha3(text).c_str(), count);
}

// Lists that a test may change, and a manifest made from them.
struct Fixture {
  std::string firstname, lastname, fingerprint, manifest;
  Fixture() {
    ListSources embedded = EmbeddedSources();
    firstname = embedded.firstname;
    lastname = embedded.lastname;
    fingerprint = embedded.fingerprint;
    manifest = embedded.manifest;
  }
  void RebuildManifest(long long first_count = 9000, long long last_count = 9000,
                       long long fp_count = 2048) {
    manifest = "{" + Entry("firstname", firstname, first_count) + "," +
               Entry("lastname", lastname, last_count) + "," +
               Entry("fingerprint", fingerprint, fp_count) + "}";
  }
  ListSources sources() const { return {firstname, lastname, fingerprint, manifest}; }
};

TEST(Wordlists, EmbeddedListsVerify) {
  ASSERT_TRUE(VerifyWordlists());
  Result<WordlistInfo> info = GetWordlistInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->firstname.count, 9000);
  EXPECT_EQ(info->lastname.count, 9000);
  EXPECT_EQ(info->fingerprint.count, 2048);
  for (const ListInfo* list : {&info->firstname, &info->lastname, &info->fingerprint}) {
    EXPECT_EQ(list->algorithm, "SHA3-512");
    EXPECT_EQ(list->checksum.size(), 128u);
  }
  EXPECT_EQ(info->fingerprint.checksum,
            "0ff419a03f2ad690f06a5d012a98c8bac718fc997c93d6cc48bf9620d39558579453892d8e7f1b2699e99e"
            "112545958c76"
            "5b4c7d760bcceac0b4a78b069d1418");
}

TEST(Wordlists, EmbeddedListsHaveTheirShape) {
  ListSources embedded = EmbeddedSources();
  EXPECT_EQ(embedded.fingerprint.size(), 13115u);
  EXPECT_NE(embedded.fingerprint.back(), '\n');
  struct Shape {
    std::string_view text;
    std::regex line;
  } shapes[] = {{embedded.firstname, std::regex("[A-Z][a-z]{4,6}")},
                {embedded.lastname, std::regex("[A-Z][a-z]{5,8}")}};
  for (const Shape& shape : shapes) {
    ASSERT_EQ(shape.text.back(), '\n');
    std::string previous;
    size_t lines = 0;
    for (size_t pos = 0; pos < shape.text.size();) {
      size_t end = shape.text.find('\n', pos);
      std::string name(shape.text.substr(pos, end - pos));
      EXPECT_TRUE(std::regex_match(name, shape.line)) << name;
      EXPECT_LT(previous, name);
      previous = name;
      ++lines;
      pos = end + 1;
    }
    EXPECT_EQ(lines, 9000u);
  }
  Catalogue catalogue(embedded);
  ASSERT_TRUE(catalogue.LoadAndVerifyAll());
  EXPECT_EQ(catalogue.Fingerprint().front(), "abandon");
  EXPECT_EQ(catalogue.Fingerprint().back(), "zoo");
}

TEST(Wordlists, ChangedLetterFailsWithChecksumMessage) {
  Fixture fixture;
  std::string expected = Sha3(fixture.lastname);
  fixture.lastname[3] = fixture.lastname[3] == 'a' ? 'b' : 'a';
  Catalogue catalogue(fixture.sources());
  Result<> result = catalogue.VerifyWordlists();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            "lastname wordlist checksum mismatch:\n  expected: " + expected +
                "\n  got:      " + Sha3(fixture.lastname) + "\n  ⚠️  FILE MAY BE TAMPERED!");
}

TEST(Wordlists, TrailingLineFeedOnFingerprintFails) {
  Fixture fixture;
  fixture.fingerprint += "\n";
  Catalogue catalogue(fixture.sources());
  Result<> result = catalogue.VerifyWordlists();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Message().starts_with("fingerprint wordlist checksum mismatch:"));
}

TEST(Wordlists, CarriageReturnLineEndingsFail) {
  Fixture fixture;
  std::string crlf;
  for (char c : fixture.firstname) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  fixture.firstname = crlf;
  Catalogue catalogue(fixture.sources());
  Result<> result = catalogue.VerifyWordlists();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Message().starts_with("firstname wordlist checksum mismatch:"));
}

TEST(Wordlists, CountOffByOneFailsAfterDigestMatched) {
  Fixture fixture;
  fixture.RebuildManifest(9000, 9001, 2048);
  Catalogue catalogue(fixture.sources());
  Result<> result = catalogue.VerifyWordlists();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "lastname wordlist count mismatch: expected 9001, got 9000");
}

TEST(Wordlists, DuplicateNamesTheFirstRepeatedWord) {
  Fixture fixture;
  // Repeat the 10th name in place of the 20th, and the 3rd in place of the 30th.
  std::vector<std::string_view> names;
  std::string rebuilt;
  size_t pos = 0;
  std::vector<std::string> lines;
  while (pos < fixture.firstname.size()) {
    size_t end = fixture.firstname.find('\n', pos);
    lines.emplace_back(fixture.firstname.substr(pos, end - pos));
    pos = end + 1;
  }
  lines[19] = lines[9];
  lines[29] = lines[2];
  for (const std::string& line : lines) rebuilt += line + "\n";
  fixture.firstname = rebuilt;
  fixture.RebuildManifest();
  Catalogue catalogue(fixture.sources());
  Result<> result = catalogue.VerifyWordlists();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "firstname wordlist contains duplicate: " + lines[9]);
}

TEST(Wordlists, BrokenManifestFailsToParse) {
  for (const char* manifest :
       {"{\"firstname\": ", "[1, 2]", "{\"firstname\": {\"count\": \"many\"}}"}) {
    Fixture fixture;
    fixture.manifest = manifest;
    Catalogue catalogue(fixture.sources());
    Result<> result = catalogue.VerifyWordlists();
    ASSERT_FALSE(result) << manifest;
    EXPECT_TRUE(result.error().Message().starts_with("failed to parse checksums: "))
        << result.error().Message();
  }
}

TEST(Wordlists, ListsAreCheckedInOrderAndTheFirstFailureWins) {
  Fixture fixture;
  fixture.fingerprint += " extra";
  fixture.lastname[0] = 'Q';
  fixture.firstname[0] = 'Q';
  Catalogue catalogue(fixture.sources());
  Result<> result = catalogue.VerifyWordlists();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Message().starts_with("firstname wordlist checksum mismatch:"));
}

TEST(Wordlists, FailedStartCheckLeavesListsEmptyAndLoadFails) {
  Fixture fixture;
  fixture.fingerprint[0] = 'A';
  Catalogue catalogue(fixture.sources());
  EXPECT_FALSE(catalogue.LoadAndVerifyAll());
  EXPECT_TRUE(catalogue.Fingerprint().empty());
  EXPECT_FALSE(catalogue.Verified());
  VerifiedWordlist wordlist(catalogue);
  Result<> loaded = wordlist.EnsureWordlistLoaded();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Message().starts_with(
      "🔐 CRITICAL: Wordlist integrity check failed: fingerprint wordlist checksum mismatch:"));
  EXPECT_TRUE(wordlist.GetWordlist().empty());
  EXPECT_FALSE(wordlist.IsValidWord("abandon"));
  IntegrityStatus status = wordlist.GetWordlistIntegrity();
  EXPECT_FALSE(status.healthy);
  EXPECT_EQ(status.status, "not_loaded");
}

TEST(Wordlists, LoadOfEmptyListFails) {
  // Lists that verify (an empty fingerprint list with count 0) but leave nothing to load.
  Fixture fixture;
  fixture.fingerprint.clear();
  fixture.RebuildManifest(9000, 9000, 0);
  Catalogue catalogue(fixture.sources());
  ASSERT_TRUE(catalogue.LoadAndVerifyAll());
  VerifiedWordlist wordlist(catalogue);
  Result<> loaded = wordlist.EnsureWordlistLoaded();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), "🔐 CRITICAL: Wordlist is empty after verification");
}

TEST(Wordlists, TheFirstLoadListsTheSizesOnTheDebugSinkOnly) {
  Catalogue catalogue(EmbeddedSources());
  ASSERT_TRUE(catalogue.LoadAndVerifyAll());
  std::vector<std::string> lines;
  VerifiedWordlist wordlist(catalogue, std::chrono::steady_clock::now,
                            [&lines](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(wordlist.EnsureWordlistLoaded());
  ASSERT_TRUE(wordlist.EnsureWordlistLoaded());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[DEBUG] Wordlists loaded and verified:", "  • First names:    9000 words",
                       "  • Last names:     9000 words", "  • Fingerprint:    2048 words"}));
}

TEST(Wordlists, ConcurrentFirstLoadsVerifyOnce) {
  Catalogue catalogue(EmbeddedSources());
  ASSERT_TRUE(catalogue.LoadAndVerifyAll());
  uint64_t before = catalogue.VerificationCount();
  VerifiedWordlist wordlist(catalogue);
  std::atomic<int> successes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      if (wordlist.EnsureWordlistLoaded() && wordlist.IsValidWord("zoo")) successes.fetch_add(1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(successes.load(), 16);
  EXPECT_EQ(catalogue.VerificationCount(), before + 1);
}

TEST(Wordlists, IsValidWordFoldsCase) {
  EXPECT_TRUE(IsValidWord("abandon"));
  EXPECT_TRUE(IsValidWord("Abandon"));
  EXPECT_TRUE(IsValidWord("ZOO"));
  EXPECT_FALSE(IsValidWord("zoos"));
  EXPECT_FALSE(IsValidWord(""));
  for (const std::string& name : {FirstNames()[0], FirstNames()[4567], LastNames()[8999]}) {
    EXPECT_FALSE(IsValidWord(name)) << name;
  }
  EXPECT_EQ(WordIndex("abandon"), 0u);
  EXPECT_EQ(WordIndex("zoo"), 2047u);
  EXPECT_EQ(WordIndex("Zoo"), std::nullopt);
}

TEST(Wordlists, NoNameIsAFingerprintWord) {
  for (const Words* list : {&FirstNames(), &LastNames()}) {
    for (const std::string& name : *list) ASSERT_FALSE(IsValidWord(name)) << name;
  }
}

TEST(Wordlists, IntegrityStatusFollowsTheClock) {
  Catalogue catalogue(EmbeddedSources());
  ASSERT_TRUE(catalogue.LoadAndVerifyAll());
  auto now = std::chrono::steady_clock::now();
  VerifiedWordlist wordlist(catalogue, [&] { return now; });
  ASSERT_TRUE(wordlist.EnsureWordlistLoaded());
  IntegrityStatus status = wordlist.GetWordlistIntegrity();
  EXPECT_TRUE(status.healthy);
  EXPECT_EQ(status.status, "verified");
  EXPECT_FALSE(status.error);

  // Within the hour the re-verification hashes nothing.
  uint64_t before = catalogue.VerificationCount();
  now += std::chrono::minutes(59);
  ASSERT_TRUE(wordlist.VerifyWordlistIntegrity());
  ASSERT_TRUE(wordlist.VerifyWordlistIntegrity());
  EXPECT_EQ(catalogue.VerificationCount(), before);

  // After the hour the status asks for verification, and only a re-verification refreshes it.
  now += std::chrono::minutes(2);
  status = wordlist.GetWordlistIntegrity();
  EXPECT_TRUE(status.healthy);
  EXPECT_EQ(status.status, "needs_verification");
  EXPECT_EQ(wordlist.GetWordlistIntegrity().status, "needs_verification");
  ASSERT_TRUE(wordlist.VerifyWordlistIntegrity());
  EXPECT_EQ(catalogue.VerificationCount(), before + 1);
  EXPECT_EQ(wordlist.GetWordlistIntegrity().status, "verified");
  ASSERT_TRUE(wordlist.VerifyWordlistIntegrity());
  EXPECT_EQ(catalogue.VerificationCount(), before + 1);
}

TEST(Wordlists, ChecksumsAreACopyOfTheManifest) {
  Result<Checksums> checksums = GetWordlistChecksums();
  ASSERT_TRUE(checksums);
  EXPECT_EQ(checksums->firstname.file, "src/wordlists/data/firstname.txt");
  EXPECT_EQ(checksums->fingerprint.count, 2048);
}

TEST(Wordlists, NameGeneratorReproducesTheCommittedFiles) {
  std::string pattern = ::testing::TempDir() + "qor99-namegen-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  std::string dir = pattern;
  std::string command = std::string(QOR99_BINARY_DIR) + "/tools/qor99_namegen " + QOR99_SOURCE_DIR +
                        "/src/wordlists/data/fingerprint.txt " + dir;
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (const char* file : {"firstname.txt", "lastname.txt", "checksums.json"}) {
    std::string compare =
        "cmp -s " + dir + "/" + file + " " + QOR99_SOURCE_DIR + "/src/wordlists/data/" + file;
    EXPECT_EQ(std::system(compare.c_str()), 0) << file;
  }
}

}  // namespace
}  // namespace qor99::wordlists

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qor99::wordlists::Initialize();
  return RUN_ALL_TESTS();
}
