/*
 * Runs tables of paths through two cleaners. LexicalClean keeps relative paths relative and turns
 * an empty one into ".", while CleanRequestPath roots its result at "/" and keeps a trailing
 * slash.
 */
#include "http/path.h"

#include <gtest/gtest.h>

namespace qor99::http {
namespace {

TEST(LexicalClean, RemovesDotsAndRepeatedSlashes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A ".." that has nothing left to cancel is kept in a relative path but dropped at the root. In
  // "abc/def/../../../ghi/jkl/../../../mno" the first three cancel def and abc and leave one over,
  // the next three do the same to jkl and ghi, which gives "../../mno".
  const Case cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/..", "/"},
      {"/../static/x", "/static/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(LexicalClean(c.in), c.out) << '"' << c.in << '"';
}

TEST(CleanRequestPath, KeepsTheSubtreeSlashAndRootsThePath) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The slash is kept only when the input itself ends in one: "/static/sub/../" gives "/static/",
  // but "/verify/abc/." ends in a dot and gets none.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/static/", "/static/"},
      {"/static", "/static"},
      {"static/qor.css", "/static/qor.css"},
      {"//static//qor.css", "/static/qor.css"},
      {"/static/./qor.css", "/static/qor.css"},
      {"/static/../../etc/passwd", "/etc/passwd"},
      {"/static/sub/../", "/static/"},
      {"/api//generate/", "/api/generate/"},
      {"/verify/abc/.", "/verify/abc"},
      {"/..", "/"},
      {"/./", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanRequestPath(c.in), c.out) << '"' << c.in << '"';
}

}  // namespace
}  // namespace qor99::http
