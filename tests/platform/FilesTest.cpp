// Whole-file reads and writes: what counts as a file, links in the way, and
// failures that must leave the old content.
#include "Files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Each test works in its own folder made by mkdtemp and removed in TearDown, so Entries() sees
// only what the test itself and the code under test left there.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the template must be a writable array and not a
    // string literal.
    char name[] = "/tmp/zt-files-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    // Clears any injected failure even when a test stopped early after setting one, so later
    // tests' writes are not failed.
    platform::rig::FailFileWrites({}, 0);
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, because the stream iterator starts at
    // its end.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Names in the folder other than the ones given.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Sorted so the expected lists can be written in a fixed order whatever order the folder is
    // listed in.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(Files, OnlyRegularFilesAreRead) {
  Write(Path("log"), "a\r\nb\r\n");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directory(Path("folder"));
  fs::create_symlink("/dev/zero", Path("zero"));
  fs::create_symlink("/dev/null", Path("null"));
  fs::create_symlink(Path("log"), Path("link"));
  fs::create_symlink(Path("nowhere/x"), Path("dangling"));

  const struct {
    const char* name;
    platform::FileRead::Status status;
    const char* bytes;
  } cases[] = {
      {"log", platform::FileRead::Read, "a\r\nb\r\n"},   {"link", platform::FileRead::Read, "a\r\nb\r\n"},
      {"missing", platform::FileRead::Missing, ""},      {"dangling", platform::FileRead::Missing, ""},
      {"fifo", platform::FileRead::Failed, ""},          {"folder", platform::FileRead::Failed, ""},
      {"zero", platform::FileRead::Failed, ""},          {"null", platform::FileRead::Failed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A FIFO without a writer would block an ordinary open for good.
    const platform::FileRead read = platform::ReadRegularFile(Path(c.name));
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.bytes, c.bytes);
    // Only a Failed read carries an error text; Read and Missing leave it empty.
    EXPECT_EQ(read.error.empty(), c.status != platform::FileRead::Failed) << read.error;
  }
  EXPECT_EQ(platform::ReadRegularFile(Path("folder")).error, "Is a directory");
  // A folder reports the system's text for its error, while a FIFO gets the function's own
  // wording.
  EXPECT_EQ(platform::ReadRegularFile(Path("fifo")).error, "Not a regular file");
}

TEST_F(Files, WholeFileReplacesALinkAndNeverWritesThroughIt) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  Write((elsewhere / "kept").string(), "target");
  fs::create_symlink(elsewhere / "kept", Path("to-file"));
  fs::create_symlink(elsewhere / "made", Path("dangling"));
  for (const char* name : {"to-file", "dangling"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(platform::WriteWholeFile(Path(name), "new").ok());
    // The link itself is replaced by a regular file, so the file it pointed to keeps "target" and
    // the missing target is never made.
    EXPECT_FALSE(fs::is_symlink(Path(name)));
    EXPECT_EQ(Read(Path(name)), "new");
  }
  EXPECT_EQ(Read((elsewhere / "kept").string()), "target");
  EXPECT_FALSE(fs::exists(elsewhere / "made"));
}

TEST_F(Files, WholeFileKeepsPermissionsAndMakesProgramsRunnable) {
  Write(Path("log"), "old");
  ASSERT_EQ(::chmod(Path("log").c_str(), 0640), 0);
  ASSERT_TRUE(platform::WriteWholeFile(Path("log"), "new").ok());
  EXPECT_EQ(Read(Path("log")), "new");
  struct stat st {};
  ASSERT_EQ(::stat(Path("log").c_str(), &st), 0);
  // Replacing an existing file keeps its 0640 mode instead of taking the default mode of a new
  // file.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  platform::WriteOptions program;
  program.executable = true;
  ASSERT_TRUE(platform::WriteWholeFile(Path("prog"), "#!", program).ok());
  ASSERT_EQ(::stat(Path("prog").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // Only the two written files remain, so no temporary file from either write is left.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"log", "prog"}));
}

TEST_F(Files, FailedWriteKeepsTheOldContentAndLeavesNothingBehind) {
  Write(Path("log"), "old");
  // Writes to the file named "log" are made to fail with ENOSPC until the injection is cleared.
  platform::rig::FailFileWrites("log", ENOSPC);
  const platform::FileWrite full = platform::WriteWholeFile(Path("log"), "new");
  EXPECT_EQ(full.failed, platform::FileWrite::Write);
  EXPECT_EQ(full.error, "No space left on device");
  platform::rig::FailFileWrites({}, 0);
  EXPECT_EQ(Read(Path("log")), "old");

  // A folder in the file's place: written beside it, then refused by the rename.
  fs::create_directory(Path("folder"));
  const platform::FileWrite onFolder = platform::WriteWholeFile(Path("folder"), "new");
  // The temporary file is written, then the rename onto the folder fails, and that is still
  // reported as the Write stage.
  EXPECT_EQ(onFolder.failed, platform::FileWrite::Write);
  EXPECT_EQ(onFolder.error, "Is a directory");

  const platform::FileWrite noFolder = platform::WriteWholeFile(Path("nowhere/log"), "new");
  // A missing parent folder fails at Create, before any byte is written.
  EXPECT_EQ(noFolder.failed, platform::FileWrite::Create);
  EXPECT_EQ(noFolder.error, "No such file or directory");
  // None of the three failures left a temporary file behind.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"folder", "log"}));
}

// A real failure of the system, not a rig's: a file size limit of the process.
TEST_F(Files, WriteBeyondTheFileSizeLimitReportsItsCause) {
  Write(Path("log"), "old");
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Ignoring SIGXFSZ keeps the process alive when the limit is crossed, so the write fails with
  // EFBIG instead.
  const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // A 1024-byte limit, which the 4096-byte write below goes past.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const platform::FileWrite written = platform::WriteWholeFile(Path("log"), std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, oldSignal);
  EXPECT_EQ(written.failed, platform::FileWrite::Write);
  EXPECT_EQ(written.error, "File too large");
  EXPECT_EQ(Read(Path("log")), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"log"});
}

TEST_F(Files, NameFitsOnlyWithRoomForTheTemporarySuffix) {
  const long longest = ::pathconf(dir_.c_str(), _PC_NAME_MAX);
  ASSERT_GT(longest, static_cast<long>(platform::kTemporarySuffixLength));
  // With NAME_MAX 255 and a suffix of L characters, names up to 255 − L characters fit, and one
  // more character does not.
  const std::size_t fits = static_cast<std::size_t>(longest) - platform::kTemporarySuffixLength;
  EXPECT_TRUE(platform::NameFitsWithTemporary(Path(std::string(fits, 'n'))));
  EXPECT_FALSE(platform::NameFitsWithTemporary(Path(std::string(fits + 1, 'n'))));
  // A path ending in the folder with no file name is refused.
  EXPECT_FALSE(platform::NameFitsWithTemporary(Path("")));
  // The longest name that fits is written, temporary file and all.
  EXPECT_TRUE(platform::WriteWholeFile(Path(std::string(fits, 'n')), "x").ok());
}

}  // namespace
