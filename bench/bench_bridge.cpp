// The window's half of a command's answer on its way to the page, with a snapshot-sized answer
// (a thousand media items carrying 100 KB preview data URLs): the text made a QString for the
// bridge's reply signal (on the worker that ran the command), the web channel turning the
// signal into its message object, and that message written as the JSON text the webview sends
// to the page. Each against one memcpy of the answer's bytes in the same run. The page's half
// (the message arriving as a JS string, its parse and the answer's) is measured in the real
// window by window_breakdown.mjs.
#include <cstring>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebChannel>
#include <QWebChannelAbstractTransport>

#include "commands/dispatcher.h"
#include "platform/memory.h"
#include "ratio_reporter.h"
#include "shell/bridge.h"

namespace {

std::string answer_text() {
  std::string text = R"({"media":[)";
  const std::string preview = "data:image/jpeg;base64," + std::string(100 * 1024, 'Q');
  for (int i = 0; i < 1000; ++i) {
    if (i) text += ',';
    text += R"({"id":"media-)" + std::to_string(i) + R"(","preview_data_url":")" + preview + "\"}";
  }
  text += "]}";
  return text;
}

const std::string& answer() {
  static const std::string text = answer_text();
  return text;
}

// The page's side of the channel: it says hello, subscribes to the reply signal, and keeps the
// last message the channel sends (optionally written as text, as the webview's transport does).
class PageTransport : public QWebChannelAbstractTransport {
 public:
  bool as_text = false;
  QJsonObject last;
  QByteArray last_text;

  void sendMessage(const QJsonObject& message) override {
    if (as_text)
      last_text = QJsonDocument(message).toJson(QJsonDocument::Compact);
    else
      last = message;
  }

  void subscribe(const QString& signal) {
    Q_EMIT messageReceived(QJsonObject{{"type", 3}, {"id", 0}}, this);
    int index = -1;
    for (const auto& entry : last["data"].toObject()["bridge"].toObject()["signals"].toArray()) {
      if (entry.toArray()[0].toString() == signal) index = entry.toArray()[1].toInt();
    }
    Q_EMIT messageReceived(QJsonObject{{"type", 4}}, this);
    Q_EMIT messageReceived(QJsonObject{{"type", 7}, {"object", "bridge"}, {"signal", index}}, this);
  }
};

struct Channel {
  brivane::CommandTable commands = brivane::build_command_table();
  brivane::shell::Bridge bridge{commands};
  QWebChannel channel;
  PageTransport transport;

  Channel() {
    channel.registerObject("bridge", &bridge);
    channel.connectTo(&transport);
    transport.subscribe("reply");
  }
};

Channel& channel() {
  static Channel c;
  return c;
}

void BM_MemcpyAnswer(benchmark::State& state) {
  const std::string& source = answer();
  std::string target(source.size(), '\0');
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
}

void BM_AnswerToUtf16(benchmark::State& state) {
  const std::string& source = answer();
  for (auto _ : state) benchmark::DoNotOptimize(QString::fromStdString(source));
}

void run_reply(benchmark::State& state, bool as_text) {
  auto& c = channel();
  c.transport.as_text = as_text;
  const QString payload = QString::fromStdString(answer());
  for (auto _ : state) {
    Q_EMIT c.bridge.reply(QStringLiteral("7"), true, payload);
    benchmark::DoNotOptimize(c.transport.last);
    benchmark::DoNotOptimize(c.transport.last_text);
  }
  const qsizetype sent = as_text ? c.transport.last_text.size() : 0;
  c.transport.last = {};
  c.transport.last_text = {};
  if (as_text && sent < static_cast<qsizetype>(answer().size()))
    state.SkipWithError("the channel sent no message for the reply");
}

void BM_ReplyToChannelMessage(benchmark::State& state) {
  run_reply(state, false);
}
void BM_ReplyToMessageText(benchmark::State& state) {
  run_reply(state, true);
}

BENCHMARK(BM_MemcpyAnswer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnswerToUtf16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplyToChannelMessage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplyToMessageText)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  brivane::platform::keep_large_buffers_in_heap();
  QCoreApplication app(argc, argv);
  bench::run_with_ratios(&argc, argv,
                         {{"BM_AnswerToUtf16", "BM_MemcpyAnswer", 2},
                          {"BM_ReplyToChannelMessage", "BM_MemcpyAnswer", 2},
                          {"BM_ReplyToMessageText", "BM_MemcpyAnswer", 2}});
}
