#include "database/uri.h"

#include <gtest/gtest.h>

namespace qor99::database {
namespace {

TEST(DatabaseURI, PasswordIsNeverShown) {
  struct Case {
    std::string uri;
    std::string shown;
  };
  const Case cases[] = {
      {"postgresql://qor99:s3cret@db.example:5432/qor99",
       "postgresql://qor99:***@db.example:5432/qor99"},
      {"postgres://u:p%40ss@h/d?sslmode=require", "postgres://u:***@h/d?sslmode=require"},
      {"postgresql://u:a@b@host/db", "postgresql://u:***@host/db"},
      {"postgresql://user@host/db", "postgresql://user@host/db"},
      {"postgresql:///db?host=/run/postgresql", "postgresql:///db?host=/run/postgresql"},
      {"postgresql://host/db?x=a@b", "postgresql://host/db?x=a@b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(RedactedURI(c.uri), c.shown);
  }
}

TEST(DatabaseURI, ScrubTakesThePasswordOutOfAnyText) {
  const std::string uri = "postgresql://u:p%40ss@h/d";
  EXPECT_EQ(std::string_view(PasswordOf(uri)), "p@ss");
  EXPECT_EQ(ScrubPassword("bad p@ss and p%40ss here", uri), "bad *** and *** here");
  EXPECT_EQ(ScrubPassword("nothing", "postgresql://h/d"), "nothing");
}

TEST(DatabaseURI, FormIsChecked) {
  EXPECT_TRUE(CheckURI("postgresql://h/d").has_value());
  EXPECT_TRUE(CheckURI("postgres://h/d").has_value());
  EXPECT_EQ(CheckURI("mysql://h/d").error().Message(),
            "database URL must start with postgresql://");
  EXPECT_EQ(CheckURI("host=h dbname=d").error().Message(),
            "database URL must start with postgresql://");
  EXPECT_EQ(CheckURI("postgresql://h/d\n").error().Message(),
            "database URL holds a control character");
  EXPECT_EQ(CheckURI("postgresql://h/" + std::string(5000, 'd')).error().Message(),
            "database URL is longer than 4096 bytes");
}

}  // namespace
}  // namespace qor99::database
