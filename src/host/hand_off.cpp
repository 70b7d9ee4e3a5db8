/*
 * Turns a launch request into one line of JSON and back, and remembers which requests were
 * applied. hand_off_request_line and read_hand_off_request agree on three members: id, args and
 * cwd. HandOffLedger keeps its identifiers twice, in a set for lookup and in a queue for age, and
 * commit changes both together.
 */
#include "host/hand_off.h"

#include "base/utf8.h"
#include "json/reader.h"
#include "json/writer.h"

namespace brivane {

std::string hand_off_request_line(const HandOffRequest& request) {
  std::vector<std::string> args;
  args.reserve(request.args.size());
  for (const auto& arg : request.args) args.push_back(utf8_lossy(arg));
  const nlohmann::json message = {
      {"id", utf8_lossy(request.id)}, {"args", std::move(args)}, {"cwd", utf8_lossy(request.cwd)}};
  return json::dump(message);
}

Result<HandOffRequest> read_hand_off_request(std::string_view line) {
  auto bad = [](std::string_view what) {
    return AppError::validation("invalid hand-off request: " + std::string(what));
  };
  TRY_ASSIGN(const nlohmann::json message, json::parse(line));
  if (!message.is_object()) return fail(bad("expected an object"));
  HandOffRequest request;
  auto id = message.find("id");
  // The type test has to come before get_ref, which throws on a value that is not a string. The
  // length is counted in bytes, so 128 pass and 129 are refused.
  if (id == message.end() || !id->is_string() || id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > kMaxHandOffIdBytes)
    return fail(bad("\"id\" must be a text of 1 to 128 bytes"));
  request.id = id->get<std::string>();
  auto args = message.find("args");
  if (args == message.end() || !args->is_array())
    return fail(bad("\"args\" must be a list of texts"));
  for (const auto& arg : *args) {
    if (!arg.is_string()) return fail(bad("\"args\" must be a list of texts"));
    request.args.push_back(arg.get<std::string>());
  }
  auto cwd = message.find("cwd");
  if (cwd == message.end() || !cwd->is_string()) return fail(bad("\"cwd\" must be a text"));
  request.cwd = cwd->get<std::string>();
  return request;
}

bool HandOffLedger::commit(const std::string& id) {
  if (!applied_.insert(id).second) return false;
  order_.push_back(id);
  // The 257th identifier pushes out the oldest, which commit would then accept as new again.
  if (order_.size() > kRemembered) {
    applied_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

}  // namespace brivane
