#pragma once

#include <memory>
#include <string>

#include <QWebEngineUrlSchemeHandler>

#include "app/app_state.h"

namespace brivane::shell {

// The page is served from the compiled-in asset table under brivane://localhost/.
inline constexpr char kAssetScheme[] = "brivane";
inline constexpr char kPageUrl[] = "brivane://localhost/index.html";
// Local files reach the page as asset://localhost/<percent-encoded absolute path>.
inline constexpr char kFileScheme[] = "asset";

// Registers both schemes; must run before the QApplication is created.
void register_asset_scheme();

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  // `page_html` is the page as served, with its security policy in place.
  AssetSchemeHandler(std::string page_html, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), page_html_(std::move(page_html)) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  std::string page_html_;
};

// Serves asset://localhost/<percent-encoded absolute path> for the files the back end granted
// for playback, and refuses everything else. The job gets the open file; the scheme loader
// answers Range requests on it by itself, so the page can seek without a local server.
class FileSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  explicit FileSchemeHandler(QObject* parent) : QWebEngineUrlSchemeHandler(parent) {}
  // Until the state exists nothing has been granted, so every request is refused. Called on
  // the main thread, where requests start too.
  void set_state(std::shared_ptr<AppState> state) { state_ = std::move(state); }
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  std::shared_ptr<AppState> state_;
};

}  // namespace brivane::shell
