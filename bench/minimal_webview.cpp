// The reference for the window's start: the least a Qt WebEngine program does to show a page of
// its own, one static page and one module script served from a custom scheme. The window
// benchmark starts it beside the program and compares when each page's first script runs. Its
// window has the program's size: without a graphics card every frame is drawn in software, at a
// cost that grows with the window's area.
#include <QApplication>
#include <QBuffer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include "host/app_context.h"

namespace {

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"UTF-8\"><title>reference</title>"
    "<script type=\"module\" src=\"/first.js\"></script></head>"
    "<body><p>reference page</p></body></html>";
constexpr char kScript[] = "performance.mark(\"first-script\");\n";

class StaticPages : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const bool script = job->requestUrl().path() == QLatin1String("/first.js");
    auto* buffer = new QBuffer(job);
    buffer->setData(script ? QByteArray(kScript) : QByteArray(kPage));
    buffer->open(QIODevice::ReadOnly);
    job->reply(script ? "text/javascript" : "text/html", buffer);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QWebEngineUrlScheme scheme("bench");
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  QApplication app(argc, argv);
  StaticPages pages;
  QWebEngineProfile::defaultProfile()->installUrlSchemeHandler("bench", &pages);
  QWebEngineView view;
  const brivane::WindowConfig window;
  view.resize(static_cast<int>(window.width), static_cast<int>(window.height));
  view.setUrl(QUrl(QStringLiteral("bench://localhost/index.html")));
  view.show();
  return QApplication::exec();
}
