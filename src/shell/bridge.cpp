#include "shell/bridge.h"

#include <QMetaObject>
#include <QPointer>

namespace brivane::shell {

namespace {
QString to_qstring(const nlohmann::json& value) {
  return QString::fromStdString(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
}  // namespace

Bridge::Bridge(const CommandTable& commands, QObject* parent)
    : QObject(parent), commands_(commands) {
  setObjectName("bridge");
}

Bridge::~Bridge() { pool_.waitForDone(); }

void Bridge::invoke(const QString& id, const QString& name, const QString& args_json) {
  QPointer<Bridge> self(this);
  std::string command = name.toStdString();
  std::string args_text = args_json.toStdString();
  pool_.start([self, id, command = std::move(command), args_text = std::move(args_text), this] {
    CommandAnswer result;
    nlohmann::json args = nlohmann::json::parse(args_text, nullptr, false);
    if (args.is_discarded()) {
      result = {false, "invalid arguments for command " + command};
    } else {
      result = commands_.dispatch(command, args);
    }
    QMetaObject::invokeMethod(
        this,
        [self, id, result = std::move(result)] {
          if (self) self->answer(id, result);
        },
        Qt::QueuedConnection);
  });
}

void Bridge::answer(const QString& id, const CommandAnswer& answer) {
  Q_EMIT reply(id, answer.ok, to_qstring(answer.value));
}

void Bridge::emit(std::string_view name, const nlohmann::json& payload) {
  QPointer<Bridge> self(this);
  QString event_name = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
  QString text = to_qstring(payload);
  QMetaObject::invokeMethod(
      this,
      [self, event_name, text] {
        if (self) Q_EMIT self->event(event_name, text);
      },
      Qt::QueuedConnection);
}

}  // namespace brivane::shell
