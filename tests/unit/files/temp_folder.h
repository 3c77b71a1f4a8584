// A temporary directory tree for the file service tests, removed afterwards.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "sandbox/v1/sandbox.pb.h"

namespace filestest {

// Owns a fresh directory under /tmp and removes it, with everything in it, when destroyed. Copying
// is deleted so one folder is never removed twice.
class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/files-test-XXXXXX";
    const char* p = ::mkdtemp(tmpl);
    if (p == nullptr) {
      // ADD_FAILURE marks the test failed without leaving the constructor, so path_ stays empty.
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    path_ = p;
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // An empty rel gives the folder itself.
  std::string at(const std::string& rel) const { return rel.empty() ? path_ : path_ + "/" + rel; }

  void mkdir(const std::string& rel, mode_t mode = 0755) const {
    // An ASSERT in a void helper returns only from the helper; the calling test carries on.
    ASSERT_EQ(::mkdir(at(rel).c_str(), mode), 0) << rel << ": " << strerror(errno);
  }
  void write(const std::string& rel, const std::string& content) const {
    std::ofstream f(at(rel), std::ios::binary | std::ios::trunc);
    f << content;
    ASSERT_TRUE(f.good()) << rel;
  }
  std::string read(const std::string& rel) const {
    std::ifstream f(at(rel), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void symlink(const std::string& target, const std::string& rel) const {
    ASSERT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0) << rel << ": " << strerror(errno);
  }
  bool exists(const std::string& rel) const {
    struct stat st;
    // lstat is used, so a dangling link counts as existing.
    return ::lstat(at(rel).c_str(), &st) == 0;
  }
  struct stat lstat(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(::lstat(at(rel).c_str(), &st), 0) << rel << ": " << strerror(errno);
    return st;
  }

 private:
  std::string path_;
};

// "code message" of a response, or "ok" when it is not an error.
inline std::string outcome(const sandbox::v1::Response& r) {
  // A single format lets tests compare whole outcomes, such as "22 invalid path" or "ok".
  if (!r.has_error()) return "ok";
  return std::to_string(r.error().code()) + " " + r.error().message();
}

}  // namespace filestest
