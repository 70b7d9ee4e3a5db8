#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

namespace brivane::shell {

class Bridge;

// Takes file drops off the webview before its engine sees them (it would navigate to the
// dropped file) and tells the page instead, as "webview-drag-drop" events with absolute paths.
// Drags that carry no local file go on to the page untouched.
class FileDropFilter : public QObject {
  Q_OBJECT
 public:
  // Watches `view`'s current focus proxy, where the engine receives drag events, and any
  // widget the view later gets (the engine replaces its proxy when its renderer is replaced).
  FileDropFilter(QWidget* view, Bridge* bridge);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> view_;
  Bridge* bridge_;
  bool dragging_files_ = false;
};

}  // namespace brivane::shell
