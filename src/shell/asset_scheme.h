#pragma once

#include <string>

#include <QWebEngineUrlSchemeHandler>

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

}  // namespace brivane::shell
