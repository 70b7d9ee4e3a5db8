/*
 * Turns drags of local files over the webview into events for the page. The filter sits on the
 * view, to notice new child widgets, and on the widgets that receive the drags. A drag enter with
 * local paths sets dragging_files_, which lets the later moves and the leave be taken too; a leave
 * or drop clears it.
 */
#include "shell/file_drop.h"

#include <QChildEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include "host/window_requests.h"
#include "shell/bridge.h"

namespace brivane::shell {
namespace {

std::vector<std::string> local_paths(const QMimeData* data) {
  std::vector<std::string> paths;
  if (!data || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls()) {
    if (url.isLocalFile())
      paths.push_back(QFileInfo(url.toLocalFile()).absoluteFilePath().toStdString());
  }
  return paths;
}

}  // namespace

FileDropFilter::FileDropFilter(QWidget* view, Bridge* bridge)
    : QObject(view), view_(view), bridge_(bridge) {
  view->installEventFilter(this);
  if (QWidget* proxy = view->focusProxy()) proxy->installEventFilter(this);
}

bool FileDropFilter::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_) {
    if (event->type() == QEvent::ChildAdded) {
      // Installing again on the same widget replaces the earlier installation.
      QObject* child = static_cast<QChildEvent*>(event)->child();
      // The child may still be under construction when this event arrives, so only its being a
      // widget is relied on.
      if (child->isWidgetType()) child->installEventFilter(this);
    }
    return false;
  }
  switch (event->type()) {
    case QEvent::DragEnter: {
      auto* drag = static_cast<QDragEnterEvent*>(event);
      auto paths = local_paths(drag->mimeData());
      if (paths.empty()) return false;
      dragging_files_ = true;
      drag->acceptProposedAction();
      bridge_->emit_text("webview-drag-drop", drag_drop_payload(DragDropKind::Enter, paths));
      return true;
    }
    case QEvent::DragMove: {
      if (!dragging_files_) return false;
      static_cast<QDragMoveEvent*>(event)->acceptProposedAction();
      bridge_->emit_text("webview-drag-drop", drag_drop_payload(DragDropKind::Over, {}));
      return true;
    }
    case QEvent::DragLeave: {
      if (!dragging_files_) return false;
      dragging_files_ = false;
      bridge_->emit_text("webview-drag-drop", drag_drop_payload(DragDropKind::Leave, {}));
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      auto paths = local_paths(drop->mimeData());
      // A drag already announced to the page is finished here even if the drop yields no paths, so
      // the page still gets its closing event.
      if (!dragging_files_ && paths.empty()) return false;
      dragging_files_ = false;
      drop->acceptProposedAction();
      bridge_->emit_text("webview-drag-drop", drag_drop_payload(DragDropKind::Drop, paths));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace brivane::shell
