#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QString>
#include <QWebEngineUrlSchemeHandler>

namespace brivane::shell {

// Answers too large for the web channel reach the page by a fetch of
// ipc://localhost/answer/<key>. The channel carries an answer only as text inside a JSON
// message of its own, so a snapshot with its previews would be turned into UTF-16, escaped into
// that message and parsed twice by the page; fetched, it is read once, as written.
inline constexpr char kAnswerScheme[] = "ipc";
inline constexpr char kAnswerPath[] = "/answer/";
// From this size on an answer is fetched; ordinary answers are a few kilobytes.
inline constexpr std::size_t kFetchedAnswerSize = std::size_t{1} << 20;

// Answers waiting for the page, each under a key of 128 random bits and taken once. An answer
// the page never fetches (it was reloaded meanwhile) is dropped once kKeptFor has passed, and only
// a few are kept at a time. Main thread only.
class KeptAnswers {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxKept = 8;
  static constexpr std::chrono::seconds kKeptFor{60};

  // Returns the address the page fetches the answer from.
  QString keep(std::string text, Clock::time_point now = Clock::now());
  // The answer under `key`, once; nothing for an unknown, taken or dropped key.
  std::optional<std::string> take(const QString& key);
  // Drops the answers kept for kKeptFor or longer.
  void drop_expired(Clock::time_point now = Clock::now());
  std::size_t size() const { return kept_.size(); }

 private:
  struct Kept {
    std::string text;
    Clock::time_point at;
  };
  std::map<QString, Kept> kept_;
};

// Serves the kept answers to the page, and to nothing else: only a GET of
// ipc://localhost/answer/<key> that the page (brivane://localhost) started.
class AnswerSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  // `sent`: called on the main thread once an answer's bytes have gone and its copy is freed.
  AnswerSchemeHandler(KeptAnswers& answers, std::function<void()> sent, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), answers_(answers), sent_(std::move(sent)) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  KeptAnswers& answers_;
  std::function<void()> sent_;
};

}  // namespace brivane::shell
