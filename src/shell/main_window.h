#pragma once

#include <memory>

#include <QIcon>
#include <QMainWindow>

#include "app/app_state.h"

#include "host/app_context.h"

class QWebEngineView;
class QWebEngineProfile;
class QWebChannel;

namespace brivane::shell {

class Bridge;
class AssetSchemeHandler;
class FileSchemeHandler;

// The compiled-in 16 × 16 icon, for the application and its window.
QIcon default_icon();

// The one window, "main": the page in a webview, with the bridge published to it.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  MainWindow(const AppContext& context, Bridge* bridge, QWidget* parent = nullptr);
  ~MainWindow() override;

  // The state, once built, decides which local files the page may play.
  void set_state(std::shared_ptr<AppState> state);

 private:
  // Outlives the view: the destructor deletes the view, and with it the page, first.
  QWebEngineProfile* profile_;
  QWebEngineView* view_;
  QWebChannel* channel_;
  AssetSchemeHandler* assets_;
  FileSchemeHandler* files_;
};

}  // namespace brivane::shell
