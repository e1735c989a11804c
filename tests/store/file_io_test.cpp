/*
 * Exercises the file helpers on a real file system: zeroing a file in place, creating and
 * tightening directories, bounded reads, and replacing a file through a temporary one and a
 * rename. The outcome is judged from outside the helpers, by contents, mode bits, directory
 * listings and a second hard link. The hook set by SetWriteFaultForTesting outlives the call that
 * sets it, so the tests that use it clear it again and hold a FaultGuard for early exits.
 */
#include "store/file_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "store/temp_dir.h"

namespace qor99::store {
namespace {

using testing::Entries;
using testing::Mode;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(OverwriteFile, LeavesOnlyZerosInTheSameFile) {
  // A second link to the file shows what the overwrite left in its blocks.
  for (size_t size : {size_t{1}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    TempDir dir;
    std::string content(size, 'S');
    WriteFile(dir / "f", content);
    // Both names share one inode. Had the overwrite written a new file and renamed it over "f",
    // the witness would still be full of 'S'.
    ASSERT_EQ(::link((dir / "f").c_str(), (dir / "witness").c_str()), 0);
    ASSERT_TRUE(OverwriteFile(dir / "f"));
    // The comparison covers the length too: for 65537 the last byte, one past 64 KiB, must be
    // zeroed and the file must not grow.
    EXPECT_EQ(ReadFile(dir / "witness"), std::string(size, '\0')) << size;
  }
}

TEST(OverwriteFile, DoesNotTouchAnEmptyFile) {
  TempDir dir;
  WriteFile(dir / "empty", "");
  struct stat before {};
  ASSERT_EQ(::stat((dir / "empty").c_str(), &before), 0);
  ASSERT_TRUE(OverwriteFile(dir / "empty"));
  struct stat after {};
  ASSERT_EQ(::stat((dir / "empty").c_str(), &after), 0);
  EXPECT_EQ(after.st_size, 0);
  // Seconds alone would miss a write made within the same second, so the nanoseconds are compared
  // as well.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(OverwriteFile, ReportsAMissingFileWithItsSystemCode) {
  TempDir dir;
  Result<> result = OverwriteFile(dir / "missing");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "stat " + (dir / "missing") + ": No such file or directory");
  EXPECT_TRUE(result.error().Is(std::errc::no_such_file_or_directory));
}

TEST(MakeDirectories, CreatesMissingParentsWithTheModeAndKeepsExistingOnes) {
  TempDir dir;
  // Fixes the umask so that the modes below do not depend on the environment: 022 takes nothing
  // away from 0755 or 0700.
  mode_t old_umask = ::umask(022);
  ASSERT_EQ(::mkdir((dir / "existing").c_str(), 0755), 0);
  ASSERT_TRUE(MakeDirectories(dir / "existing/p/q/", 0700));
  ::umask(old_umask);
  EXPECT_EQ(Mode(dir / "existing"), 0755);
  EXPECT_EQ(Mode(dir / "existing/p"), 0700);
  EXPECT_EQ(Mode(dir / "existing/p/q"), 0700);
  // Repeating the call on a finished path succeeds, with or without the trailing slash.
  EXPECT_TRUE(MakeDirectories(dir / "existing/p/q", 0700));
}

TEST(MakeDirectories, RefusesAFileInTheWay) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  // The first path ends at the file and the second passes through it; both must give the same
  // system code.
  for (const std::string& path : {dir / "file", dir / "file/sub"}) {
    Result<> result = MakeDirectories(path, 0700);
    ASSERT_FALSE(result) << path;
    EXPECT_TRUE(result.error().Is(std::errc::not_a_directory)) << result.error().Message();
  }
}

TEST(ReadWholeFile, ReturnsBytesAndPermissionBits) {
  TempDir dir;
  // The explicit length 3 keeps the NUL byte, where a plain C string would end after "a". The
  // content is 40003 bytes long.
  std::string content = std::string("a\0b", 3) + std::string(40000, 'x');
  WriteFile(dir / "f", content, 0640);
  Result<FileContents> read = ReadWholeFile(dir / "f");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->data.View(), content);
  EXPECT_EQ(read->permissions, 0640u);
  EXPECT_TRUE(ReadWholeFile(dir / "missing").error().Is(std::errc::no_such_file_or_directory));
}

TEST(TempFile, ReplacesTheTargetOnlyOnCommit) {
  TempDir dir;
  WriteFile(dir / "target.enc.json", "old", 0644);
  {
    Result<TempFile> temp = TempFile::Create(dir.path(), "target.enc.json");
    ASSERT_TRUE(temp) << temp.error().Message();
    // A listing that picks files by the ".enc.json" ending must not show a half-written one.
    EXPECT_FALSE(temp->Path().ends_with(".enc.json")) << temp->Path();
    EXPECT_EQ(Mode(temp->Path()), 0600);
    ASSERT_TRUE(temp->Write(AsBytes("new")));
    EXPECT_EQ(ReadFile(dir / "target.enc.json"), "old");
    ASSERT_TRUE(temp->Commit(dir / "target.enc.json"));
  }
  // The TempFile has been destroyed by now, so this also shows that its destructor leaves a
  // committed file in place.
  EXPECT_EQ(ReadFile(dir / "target.enc.json"), "new");
  // The old target had mode 0644; the result takes the temporary file's 0600 instead.
  EXPECT_EQ(Mode(dir / "target.enc.json"), 0600);
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"target.enc.json"});
}

TEST(TempFile, RemovesItselfWhenNotCommitted) {
  TempDir dir;
  WriteFile(dir / "target.enc.json", "old");
  {
    Result<TempFile> temp = TempFile::Create(dir.path(), "target.enc.json");
    ASSERT_TRUE(temp);
    ASSERT_TRUE(temp->Write(AsBytes("half")));
  }
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"target.enc.json"});
  EXPECT_EQ(ReadFile(dir / "target.enc.json"), "old");
}

TEST(TempFile, RemovesItselfWhenTheRenameFails) {
  TempDir dir;
  // A rename cannot put a regular file over a directory, which makes Commit fail at its last step
  // without the fault hook.
  ASSERT_EQ(::mkdir((dir / "target.enc.json").c_str(), 0700), 0);
  {
    Result<TempFile> temp = TempFile::Create(dir.path(), "target.enc.json");
    ASSERT_TRUE(temp);
    ASSERT_TRUE(temp->Write(AsBytes("new")));
    Result<> committed = temp->Commit(dir / "target.enc.json");
    ASSERT_FALSE(committed);
    EXPECT_TRUE(committed.error().Message().starts_with("rename ")) << committed.error().Message();
  }
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"target.enc.json"});
}

TEST(ReplaceFileAtomically, ReplacesTheFileWithTheMode) {
  TempDir dir;
  WriteFile(dir / "db.json", "old", 0644);
  std::expected<void, WriteFailure> written =
      ReplaceFileAtomically(dir.path(), "db.json", AsBytes("new contents"), 0600);
  ASSERT_TRUE(written) << written.error().error.Message();
  EXPECT_EQ(ReadFile(dir / "db.json"), "new contents");
  EXPECT_EQ(Mode(dir / "db.json"), 0600);
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"db.json"});
}

// Clears the fault seam however a test ends.
struct FaultGuard {
  // An ASSERT returns from the test at once, and the hooks capture locals of the test by
  // reference. Left in place, a hook would be called by a later test after those locals are gone.
  ~FaultGuard() { SetWriteFaultForTesting({}); }
};

TEST(ReplaceFileAtomically, AFailureAtAnyStepLeavesTheOldFileWhole) {
  struct Case {
    WriteStep step;
    bool new_in_place;  // only a failed directory flush comes after the rename
  };
  const Case cases[] = {
      {WriteStep::kCreate, false}, {WriteStep::kWrite, false},  {WriteStep::kSetMode, false},
      {WriteStep::kSync, false},   {WriteStep::kRename, false}, {WriteStep::kSyncDirectory, true},
  };
  FaultGuard guard;
  // The two contents differ in letter and length, so a mixture of both or a truncated file matches
  // neither.
  const std::string old_contents(100000, 'o');
  const std::string new_contents(200000, 'n');
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "db.json", old_contents);
    SetWriteFaultForTesting([&](WriteStep step) -> std::optional<int> {
      // The returned errno value becomes the error of that step; std::nullopt lets the step run as
      // usual.
      if (step == c.step) return EIO;
      return std::nullopt;
    });
    std::expected<void, WriteFailure> written =
        ReplaceFileAtomically(dir.path(), "db.json", AsBytes(new_contents), 0600);
    SetWriteFaultForTesting({});
    ASSERT_FALSE(written) << static_cast<int>(c.step);
    EXPECT_EQ(written.error().step, c.step);
    EXPECT_TRUE(written.error().error.Is(std::errc::io_error)) << written.error().error.Message();
    // A reported failure does not prove that the old contents are still there. With kSyncDirectory
    // the rename has already happened, and the step in the error is what tells the two outcomes
    // apart.
    EXPECT_EQ(ReadFile(dir / "db.json"), c.new_in_place ? new_contents : old_contents)
        << static_cast<int>(c.step);
    // No temporary file is left behind.
    EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"db.json"}) << static_cast<int>(c.step);
  }
}

TEST(ReplaceFileAtomically, ATornWriteNeverReachesTheTarget) {
  // The seam makes the write stop half way; at that moment the half-written
  // bytes exist only in the temporary file.
  FaultGuard guard;
  TempDir dir;
  WriteFile(dir / "db.json", "old");
  std::set<std::string> during;
  SetWriteFaultForTesting([&](WriteStep step) -> std::optional<int> {
    if (step != WriteStep::kWrite) return std::nullopt;
    // The listing has to be taken inside the hook, because the temporary file is gone once
    // ReplaceFileAtomically returns.
    during = Entries(dir.path());
    return ENOSPC;
  });
  ASSERT_FALSE(ReplaceFileAtomically(dir.path(), "db.json", AsBytes("new contents"), 0600));
  SetWriteFaultForTesting({});
  // The two entries are the untouched target and the temporary file beside it.
  EXPECT_EQ(during.size(), 2u);
  EXPECT_EQ(ReadFile(dir / "db.json"), "old");
}

TEST(ReadWholeFile, RefusesAFileAboveTheLimit) {
  TempDir dir;
  WriteFile(dir / "f", std::string(1001, 'x'));
  Result<FileContents> read = ReadWholeFile(dir / "f", 1000);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(std::errc::file_too_large)) << read.error().Message();
  // The limit is inclusive: 1001 bytes pass a limit of 1001 and fail a limit of 1000.
  EXPECT_TRUE(ReadWholeFile(dir / "f", 1001));
}

TEST(ReadRegularFile, ReadsOnlyARegularFileAndFollowsNoLink) {
  TempDir dir;
  WriteFile(dir / "outside", "secret", 0600);
  WriteFile(dir / "f", "bytes", 0600);
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);

  Result<FileContents> read = ReadRegularFile(dir / "f", 100);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->data.View(), "bytes");
  EXPECT_EQ(read->permissions, 0600u);

  Result<FileContents> link = ReadRegularFile(dir / "link", 100);
  ASSERT_FALSE(link);
  // This code is ELOOP, which open gives for a symbolic link when it is told not to follow one.
  EXPECT_TRUE(link.error().Is(std::errc::too_many_symbolic_link_levels)) << link.error().Message();
  // A FIFO without a writer is refused at once rather than waited on.
  for (const char* name : {"fifo", "sub"}) {
    Result<FileContents> other = ReadRegularFile(dir / name, 100);
    ASSERT_FALSE(other) << name;
    EXPECT_EQ(other.error().Message(), "open " + (dir / name) + ": not a regular file");
  }
  // "bytes" is five bytes long, one more than the limit allows.
  Result<FileContents> large = ReadRegularFile(dir / "f", 4);
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().Is(std::errc::file_too_large));
  EXPECT_TRUE(IsRegularFileEntry(dir.path(), "f"));
  for (const char* name : {"link", "fifo", "sub", "missing"})
    EXPECT_FALSE(IsRegularFileEntry(dir.path(), name)) << name;
}

TEST(OverwriteFile, LeavesTheTargetOfALinkAlone) {
  TempDir dir;
  WriteFile(dir / "outside", "secret", 0600);
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "link").c_str()), 0);
  Result<> result = OverwriteFile(dir / "link");
  ASSERT_FALSE(result);
  // A link gets the plain "not a regular file" text here, unlike ReadRegularFile, which passes on
  // the system's code for links.
  EXPECT_EQ(result.error().Message(), "open " + (dir / "link") + ": not a regular file");
  EXPECT_EQ(ReadFile(dir / "outside"), "secret");
}

TEST(MakeDirectoriesPrivate, TightensDirectoriesOpenToOthers) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "loose").c_str(), 0755), 0);
  // The umask cuts the mode given to mkdir. Under 077 the directory would start out as 0700 and
  // leave nothing to tighten, so chmod sets the mode exactly.
  ASSERT_EQ(::chmod((dir / "loose").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "group").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((dir / "group").c_str(), 02750), 0);
  ASSERT_EQ(::mkdir((dir / "private").c_str(), 0700), 0);
  WriteFile(dir / "file", "x", 0644);
  Result<std::vector<std::string>> lines = MakeDirectoriesPrivate(
      {dir / "loose", dir / "group", dir / "private", dir / "missing", dir / "file"});
  ASSERT_TRUE(lines) << lines.error().Message();
  // Two lines for five paths: "private" is already 0700, "missing" does not exist and "file" is no
  // directory, and none of these is reported or treated as an error. The lines keep the order of
  // the input.
  EXPECT_EQ(*lines, (std::vector<std::string>{
                        "Directory " + (dir / "loose") +
                            " was open to group or others (mode 0755); made private (0700)",
                        "Directory " + (dir / "group") +
                            " was open to group or others (mode 2750); made private (0700)"}));
  for (const char* name : {"loose", "group", "private"}) EXPECT_EQ(Mode(dir / name), 0700) << name;
  EXPECT_EQ(Mode(dir / "file"), 0644);  // not a directory: left alone
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(MakeDirectoriesPrivate, NamesTheFixWhenADirectoryCannotBeChanged) {
  // A process's directory in /proc is open to others and refuses every change.
  Result<std::vector<std::string>> lines = MakeDirectoriesPrivate({"/proc/self"});
  ASSERT_FALSE(lines);
  // The system's own reason stands between the two checked parts, so the start and the end are
  // compared instead of the full text.
  EXPECT_THAT(lines.error().Message(),
              ::testing::StartsWith("directory /proc/self is open to group or others (mode 0555) "
                                    "and cannot be made private: chmod /proc/self: "));
  EXPECT_THAT(lines.error().Message(), ::testing::EndsWith("; fix it with: chmod 700 /proc/self"));
}

}  // namespace
}  // namespace qor99::store
