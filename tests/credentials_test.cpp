// The password file reader that the broker link and `ozsync fleet` share:
// one row per kind of file, fit or not.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include "state/broker/credentials.h"

namespace {

using kiv::credentials::kPasswordMax;
using kiv::credentials::read_password;
using kiv::credentials::Secret;

class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivcreds-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/password";
  }
  void TearDown() override {
    unlink(path_.c_str());
    unlink((dir_ + "/real").c_str());
    rmdir(path_.c_str());
    rmdir(dir_.c_str());
  }

  void write(const std::string &path, const std::string &text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  std::string dir_, path_;
};

TEST_F(Credentials, EachKindOfFileIsReadOrRefusedWithItsReason) {
  const std::string longest(kPasswordMax, 'p');
  struct Row {
    const char *what;
    std::function<void()> make;
    int rc;
    const char *want;  // the password, or a piece of the reason
  };
  const Row rows[] = {
      {"the owner's alone, one line", [&] { write(path_, "s3cret\n", 0600); }, 0,
       "s3cret"},
      {"read-only, no newline", [&] { write(path_, "s3cret", 0400); }, 0, "s3cret"},
      {"a CRLF line", [&] { write(path_, "s3cret\r\n", 0600); }, 0, "s3cret"},
      {"empty: no password", [&] { write(path_, "", 0600); }, 0, ""},
      {"as long as a password may be", [&] { write(path_, longest + "\n", 0600); },
       0, longest.c_str()},
      {"one byte too long", [&] { write(path_, longest + "p", 0600); }, -EMSGSIZE,
       "holds more than 1024 bytes"},
      {"far too long", [&] { write(path_, std::string(100000, 'p'), 0600); },
       -EMSGSIZE, "holds more than 1024 bytes"},
      {"two lines", [&] { write(path_, "one\ntwo\n", 0600); }, -EACCES,
       "one line"},
      {"a NUL inside", [&] { write(path_, std::string("a\0b", 3), 0600); },
       -EACCES, "one line"},
      {"group may read", [&] { write(path_, "s3cret\n", 0640); }, -EACCES,
       "open to others (mode 0640)"},
      {"others may write", [&] { write(path_, "s3cret\n", 0602); }, -EACCES,
       "open to others (mode 0602)"},
      {"a symbolic link to a fit file",
       [&] {
         write(dir_ + "/real", "s3cret\n", 0600);
         ASSERT_EQ(symlink((dir_ + "/real").c_str(), path_.c_str()), 0);
       },
       -EACCES, "is a symbolic link"},
      // Opened as others are, a FIFO would wait for a writer for good.
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); }, -EACCES,
       "not a regular file"},
      {"a directory", [&] { ASSERT_EQ(mkdir(path_.c_str(), 0700), 0); }, -EACCES,
       "not a regular file"},
      {"missing", [] {}, -ENOENT, "cannot open"},
  };
  // A reader that blocked would fail the case rather than hang the suite.
  alarm(20);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    unlink(path_.c_str());
    rmdir(path_.c_str());
    unlink((dir_ + "/real").c_str());
    row.make();
    Secret s;
    std::string why;
    EXPECT_EQ(read_password(path_.c_str(), &s, &why), row.rc) << why;
    if (row.rc == 0) {
      EXPECT_EQ(std::string(s.c_str(), s.size()), row.want);
      EXPECT_EQ(s.c_str()[s.size()], '\0');
    } else {
      EXPECT_TRUE(s.empty());
      EXPECT_NE(why.find(row.want), std::string::npos) << why;
      EXPECT_NE(why.find(path_), std::string::npos) << why;
    }
  }
  alarm(0);
}

// Whoever owns the file chooses the password: only this account's or
// root's is believed. Needs root, to give a file away.
TEST_F(Credentials, AFileOfAnotherAccountIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  struct Row {
    uid_t owner;
    int rc;
  };
  const Row rows[] = {{0, 0}, {65534, -EACCES}, {1, -EACCES}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.owner);
    write(path_, "s3cret\n", 0600);
    ASSERT_EQ(chown(path_.c_str(), row.owner, 0), 0);
    Secret s;
    std::string why;
    EXPECT_EQ(read_password(path_.c_str(), &s, &why), row.rc) << why;
    if (row.rc) {
      EXPECT_NE(why.find("belongs to another account"), std::string::npos) << why;
      EXPECT_TRUE(s.empty());
    }
    unlink(path_.c_str());
  }
}

// A refusal after a good read leaves nothing of the earlier password.
TEST_F(Credentials, ASecretIsWipedWhenReusedOrWiped) {
  write(path_, "first-password\n", 0600);
  Secret s;
  std::string why;
  ASSERT_EQ(read_password(path_.c_str(), &s, &why), 0);
  const char *bytes = s.c_str();
  ASSERT_EQ(std::string(bytes), "first-password");
  unlink(path_.c_str());
  write(path_, std::string(kPasswordMax + 10, 'x'), 0600);
  EXPECT_EQ(read_password(path_.c_str(), &s, &why), -EMSGSIZE);
  // Every byte the buffer held, the refused file's included, is zero now.
  for (size_t k = 0; k < kPasswordMax + 3; ++k) ASSERT_EQ(bytes[k], '\0') << k;
  unlink(path_.c_str());
  write(path_, "second\n", 0600);
  ASSERT_EQ(read_password(path_.c_str(), &s, &why), 0);
  s.wipe();
  EXPECT_TRUE(s.empty());
  for (size_t k = 0; k < kPasswordMax + 3; ++k) ASSERT_EQ(bytes[k], '\0') << k;
}

}  // namespace
