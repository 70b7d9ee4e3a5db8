#pragma once

#include <QMainWindow>

#include "host/app_context.h"

class QWebEngineView;
class QWebChannel;

namespace brivane::shell {

class Bridge;
class AssetSchemeHandler;

// The one window, "main": the page in a webview, with the bridge published to it.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  MainWindow(const AppContext& context, Bridge* bridge, QWidget* parent = nullptr);

 private:
  QWebEngineView* view_;
  QWebChannel* channel_;
  AssetSchemeHandler* assets_;
};

}  // namespace brivane::shell
