/*
 * Keeps the web engine's page on the asset scheme's localhost origin by filtering its navigations,
 * and turns down its requests for new windows, feature permissions, file system access and
 * protocol handlers.
 */
#include "shell/web_page.h"

#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineSettings>

#include "shell/asset_scheme.h"

namespace brivane::shell {

WebPage::WebPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  // The page copies texts (paths, diagnostics) with navigator.clipboard.writeText.
  settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& origin, Feature feature) {
            setFeaturePermission(origin, feature, PermissionDeniedByUser);
          });
  connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
          [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
  connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
          [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
}

bool WebPage::allowed_url(const QUrl& url) {
  // Scheme and host must both match; the path is not looked at.
  return url.scheme() == QLatin1String(kAssetScheme) && url.host() == QLatin1String("localhost");
}

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  // The navigation type and the main-frame flag are ignored, so a subframe is held to the same
  // origin.
  return allowed_url(url);
}

QWebEnginePage* WebPage::createWindow(WebWindowType) {
  // With no page returned, the engine has nowhere to open window.open() or a target="_blank" link.
  return nullptr;
}

}  // namespace brivane::shell
