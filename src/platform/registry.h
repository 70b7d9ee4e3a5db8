#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/app_error.h"

namespace brivane::platform {

// The per-user registry as the integration uses it: one run of the registry tool with the
// arguments it would take on Windows ("add" KEY /v NAME|/ve /d DATA /f, "delete" KEY /f),
// answering the tool's exit code. An Io error means the tool could not be run at all.
class RegistryTool {
 public:
  virtual ~RegistryTool() = default;
  virtual Result<int> run(const std::vector<std::string>& args) = 0;
};

// This platform has no registry, so the keys and values live in a JSON file of our own:
// {"KEY": {"VALUE NAME" or "" for the default value: "DATA"}}. Exit codes follow the tool's:
// 0 done, 1 a key to delete does not exist (also a malformed command).
class FileRegistry : public RegistryTool {
 public:
  explicit FileRegistry(std::filesystem::path file) : file_(std::move(file)) {}
  Result<int> run(const std::vector<std::string>& args) override;

  // Every key with its values ("" names the default value), for tests.
  using Entries = std::map<std::string, std::map<std::string, std::string>>;
  Result<Entries> entries() const;

 private:
  std::filesystem::path file_;
};

}  // namespace brivane::platform
