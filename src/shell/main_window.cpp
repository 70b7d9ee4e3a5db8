#include "shell/main_window.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "host/app_paths.h"
#include "host/window_icon.h"
#include "platform/path_text.h"
#include "shell/answer_scheme.h"
#include "shell/asset_scheme.h"
#include "shell/bridge.h"
#include "shell/file_drop.h"
#include "shell/web_page.h"

namespace brivane::shell {
namespace {

// The default profile keeps nothing between runs; the page's stored values live in a profile
// of their own beside the data folder (not inside it, so backups leave them out).
QWebEngineProfile* make_profile(QObject* parent) {
  auto* profile = new QWebEngineProfile(QStringLiteral("main"), parent);
  if (auto product = product_dir()) {
    profile->setPersistentStoragePath(
        QString::fromStdString(platform::path_to_text(*product / "webview")));
  }
  return profile;
}

}  // namespace

QIcon default_icon() {
  const auto& pixels = default_window_icon();
  // The image only borrows the bytes; the pixmap copies them.
  const QImage image(pixels.data(), kWindowIconSide, kWindowIconSide, kWindowIconSide * 4,
                     QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(image));
}

MainWindow::MainWindow(const AppContext& context, Bridge* bridge, QWidget* parent)
    : QMainWindow(parent),
      profile_(make_profile(this)),
      view_(new QWebEngineView(this)),
      channel_(new QWebChannel(this)),
      assets_(new AssetSchemeHandler(context.page_html, this)),
      files_(new FileSchemeHandler(this)) {
  const WindowConfig& config = context.window;
  setObjectName(QString::fromStdString(config.label));
  setWindowTitle(QString::fromStdString(config.title));
  setWindowIcon(default_icon());
  setMinimumSize(static_cast<int>(config.min_width), static_cast<int>(config.min_height));
  resize(static_cast<int>(config.width), static_cast<int>(config.height));
  if (QScreen* screen = QGuiApplication::primaryScreen(); screen && config.centered) {
    QRect area = screen->availableGeometry();
    move(area.center() - rect().center());
  }

  auto* page = new WebPage(profile_, view_);
  view_->setPage(page);
  profile_->installUrlSchemeHandler(kAssetScheme, assets_);
  profile_->installUrlSchemeHandler(kFileScheme, files_);
  profile_->installUrlSchemeHandler(kAnswerScheme,
                                    new AnswerSchemeHandler(
                                        bridge->kept_answers(),
                                        [bridge] {
                                          QMetaObject::invokeMethod(
                                              bridge, [bridge] { bridge->after_large_answer(); },
                                              Qt::QueuedConnection);
                                        },
                                        this));
  channel_->registerObject("bridge", bridge);
  page->setWebChannel(channel_);
  // The engine commits about:blank without asking the page's navigation policy; bring the page
  // back rather than leave the window empty.
  connect(page, &QWebEnginePage::urlChanged, view_, [this](const QUrl& url) {
    if (!url.isEmpty() && !WebPage::allowed_url(url)) view_->setUrl(QUrl(kPageUrl));
  });
  // A page that asks to close its window closes the application's window.
  connect(page, &QWebEnginePage::windowCloseRequested, this, &QWidget::close);

  new FileDropFilter(view_, bridge);

  setCentralWidget(view_);
  view_->setUrl(QUrl(kPageUrl));
}

MainWindow::~MainWindow() {
  delete view_;
}

void MainWindow::set_state(std::shared_ptr<AppState> state) {
  files_->set_state(std::move(state));
}

}  // namespace brivane::shell
