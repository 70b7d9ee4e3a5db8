#pragma once

#include <QWebEngineUrlSchemeHandler>

namespace brivane::shell {

// The page is served from the compiled-in asset table under brivane://localhost/.
inline constexpr char kAssetScheme[] = "brivane";
inline constexpr char kPageUrl[] = "brivane://localhost/index.html";

// Must run before the QApplication is created.
void register_asset_scheme();

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace brivane::shell
