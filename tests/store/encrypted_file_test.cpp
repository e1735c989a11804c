/*
 * Pins down how an encrypted file record is turned into JSON text and read back. The constant
 * kFile is compared with its exact text, which fixes member order and indentation, and then makes
 * a round trip. The reader is looser than the writer about names and extra members, yet it refuses
 * wrong types and trailing text.
 */
#include "store/encrypted_file.h"

#include <gtest/gtest.h>

namespace qor99::store {
namespace {

const EncryptedFile kFile{
    .version = 1,
    .encrypted_data = "Y2lwaGVy",
    .salt = "c2FsdHNhbHRzYWx0c2FsdA==",
    .nonce = "bm9uY2Vub25jZTEy",
    .created_at = "2023-11-14T23:13:20+01:00",
    .kdf = "argon2id",
    .iterations = 0,
};

TEST(EncryptedFile, WritesMembersInFileOrderAndOmitsZeroIterations) {
  EXPECT_EQ(json::MarshalIndent(ToJSON(kFile)),
            "{\n"
            "  \"version\": 1,\n"
            "  \"encrypted_data\": \"Y2lwaGVy\",\n"
            "  \"salt\": \"c2FsdHNhbHRzYWx0c2FsdA==\",\n"
            "  \"nonce\": \"bm9uY2Vub25jZTEy\",\n"
            "  \"created_at\": \"2023-11-14T23:13:20+01:00\",\n"
            "  \"kdf\": \"argon2id\"\n"
            "}");
  EncryptedFile pbkdf2 = kFile;
  pbkdf2.kdf = "pbkdf2";
  pbkdf2.iterations = 5000;
  // A count other than zero must appear, and as the last member, so comparing the end of the text
  // is enough.
  EXPECT_TRUE(json::MarshalIndent(ToJSON(pbkdf2))
                  .ends_with("\"kdf\": \"pbkdf2\",\n  \"iterations\": 5000\n}"));
}

TEST(EncryptedFile, ReadsBackWhatItWrites) {
  Result<EncryptedFile> read = EncryptedFileFromJSON(json::MarshalIndent(ToJSON(kFile)));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, kFile);
}

TEST(EncryptedFile, MatchesNamesWithoutCaseAndIgnoresUnknownMembers) {
  Result<EncryptedFile> read =
      EncryptedFileFromJSON(R"({"KDF":"pbkdf2","Iterations":7,"Salt":"cw==","comment":[1,2]})");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->kdf, "pbkdf2");
  EXPECT_EQ(read->iterations, 7);
  EXPECT_EQ(read->salt, "cw==");
  // An absent member is no error here: it reads as an empty string.
  EXPECT_EQ(read->nonce, "");
}

TEST(EncryptedFile, RefusesWhatIsNotOneRecord) {
  const char* texts[] = {
      "",
      "not json",
      R"({"salt": 5})",
      R"({"iterations": "100000"})",
      R"({"version": 1.5})",
      R"({"kdf": "argon2id"} {"kdf": "pbkdf2"})",
      "[1, 2]",
  };
  for (const char* text : texts) EXPECT_FALSE(EncryptedFileFromJSON(text)) << text;
}

}  // namespace
}  // namespace qor99::store
