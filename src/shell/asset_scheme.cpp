/*
 * Serves the page, its compiled-in assets and granted local files to the web engine. Each handler
 * checks the request first, then ends the job with either one failure or one reply. What it
 * replies with is a device parented to the job, so the data lives as long as the engine may read
 * it. The schemes have to be registered before either handler can be reached.
 */
#include "shell/asset_scheme.h"

#include <QBuffer>
#include <QFile>
#include <QMimeDatabase>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "host/web_assets.h"
#include "queue/video_comparison.h"
#include "shell/answer_scheme.h"

namespace brivane::shell {

void register_asset_scheme() {
  // The file and answer schemes must be secure too, or the page's loads from them are mixed
  // content.
  for (const char* name : {kAssetScheme, kFileScheme, kAnswerScheme}) {
    QWebEngineUrlScheme scheme(name);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
  }
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  QString path = job->requestUrl().path();
  if (path.isEmpty() || path == "/") path = "/index.html";
  if (path == "/index.html") {
    auto* buffer = new QBuffer(job);
    // setData copies the bytes and has to come before open, since a QBuffer refuses new data while
    // it is open.
    buffer->setData(page_html_.data(), static_cast<qsizetype>(page_html_.size()));
    buffer->open(QIODevice::ReadOnly);
    job->reply("text/html", buffer);
    return;
  }
  const QByteArray key = path.toUtf8();
  // The view borrows the bytes of `key`, which keeps the leading slash of the path.
  const WebAsset* asset = find_web_asset(std::string_view(key.constData(), key.size()));
  if (!asset) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto decoded = decode_web_asset(*asset);
  if (!decoded) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  // Decoded in memory for each request; the buffer dies with the job.
  auto* buffer = new QBuffer(job);
  buffer->setData(decoded->data(), static_cast<qsizetype>(decoded->size()));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray(asset->content_type.data(), asset->content_type.size()), buffer);
}

void FileSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (job->requestMethod() != "GET" || url.host() != QLatin1String("localhost")) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // The path after the URL's own slash is the file's path, percent-encoded whole; decoded to
  // bytes, as the file system names files.
  const QByteArray encoded = url.path(QUrl::FullyEncoded).toUtf8();
  if (!encoded.startsWith('/')) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // For "/%2Ftmp%2Fa%20b.mp4", mid(1) drops the URL's slash and decoding gives "/tmp/a b.mp4".
  const QByteArray raw = QByteArray::fromPercentEncoding(encoded.mid(1));
  const std::filesystem::path requested(std::string(raw.constData(), raw.size()));
  const auto granted = state_ ? granted_preview_file(state_->playback_cache, requested)
                              : std::optional<std::filesystem::path>();
  if (!granted) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // Opens the path that the grant check returned, not the one requested. A granted file that can
  // no longer be opened ends as a failed request, not a denied one.
  auto* file = new QFile(QFile::decodeName(QByteArray::fromStdString(granted->native())), job);
  if (!file->open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  // Static, so the type database is set up once; matching by extension decides the type without
  // reading the file.
  static const QMimeDatabase mime_types;
  const QByteArray type =
      mime_types.mimeTypeForFile(file->fileName(), QMimeDatabase::MatchExtension).name().toUtf8();
  job->reply(type, file);
}

}  // namespace brivane::shell
