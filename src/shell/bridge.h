#pragma once

#include <QObject>
#include <QString>
#include <QThreadPool>

#include "commands/dispatcher.h"
#include "host/event_sink.h"

namespace brivane::shell {

// The object the page reaches over the web channel. Commands run on a worker pool, never on the
// main thread; each call id gets exactly one reply.
class Bridge : public QObject, public EventSink {
  Q_OBJECT
 public:
  explicit Bridge(const CommandTable& commands, QObject* parent = nullptr);
  ~Bridge() override;

  Q_INVOKABLE void invoke(const QString& id, const QString& name, const QString& args_json);

  // Safe from any thread: the signal is sent from the main thread.
  void emit(std::string_view name, const nlohmann::json& payload) override;

 Q_SIGNALS:
  void reply(const QString& id, bool ok, const QString& payload_json);
  void event(const QString& name, const QString& payload_json);

 private:
  void answer(const QString& id, const CommandAnswer& answer);

  const CommandTable& commands_;
  QThreadPool pool_;
};

}  // namespace brivane::shell
