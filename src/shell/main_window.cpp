#include "shell/main_window.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "shell/asset_scheme.h"
#include "shell/bridge.h"

namespace brivane::shell {

MainWindow::MainWindow(const AppContext& context, Bridge* bridge, QWidget* parent)
    : QMainWindow(parent),
      view_(new QWebEngineView(this)),
      channel_(new QWebChannel(this)),
      assets_(new AssetSchemeHandler(context.page_html, this)) {
  const WindowConfig& config = context.window;
  setObjectName(QString::fromStdString(config.label));
  setWindowTitle(QString::fromStdString(config.title));
  setMinimumSize(static_cast<int>(config.min_width), static_cast<int>(config.min_height));
  resize(static_cast<int>(config.width), static_cast<int>(config.height));
  if (QScreen* screen = QGuiApplication::primaryScreen(); screen && config.centered) {
    QRect area = screen->availableGeometry();
    move(area.center() - rect().center());
  }

  auto* page = view_->page();
  page->profile()->installUrlSchemeHandler(kAssetScheme, assets_);
  channel_->registerObject("bridge", bridge);
  page->setWebChannel(channel_);
  // A page that asks to close its window closes the application's window.
  connect(page, &QWebEnginePage::windowCloseRequested, this, &QWidget::close);

  setCentralWidget(view_);
  view_->setUrl(QUrl(kPageUrl));
}

}  // namespace brivane::shell
