/*
 * Large answers wait here in memory until the page fetches them. KeptAnswers::keep files a text
 * under a random key and returns an address ending in that key. When the page requests it,
 * requestStarted cuts the key out of the path, take moves the text out of the map, and an
 * AnswerDevice feeds it to the job. A second fetch of the same address therefore finds nothing.
 */
#include "shell/answer_scheme.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include <openssl/rand.h>

#include <QIODevice>
#include <QUrl>
#include <QWebEngineUrlRequestJob>

#include "shell/asset_scheme.h"

namespace brivane::shell {
namespace {

QString random_key() {
  std::array<unsigned char, 16> bytes{};
  // Without the system's random bytes no answer could be kept safely: fail loudly.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  return QString::fromLatin1(
      QByteArray(reinterpret_cast<const char*>(bytes.data()), bytes.size()).toHex());
}

// A kept answer as the job reads it: the text is moved in, never copied, and freed with the job.
class AnswerDevice final : public QIODevice {
 public:
  AnswerDevice(std::string text, std::function<void()> freed, QObject* parent)
      : QIODevice(parent), text_(std::move(text)), freed_(std::move(freed)) {
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  }
  ~AnswerDevice() override {
    // Freed here, not by the member's own destructor, which runs only after this body: the
    // callback must find the memory already released.
    std::string().swap(text_);
    if (freed_) freed_();
  }
  qint64 size() const override { return static_cast<qint64>(text_.size()); }
  bool seek(qint64 position) override {
    if (position < 0 || position > size() || !QIODevice::seek(position)) return false;
    offset_ = position;
    return true;
  }
  qint64 bytesAvailable() const override { return size() - offset_ + QIODevice::bytesAvailable(); }

 protected:
  qint64 readData(char* data, qint64 max) override {
    // With 10 bytes of text, an offset of 8 and a max of 4, two bytes are copied; the next read
    // returns 0, the end.
    const qint64 count = std::min(max, size() - offset_);
    if (count <= 0) return 0;
    std::memcpy(data, text_.data() + offset_, static_cast<std::size_t>(count));
    offset_ += count;
    return count;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  std::string text_;
  std::function<void()> freed_;
  qint64 offset_ = 0;
};

}  // namespace

void KeptAnswers::drop_expired(Clock::time_point now) {
  std::erase_if(kept_, [&](const auto& entry) { return now - entry.second.at >= kKeptFor; });
}

QString KeptAnswers::keep(std::string text, Clock::time_point now) {
  drop_expired(now);
  // With 8 answers kept, the oldest goes before the ninth is added; its address then fails as not
  // found. The map is ordered by key, so the oldest has to be searched for.
  while (kept_.size() >= kMaxKept) {
    kept_.erase(std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
      return a.second.at < b.second.at;
    }));
  }
  QString key = random_key();
  kept_.emplace(key, Kept{std::move(text), now});
  return QStringLiteral("%1://localhost%2%3").arg(kAnswerScheme, kAnswerPath, key);
}

std::optional<std::string> KeptAnswers::take(const QString& key) {
  auto found = kept_.find(key);
  if (found == kept_.end()) return std::nullopt;
  std::string text = std::move(found->second.text);
  kept_.erase(found);
  return text;
}

void AnswerSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  const QUrl from = job->initiator();
  const QString path = url.path();
  // Checked before take, so a refused request does not use up the answer.
  if (job->requestMethod() != "GET" || url.host() != QLatin1String("localhost") ||
      from.scheme() != QLatin1String(kAssetScheme) || from.host() != QLatin1String("localhost") ||
      !path.startsWith(QLatin1String(kAnswerPath))) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  auto text = answers_.take(path.mid(static_cast<qsizetype>(std::strlen(kAnswerPath))));
  if (!text) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The job owns the device; deleting it frees the text and then calls sent_.
  job->reply("application/json", new AnswerDevice(std::move(*text), sent_, job));
}

}  // namespace brivane::shell
