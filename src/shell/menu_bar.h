#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

class QMainWindow;

namespace brivane::shell {

// Replaces the window's menu bar with the menus of the model (see host/menu_model.h). Items
// with an identifier call `on_item` with it; the predefined window items act by themselves.
void install_menu_bar(QMainWindow& window, const nlohmann::json& model,
                      const std::function<void(const std::string&)>& on_item);

}  // namespace brivane::shell
