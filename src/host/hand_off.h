#pragma once

#include <cstddef>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"

namespace brivane {

// A later start's launch request, as it travels to the running instance over the local socket:
// its command line (program path first) and working folder (empty when the later start could
// not read it), and an identifier that the later start makes once and puts on every copy it
// sends.
//
// The exchange, one line each way at a time: the later start sends the request; the running
// instance answers "ready" and holds it, or "taken" when that identifier was applied already;
// the later start then sends "go", and the running instance applies the request and answers
// "taken". A request whose connection ends before its "go" is dropped: a later start that gives
// up leaves nothing behind that would be applied afterwards.
struct HandOffRequest {
  std::string id;
  std::vector<std::string> args;
  std::string cwd;

  bool operator==(const HandOffRequest&) const = default;
};

inline constexpr std::string_view kHandOffReady = "ready";
inline constexpr std::string_view kHandOffGo = "go";
inline constexpr std::string_view kHandOffTaken = "taken";
inline constexpr std::size_t kMaxHandOffIdBytes = 128;

// The request's line, without its line break. Arguments and a folder that are not UTF-8 are sent
// as the program's own parser reads them, with U+FFFD in place of what is not text, so the
// running instance queues what a first start of the same command line would.
std::string hand_off_request_line(const HandOffRequest& request);
// Reads a request line; refuses anything but an object with a non-empty "id" text of at most
// kMaxHandOffIdBytes bytes, an "args" list of texts and a "cwd" text.
Result<HandOffRequest> read_hand_off_request(std::string_view line);

// What the running instance remembers of the requests it applied, so that each is applied once
// however many copies arrive. The latest kRemembered identifiers are kept.
class HandOffLedger {
 public:
  static constexpr std::size_t kRemembered = 256;

  // True when the request with this identifier was applied already: the copy is answered
  // "taken" and nothing else happens.
  bool applied(const std::string& id) const { return applied_.contains(id); }
  // The later start said "go": true when this is the first time for the identifier (apply the
  // request now), false when it was applied already.
  bool commit(const std::string& id);

 private:
  std::set<std::string, std::less<>> applied_;
  std::deque<std::string> order_;
};

}  // namespace brivane
