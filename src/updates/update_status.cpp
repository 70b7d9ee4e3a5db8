/*
 * Serializes the status through the field list that json_record declares.
 */
#include "updates/update_status.h"

namespace brivane {

std::string update_status_json(const UpdateStatus& status) {
  return json::to_json(status);
}

}  // namespace brivane
