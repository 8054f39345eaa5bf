// A fresh temporary folder for one test, removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tallimo::test {

class TTempDir {
 public:
  // kEveryone: mode 0777, for a Firebird server (its own user) that creates files in it.
  enum class TAccess { kOwner, kEveryone };

  explicit TTempDir(TAccess access = TAccess::kOwner) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tallimo-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create " + tmpl);
    path_ = tmpl;
    if (access == TAccess::kEveryone)
      std::filesystem::permissions(path_, std::filesystem::perms::all);
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::string& Path() const { return path_; }  // without a trailing "/"
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tallimo::test
