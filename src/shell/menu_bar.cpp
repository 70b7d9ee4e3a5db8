/*
 * Builds a window's menu bar from a JSON array of menus, each holding a label and a list of items.
 * An item is tested as a separator, then as a predefined window action, then as one with an id;
 * one that is none of these adds nothing. Predefined items act on the window directly, while the
 * others report their id through the caller's callback.
 */
#include "shell/menu_bar.h"

#include <QAction>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

namespace brivane::shell {

namespace {

// Labels are shown as they are: "&" would otherwise mark a mnemonic.
QString plain_label(const std::string& text) {
  return QString::fromStdString(text).replace('&', "&&");
}

QKeySequence shortcut(const nlohmann::json& accelerator) {
  // An item without an accelerator arrives here as JSON null and gets an empty sequence, which
  // means no shortcut.
  if (!accelerator.is_string()) return {};
  QString text = QString::fromStdString(accelerator.get<std::string>());
  // Qt's portable text has no "CmdOrCtrl": "CmdOrCtrl+O" is parsed as "Ctrl+O", which Qt maps to
  // the Command key on macOS.
  text.replace("CmdOrCtrl", "Ctrl");
  return QKeySequence(text, QKeySequence::PortableText);
}

}  // namespace

void install_menu_bar(QMainWindow& window, const nlohmann::json& model,
                      const std::function<void(const std::string&)>& on_item) {
  auto* bar = new QMenuBar(&window);
  for (const auto& menu_model : model) {
    QMenu* menu = bar->addMenu(plain_label(menu_model.value("label", "")));
    for (const auto& item : menu_model.value("items", nlohmann::json::array())) {
      if (item.contains("separator")) {
        menu->addSeparator();
      } else if (item.contains("predefined")) {
        const std::string kind = item["predefined"].get<std::string>();
        if (kind == "minimize") {
          menu->addAction("Minimize", &window, &QWidget::showMinimized);
        } else if (kind == "maximize") {
          menu->addAction("Maximize", &window, [&window] {
            window.isMaximized() ? window.showNormal() : window.showMaximized();
          });
        } else if (kind == "close_window") {
          menu->addAction("Close Window", QKeySequence::Close, &window, &QWidget::close);
        }
      } else if (item.contains("id")) {
        QAction* action = menu->addAction(plain_label(item.value("label", "")));
        action->setShortcut(shortcut(item.value("accelerator", nlohmann::json())));
        action->setEnabled(item.value("enabled", true));
        const std::string id = item["id"].get<std::string>();
        // Captured by copy, since the action fires long after this function's locals and arguments
        // are gone.
        QObject::connect(action, &QAction::triggered, &window, [on_item, id] { on_item(id); });
      }
    }
  }
  // The old bar and its menus go with it.
  window.setMenuBar(bar);
}

}  // namespace brivane::shell
