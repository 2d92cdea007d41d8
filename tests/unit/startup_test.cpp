/*
 * Checks the start-up helpers against real files in a temporary folder: the token, the lock file
 * from writing to removal, the choice of a data folder, and whether a program lies in the temp
 * folder. The lock calls name no path, so setDataDir has to come first to point them at the test's
 * folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/atomic_file.h"
#include "platform/platform_common.h"
#include "platform/system.h"
#include "startup/startup.h"
#include "support/temp_dir.h"

using namespace agent;

TEST(Startup, TokenIs48LowerHexDigits) {
  std::string a = newToken(), b = newToken();
  EXPECT_EQ(a.size(), 48u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(Startup, LockFile) {
  TempDir dir;
  setDataDir(dir.path());
  EXPECT_EQ(lockJSON(LockInfo{47631, "abc", 1234}), R"({"port":47631,"token":"abc","pid":1234})");
  // Nothing has been written to the new folder yet, so a missing file must read as no lock.
  EXPECT_FALSE(readLock());
  writeLock(5000, "tok", 99);
  auto l = readLock();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Port, 5000);
  EXPECT_EQ(l->Token, "tok");
  EXPECT_EQ(l->PID, 99);

  // The file exists for each of these, so readLock has to refuse by content: text that is no JSON
  // object, or a port that is zero, a string, absent or fractional.
  const char* noLock[] = {
      "", "not json", "[1]", R"({"port":0,"token":"t"})", R"({"port":"5000"})", R"({"token":"t"})", R"({"port":1.5})"};
  for (const char* text : noLock) {
    ASSERT_TRUE(writeFileAtomic(dir / "agent.lock", text));
    EXPECT_FALSE(readLock()) << text;
  }
  removeLock();
  removeLock();  // already gone: no harm
  EXPECT_FALSE(std::filesystem::exists(dir / "agent.lock"));
}

TEST(Startup, PickDataDir) {
  TempDir dir;
  auto wanted = dir / "a" / "b";
  EXPECT_EQ(pickDataDir(wanted.string()), wanted);
  EXPECT_TRUE(std::filesystem::is_directory(wanted));
  EXPECT_FALSE(std::filesystem::exists(wanted / ".write-test"));

  EXPECT_TRUE(usableDataDir(dir.path()));
  EXPECT_FALSE(usableDataDir(""));
  // A folder that cannot be made: a path below a plain file.
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(usableDataDir(dir / "file" / "sub"));
  // Such a -data-dir falls through to the user's folder (or "."), never the executable's folder.
  auto picked = pickDataDir((dir / "file" / "sub").string());
  EXPECT_NE(picked, exeDir());
}

TEST(Startup, PickDataDirReadsTheFlagAsUtf8) {
  // The command line reaches the agent as UTF-8 on every system; the folder made is the one named.
  TempDir dir;
  // The same name is spelled as code points here and as raw bytes below, where U+5370 is E5 8D B0.
  // Bytes read in another encoding would make a differently named folder, and the is_directory
  // check would fail.
  auto wanted = dir.path() / std::filesystem::path(u8"Caf\u00e9 \u5370\u5237");
  auto picked = pickDataDir(pathToUtf8(dir.path()) + "/Caf\xC3\xA9 \xE5\x8D\xB0\xE5\x88\xB7");
  EXPECT_EQ(pathToUtf8(picked), pathToUtf8(dir.path()) + "/Caf\xC3\xA9 \xE5\x8D\xB0\xE5\x88\xB7");
  EXPECT_TRUE(std::filesystem::is_directory(wanted));
}

TEST(Startup, InsideTempDir) {
  struct Case {
    std::string exe, temp;
    bool want;
  } cases[] = {
      {R"(C:\Users\Shop\AppData\Local\Temp\x\agent.exe)", R"(C:\Users\Shop\AppData\Local\Temp)", true},
      {R"(c:\users\shop\appdata\local\temp\agent.exe)", R"(C:\Users\Shop\AppData\Local\Temp)", true},
      {R"(C:\Users\Shop\AppData\Local\Temp2\agent.exe)", R"(C:\Users\Shop\AppData\Local\Temp)", true},
      {R"(C:\Program Files\Kovra\agent.exe)", R"(C:\Users\Shop\AppData\Local\Temp)", false},
      {R"(C:\Program Files\Kovra\agent.exe)", "", false},
  };
  // Letter case does not matter to the match, and an empty temp folder contains nothing.
  for (const auto& c : cases) EXPECT_EQ(insideTempDir(c.exe, c.temp), c.want) << c.exe;
}
