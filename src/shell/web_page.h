#pragma once

#include <QWebEnginePage>

namespace brivane::shell {

// The page's webview: it stays on the compiled-in page, opens no other window and is granted
// nothing beyond what its settings allow.
class WebPage : public QWebEnginePage {
  Q_OBJECT
 public:
  WebPage(QWebEngineProfile* profile, QObject* parent);

  // Only the page's own origin may be shown.
  static bool allowed_url(const QUrl& url);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
};

}  // namespace brivane::shell
