/*
 * Looks a key up among the fields recorded for StartBatchInput.
 */
#include "queue/batch_input.h"

namespace brivane {

std::size_t match_start_batch_field(std::string_view key) {
  return json::match_field<StartBatchInput>(key);
}

}  // namespace brivane
