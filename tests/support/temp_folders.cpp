/*
 * Makes temporary folders on the real file system and fills them with the files a test needs. A
 * folder is created by its object's constructor and removed with its contents by the destructor;
 * the private home is such a folder with environment variables pointed into it. Scripts and link
 * targets are written through write_bytes, which creates parent folders on the way.
 */
#include "support/temp_folders.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <gtest/gtest.h>

namespace brivane::testing {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X in the buffer itself, so the string must be writable and path_ is
  // taken from it afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    ADD_FAILURE() << "could not make a temporary folder " << pattern << ": "
                  << std::strerror(errno);
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void OutsideFile::link_at(const std::filesystem::path& link, std::string_view bytes,
                          bool hard) const {
  write_bytes(path_, bytes);
  std::filesystem::create_directories(link.parent_path());
  if (hard)
    std::filesystem::create_hard_link(path_, link);
  else
    std::filesystem::create_symlink(path_, link);
}

TempHome::TempHome() {
  env_.set("HOME", root().string());
  env_.set("XDG_DATA_HOME", (root() / "data").string());
  env_.set("XDG_CONFIG_HOME", (root() / "config").string());
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ignored;  // a parent that cannot be made shows as a file that is not there
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  // The unnamed stream closes at the end of this statement, so the bytes can be read back at once.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_script(const std::filesystem::path& path, std::string_view body) {
  write_bytes(path, "#!/bin/sh\n" + std::string(body));
  ::chmod(path.c_str(), 0755);
}

void sparse_file(const std::filesystem::path& path, std::uintmax_t size) {
  std::filesystem::create_directories(path.parent_path());
  // resize_file needs an existing file, so an empty one is created first and then extended.
  std::ofstream(path, std::ios::binary).flush();
  std::filesystem::resize_file(path, size);
}

std::filesystem::path install_quick_model(const TempHome& home) {
  const std::filesystem::path model = home.models_dir() / "4xNomosUni_span_multijpg.pth";
  sparse_file(model, 4546346);
  return model;
}

}  // namespace brivane::testing
