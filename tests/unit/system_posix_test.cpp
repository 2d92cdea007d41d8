// The process facts of the Linux build: the last guard of the agent's tasks, and the private
// folder the downloads go to.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <stdexcept>

#include "base/atomic_file.h"
#include "platform/system.h"
#include "support/temp_dir.h"

using namespace agent;
namespace fs = std::filesystem;

namespace {

// Standard error into a file for as long as it lives.
class CapturedStderr {
 public:
  // Redirects descriptor 2 itself, so output is caught whether it comes through stdio, streams or
  // a plain write. The duplicate in saved_ is the way back to the real standard error.
  CapturedStderr() {
    saved_ = ::dup(2);
    int fd = ::open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  // Ends the capture before reading, so anything written after this call goes to the real standard
  // error.
  std::string text() {
    restore();
    return readFile(dir_ / "err").value_or("");
  }

 private:
  // Runs twice when text() was called, once there and once in the destructor; saved_ at -1 makes
  // the second run do nothing.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  TempDir dir_;
  int saved_ = -1;
};

}  // namespace

TEST(LastGuard, AnEscapingErrorIsOneLineAndTheTaskGoesOn) {
  struct Case {
    std::function<void()> fn;
    bool ok;
    std::string line;
  } cases[] = {
      {[] {}, true, ""},
      {[] { throw std::runtime_error("disk\nfull"); }, false, "unexpected error in the sync loop: disk full\n"},
      {[] { throw 7; }, false, "unexpected error in the sync loop: an exception of unknown kind\n"},
  };
  // A fresh capture for each case keeps one case's line out of the next. The line break inside
  // "disk\nfull" must come out as a space, so that one error stays one line.
  for (const auto& c : cases) {
    CapturedStderr err;
    EXPECT_EQ(runGuarded("sync loop", c.fn), c.ok);
    EXPECT_EQ(err.text(), c.line);
  }

  CapturedStderr err;
  int runs = 0;
  // Runs 1 and 2 throw and are reported, and run 3 returns normally, which ends the loop: three
  // runs, two lines.
  keepRunning(
      "print thread",
      [&] {
        if (++runs < 3) throw std::runtime_error("again");
      },
      std::chrono::milliseconds(1));
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(err.text(), "unexpected error in the print thread: again\nunexpected error in the print thread: again\n");
}

TEST(PrivateDir, MadeClosedOrRefused) {
  TempDir dir;
  auto mode = [](const fs::path& p) {
    // lstat does not follow a link, and the mask drops the file type, leaving the permission and
    // special bits.
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };

  auto made = dir / "a" / "KovraPrintAgent";
  ASSERT_TRUE(platPrivateDir(made));
  EXPECT_EQ(mode(made), 0700u);

  auto open = dir / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  ASSERT_TRUE(platPrivateDir(open));
  EXPECT_EQ(mode(open), 0700u) << "closed to other users";

  auto file = dir / "file";
  std::ofstream(file) << "x";
  auto link = dir / "link";
  // The target is the folder accepted above, so the refusal can only come from the link itself.
  fs::create_directory_symlink(made, link);
  struct Case {
    fs::path path;
    std::string says;
  } refused[] = {
      {file, "the folder " + file.string() + " is not a folder"},
      {link, "the folder " + link.string() + " is a link, not a folder of the agent's own"},
  };
  for (const auto& c : refused) {
    auto r = platPrivateDir(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text, c.says);
  }

  // Giving a folder to another user takes root, so other users skip this part.
  if (::geteuid() == 0) {
    auto theirs = dir / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    auto r = platPrivateDir(theirs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "the folder " + theirs.string() + " belongs to another user");
  }
}

// A child that has ended but is not collected yet still has its id; the wait sees it as ended.
TEST(ProcessEnd, AnUncollectedChildHasEnded) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit leaves at once, without running the exit handlers or flushing the stdio buffers copied
  // from the test program.
  if (child == 0) ::_exit(0);
  EXPECT_TRUE(platWaitProcessEnd(child, std::chrono::seconds(30)));
  int status = 0;
  // Collecting the child still succeeds here, which shows that the wait above did not collect it.
  EXPECT_EQ(::waitpid(child, &status, 0), child);
}
