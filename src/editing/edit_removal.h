#pragma once

// Removing an editing model's files from the model library. Models of one family share some
// files (text encoder, vision file, vae), so a removal keeps every file that another installed
// model of the family still lists.

#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "editing/edit_records.h"
#include "host/app_paths.h"

namespace brivane {

// The file names that the installed models of `target`'s family, other than `target`, list; in
// list order, repeats kept.
std::vector<std::string> collect_shared_edit_files(const std::vector<EditModel>& models,
                                                   const EditModel& target);

// Deletes the model's files that no other installed model of its family uses. A name that is a
// link is removed as a link (its target is never touched); folders, files the model does not
// list (".part" downloads among them) and the family folder stay. True when the id names an
// editing model, whatever was deleted; false, touching nothing, when it names none. The first
// deletion that fails ends it with Io, the files before it gone.
Result<bool> remove_edit_model_files(const AppPaths& paths, std::string_view model_id);

}  // namespace brivane
