#pragma once

#include <QMainWindow>

#include "host/app_context.h"

class QWebEngineView;
class QWebEngineProfile;
class QWebChannel;

namespace brivane::shell {

class Bridge;
class AssetSchemeHandler;

// The one window, "main": the page in a webview, with the bridge published to it.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  MainWindow(const AppContext& context, Bridge* bridge, QWidget* parent = nullptr);
  ~MainWindow() override;

 private:
  // Outlives the view: the destructor deletes the view, and with it the page, first.
  QWebEngineProfile* profile_;
  QWebEngineView* view_;
  QWebChannel* channel_;
  AssetSchemeHandler* assets_;
};

}  // namespace brivane::shell
