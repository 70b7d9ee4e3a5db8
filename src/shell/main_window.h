#pragma once

#include <QMainWindow>

class QWebEngineView;
class QWebChannel;

namespace brivane::shell {

class Bridge;
class AssetSchemeHandler;

// The one window, "main": the page in a webview, with the bridge published to it.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(Bridge* bridge, QWidget* parent = nullptr);

 private:
  QWebEngineView* view_;
  QWebChannel* channel_;
  AssetSchemeHandler* assets_;
};

}  // namespace brivane::shell
