#pragma once

#include <memory>

#include "app/app_state.h"

namespace brivane {

// The data folder's ownership, taken before anything in it is read or written: an exclusive
// lock that the state holds for its life.
struct DataFolderClaim {
  AppPaths paths;
  platform::FileLock owner;
};

// create_app_state in two steps, so that the window can start while the state is built: the
// ownership first (Config kDataFolderInUse when another process owns the folder), then the
// rest for a process that owns it.
Result<DataFolderClaim> claim_data_folder();
Result<std::shared_ptr<AppState>> create_app_state(DataFolderClaim claim);

}  // namespace brivane
