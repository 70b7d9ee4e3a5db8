#include "shell/asset_scheme.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "host/web_assets.h"

namespace brivane::shell {

void register_asset_scheme() {
  // The file scheme must be secure too, or the page's loads from it are mixed content.
  for (const char* name : {kAssetScheme, kFileScheme}) {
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
    buffer->setData(page_html_.data(), static_cast<qsizetype>(page_html_.size()));
    buffer->open(QIODevice::ReadOnly);
    job->reply("text/html", buffer);
    return;
  }
  const QByteArray key = path.toUtf8();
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

}  // namespace brivane::shell
