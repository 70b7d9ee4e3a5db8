// The bridge's window requests (file dialogs, path joins) and the file-drop filter, driven
// in-process with the toolkit's own dialog, as a user would: typing into it and pressing keys.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMimeData>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "commands/dispatcher.h"
#include "fakes/https_server.h"
#include "queue/playback_cache.h"
#include "queue/work_queue.h"
#include "shell/bridge.h"
#include "shell/file_drop.h"
#include "support/temp_folders.h"

using brivane::shell::Bridge;
using brivane::shell::FileDropFilter;

namespace {

QString quoted(const QString& text) {
  return "\"" + text + "\"";
}

// Stands in for the engine's widget in the webview: counts the drag events that reach it.
class EngineWidget : public QWidget {
 public:
  explicit EngineWidget(QWidget* parent) : QWidget(parent) { setAcceptDrops(true); }
  int drags = 0;

 protected:
  bool event(QEvent* event) override {
    switch (event->type()) {
      case QEvent::DragEnter:
      case QEvent::DragMove:
      case QEvent::DragLeave:
      case QEvent::Drop:
        ++drags;
        event->accept();  // as the engine takes the page's own drags
        return true;
      default:
        break;
    }
    return QWidget::event(event);
  }
};

// Runs the stand-in engine as the playback converter, which reports its first step and then
// never ends.
class HangingConverter : public brivane::EngineLink {
 public:
  brivane::Status send(const nlohmann::json&) override { return {}; }
  brivane::Result<brivane::platform::SpawnOptions> engine_command() override {
    brivane::platform::SpawnOptions options;
    options.program = BRIVANE_BINARY_DIR "/bin/fake-engine";
    options.env.emplace_back("BRIVANE_FAKE_CONVERTER_MODE", "hang");
    return options;
  }
};

}  // namespace

class BridgeTest : public QObject {
  Q_OBJECT

 private:
  brivane::CommandTable commands_ = brivane::build_command_table();
  QTemporaryDir dir_;
  QMainWindow* window_ = nullptr;
  Bridge* bridge_ = nullptr;

  QString path(const QString& name) const { return QDir(dir_.path()).absoluteFilePath(name); }

  // The dialog the last call opened, once it shows.
  QFileDialog* open_dialog() {
    QFileDialog* found = nullptr;
    [&] {
      QTRY_VERIFY_WITH_TIMEOUT((found = window_->findChild<QFileDialog*>()) && found->isVisible(),
                               10000);
    }();
    return found;
  }

  // Waits for the reply to `id` and returns {ok, payload}.
  std::pair<bool, QString> reply_to(QSignalSpy& spy, const QString& id) {
    std::pair<bool, QString> answer{false, "<no reply>"};
    auto find = [&] {
      for (const auto& args : spy) {
        if (args.at(0).toString() == id) {
          answer = {args.at(1).toBool(), args.at(2).toString()};
          return true;
        }
      }
      return false;
    };
    [&] { QTRY_VERIFY_WITH_TIMEOUT(find(), 10000); }();
    return answer;
  }

  void type_and_accept(QFileDialog* dialog, const QString& text) {
    auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
    QVERIFY(edit);
    edit->clear();
    QTest::keyClicks(edit, text);
    QTest::keyClick(edit, Qt::Key_Return);
  }

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    for (const char* name : {"a.png", "b.jpg", "notes.txt"}) {
      QFile file(path(name));
      QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QVERIFY(QDir(dir_.path()).mkdir("sub"));
  }

  void init() {
    window_ = new QMainWindow;
    window_->resize(800, 600);
    window_->show();
    bridge_ = new Bridge(commands_);
    bridge_->set_window(window_);
  }

  void cleanup() {
    delete bridge_;
    delete window_;
  }

  // An answer from the fetch limit on is kept for the page to fetch, once; a smaller one travels
  // in the reply itself. Error answers take the same way.
  void sendsLargeAnswersByAddress_data() {
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<bool>("ok");
    const auto limit = static_cast<qsizetype>(brivane::shell::kFetchedAnswerSize);
    QTest::newRow("just below, in the reply") << limit - 1 << true;
    QTest::newRow("at the limit, fetched") << limit << true;
    QTest::newRow("an error at the limit, fetched") << limit << false;
  }

  void sendsLargeAnswersByAddress() {
    QFETCH(qsizetype, size);
    QFETCH(bool, ok);
    brivane::CommandTable table;
    // A JSON string of exactly `size` bytes.
    const std::string text = "\"" + std::string(static_cast<std::size_t>(size) - 2, 'x') + "\"";
    table.add(
        "sized",
        [&](brivane::CommandContext&, const brivane::CommandArgs&) -> brivane::Result<std::string> {
          if (!ok)
            return brivane::fail(brivane::AppError::config(std::string(text.size() - 2, 'x')));
          return text;
        },
        false);
    Bridge bridge(table);
    QSignalSpy replies(&bridge, &Bridge::reply);
    QSignalSpy fetched(&bridge, &Bridge::reply_at);
    bridge.invoke("s1", "sized", "{}");
    QTRY_COMPARE_WITH_TIMEOUT(replies.size() + fetched.size(), 1, 10000);
    const bool large = static_cast<std::size_t>(size) >= brivane::shell::kFetchedAnswerSize;
    QCOMPARE(fetched.size(), large ? 1 : 0);
    if (!large) {
      QCOMPARE(replies.at(0).at(2).toString().toStdString(), text);
      return;
    }
    QCOMPARE(fetched.at(0).at(0).toString(), QString("s1"));
    QCOMPARE(fetched.at(0).at(1).toBool(), ok);
    const QString address = fetched.at(0).at(2).toString();
    QVERIFY2(QRegularExpression("^ipc://localhost/answer/[0-9a-f]{32}$").match(address).hasMatch(),
             qPrintable(address));
    const QString key = address.mid(address.lastIndexOf('/') + 1);
    auto taken = bridge.kept_answers().take(key);
    QVERIFY(taken);
    QCOMPARE(taken->size(), static_cast<std::size_t>(size));
    QVERIFY(ok ? *taken == text : taken->starts_with("\"xxx"));
    QVERIFY(!bridge.kept_answers().take(key));
  }

  void keptAnswersAreDroppedWhenOldOrTooMany() {
    using brivane::shell::KeptAnswers;
    KeptAnswers answers;
    const auto start = KeptAnswers::Clock::now();
    auto key_of = [](const QString& address) { return address.mid(address.lastIndexOf('/') + 1); };
    const QString old = key_of(answers.keep("old", start));
    QVERIFY(!answers.take("not-a-key"));
    // Past its time, an answer goes at the next keep.
    const QString fresh = key_of(answers.keep("fresh", start + KeptAnswers::kKeptFor));
    QVERIFY(!answers.take(old));
    QCOMPARE(answers.size(), std::size_t{1});
    // Beyond the count, the oldest goes first.
    std::vector<QString> keys{fresh};
    for (std::size_t i = 1; i <= KeptAnswers::kMaxKept; ++i)
      keys.push_back(key_of(answers.keep(
          std::to_string(i), start + KeptAnswers::kKeptFor + std::chrono::milliseconds(i))));
    QCOMPARE(answers.size(), KeptAnswers::kMaxKept);
    QVERIFY(!answers.take(fresh));
    QCOMPARE(*answers.take(keys.back()), std::to_string(KeptAnswers::kMaxKept));
    QCOMPARE(*answers.take(keys[1]), std::string("1"));
    // Without another keep, the unread ones go when their time has passed.
    const auto last =
        start + KeptAnswers::kKeptFor + std::chrono::milliseconds(KeptAnswers::kMaxKept - 1);
    answers.drop_expired(last + KeptAnswers::kKeptFor - std::chrono::milliseconds(1));
    QCOMPARE(answers.size(), std::size_t{1});
    answers.drop_expired(last + KeptAnswers::kKeptFor);
    QCOMPARE(answers.size(), std::size_t{0});
  }

  void opensSeveralFilesWithoutHoldingBackOtherReplies() {
    QSignalSpy replies(bridge_, &Bridge::reply);
    bridge_->dialog("d1", QString(R"({"kind":"open","multiple":true,"title":"Choose media",)"
                                  R"("defaultPath":%1,"filters":[{"name":"Images",)"
                                  R"("extensions":["png","jpg"]}]})")
                              .arg(quoted(dir_.path())));
    QFileDialog* dialog = open_dialog();
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QString("Choose media"));
    QCOMPARE(dialog->nameFilters(), QStringList{"Images (*.png *.jpg)"});
    QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFiles);
    QCOMPARE(dialog->directory().absolutePath(), QDir(dir_.path()).absolutePath());
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));

    // Another call made while the dialog is open is answered before the dialog closes.
    bridge_->join_path("j1", R"(["/x","y"])");
    QCOMPARE(reply_to(replies, "j1"), std::make_pair(true, QString(R"("/x/y")")));
    QVERIFY(dialog->isVisible());

    type_and_accept(dialog, R"("a.png" "b.jpg")");
    QCOMPARE(
        reply_to(replies, "d1"),
        std::make_pair(true, QString("[%1,%2]").arg(quoted(path("a.png")), quoted(path("b.jpg")))));
  }

  void answersEachKindOfChoice_data() {
    QTest::addColumn<QString>("options");
    QTest::addColumn<QString>("typed");  // empty: cancel with Escape
    QTest::addColumn<QString>("answer");
    const QString dir = quoted(dir_.path());
    QTest::newRow("one file") << QString(R"({"kind":"open","defaultPath":%1})").arg(dir)
                              << "notes.txt" << quoted(path("notes.txt"));
    QTest::newRow("one file, cancelled")
        << QString(R"({"kind":"open","defaultPath":%1})").arg(dir) << ""
        << "null";
    QTest::newRow("several files, cancelled")
        << QString(R"({"kind":"open","multiple":true,"defaultPath":%1})").arg(dir) << ""
        << "null";
    QTest::newRow("one folder")
        << QString(R"({"kind":"open","directory":true,"defaultPath":%1})").arg(dir) << "sub"
        << quoted(path("sub"));
    QTest::newRow("save under the proposed name")
        << QString(R"({"kind":"save","defaultPath":%1,"filters":[{"name":"JSON",)"
                   R"("extensions":["json"]}]})")
               .arg(quoted(path("brivane-benchmark-v1.json")))
        << "=" << quoted(path("brivane-benchmark-v1.json"));
    // The export refuses an existing file itself: the dialog asks nothing about replacing it.
    QTest::newRow("save under an existing name, not asked to replace it")
        << QString(R"({"kind":"save","defaultPath":%1})").arg(quoted(path("notes.txt"))) << "="
        << quoted(path("notes.txt"));
  }

  void answersEachKindOfChoice() {
    QFETCH(QString, options);
    QFETCH(QString, typed);
    QFETCH(QString, answer);
    QSignalSpy replies(bridge_, &Bridge::reply);
    bridge_->dialog("d", options);
    QPointer<QFileDialog> dialog = open_dialog();
    QVERIFY(dialog);
    if (typed.isEmpty()) {
      QTest::keyClick(dialog, Qt::Key_Escape);
    } else if (typed == "=") {
      // The proposed name stands in the name field; the user only confirms it.
      auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
      QVERIFY(edit);
      QCOMPARE(edit->text(), QFileInfo(answer.mid(1, answer.size() - 2)).fileName());
      QTest::keyClick(edit, Qt::Key_Return);
    } else {
      type_and_accept(dialog, typed);
    }
    QCOMPARE(reply_to(replies, "d"), std::make_pair(true, answer));
    QTRY_VERIFY(dialog.isNull());  // closed dialogs do not pile up
  }

  void refusesMalformedRequests_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("error");
    QTest::newRow("dialog: not JSON") << "dialog"
                                      << "{"
                                      << "invalid dialog options: invalid JSON";
    QTest::newRow("dialog: no kind") << "dialog"
                                     << "{}"
                                     << "invalid dialog options: \\\"kind\\\"";
    QTest::newRow("dialog: bad filter")
        << "dialog"
        << R"({"kind":"open","filters":[{"name":"x","extensions":[";;"]}]})"
        << "invalid dialog options: a filter's extensions";
    QTest::newRow("join: not a list") << "join"
                                      << R"({"a":"b"})"
                                      << "invalid path parts";
    QTest::newRow("join: not texts") << "join"
                                     << R"(["a",2])"
                                     << "invalid path parts";
  }

  void refusesMalformedRequests() {
    QFETCH(QString, method);
    QFETCH(QString, argument);
    QFETCH(QString, error);
    QSignalSpy replies(bridge_, &Bridge::reply);
    if (method == "dialog")
      bridge_->dialog("bad", argument);
    else
      bridge_->join_path("bad", argument);
    auto [ok, payload] = reply_to(replies, "bad");
    QVERIFY(!ok);
    QVERIFY2(payload.startsWith("\"" + error), qPrintable(payload));
    QVERIFY(!window_->findChild<QFileDialog*>());
  }

  void dropsOfFilesGoToThePageAsEvents() {
    // Stands in for the webview: the engine receives drags on the view's focus proxy, a child
    // that it may replace later.
    QWidget view;
    auto* proxy = new EngineWidget(&view);
    view.setFocusProxy(proxy);
    new FileDropFilter(&view, bridge_);
    auto* replaced = new EngineWidget(&view);  // added after the filter

    QSignalSpy events(bridge_, &Bridge::event);
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(path("a.png")), QUrl("https://example.com/x.png"),
                   QUrl::fromLocalFile(path("sub"))});
    const QString paths = QString("[%1,%2]").arg(quoted(path("a.png")), quoted(path("sub")));

    for (EngineWidget* target : {proxy, replaced}) {
      QDragEnterEvent enter({5, 5}, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
      QDragMoveEvent move({6, 6}, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
      QDropEvent drop({7, 7}, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
      QDragLeaveEvent leave;
      QApplication::sendEvent(target, &enter);
      QVERIFY(enter.isAccepted());
      QApplication::sendEvent(target, &move);
      QVERIFY(move.isAccepted());
      QApplication::sendEvent(target, &leave);
      QApplication::sendEvent(target, &enter);
      QApplication::sendEvent(target, &drop);
      QVERIFY(drop.isAccepted());
      QCOMPARE(target->drags, 0);  // the engine never saw the file
    }
    QTRY_COMPARE(events.count(), 10);
    QStringList seen;
    for (const auto& args : events) {
      QCOMPARE(args.at(0).toString(), QString("webview-drag-drop"));
      seen << args.at(1).toString();
    }
    const QStringList once = {
        QString(R"({"type":"enter","paths":%1})").arg(paths),
        R"({"type":"over","paths":[]})",
        R"({"type":"leave","paths":[]})",
        QString(R"({"type":"enter","paths":%1})").arg(paths),
        QString(R"({"type":"drop","paths":%1})").arg(paths),
    };
    QCOMPARE(seen, once + once);
  }

  void dragsWithoutLocalFilesReachThePage() {
    QWidget view;
    auto* proxy = new EngineWidget(&view);
    view.setFocusProxy(proxy);
    new FileDropFilter(&view, bridge_);
    QSignalSpy events(bridge_, &Bridge::event);
    // Text and a web link: the page's own drag and drop, which the engine handles.
    QMimeData text;
    text.setText("hello");
    text.setUrls({QUrl("https://example.com/")});
    QDragEnterEvent enter({5, 5}, Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QDragMoveEvent move({6, 6}, Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QDropEvent drop({7, 7}, Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QDragLeaveEvent leave;
    for (QEvent* event : std::initializer_list<QEvent*>{&enter, &move, &leave, &enter, &drop})
      QApplication::sendEvent(proxy, event);
    QCOMPARE(proxy->drags, 5);
    QCoreApplication::processEvents();
    QCOMPARE(events.count(), 0);
  }

  // The window starts loading the page before start-up has built the state: calls made before
  // it exists wait for it and are answered once it does, rather than refused.
  void answersCallsHeldUntilTheStateExists() {
    brivane::testing::TempHome home;
    bridge_->hold_calls_until_state();
    QSignalSpy replies(bridge_, &Bridge::reply);
    bridge_->invoke("first", "get_snapshot", "{}");
    bridge_->invoke("second", "no_such_command", "{}");
    auto state = brivane::create_app_state();
    QVERIFY(state.has_value());
    bridge_->set_state(*state);
    const auto first = reply_to(replies, "first");
    QVERIFY2(first.first, qPrintable(first.second));
    QVERIFY(first.second.contains(R"("media":[])"));
    QCOMPARE(reply_to(replies, "second").first, false);
    // Calls after the state exists go straight to the pool.
    bridge_->invoke("third", "get_snapshot", "{}");
    QVERIFY(reply_to(replies, "third").first);
  }

  // Ordinary commands run one after another in the order they arrive: a quick call sent while a
  // slow one runs is answered after it. A task command runs beside them: a call sent while the
  // task runs is answered without waiting for it, and so is a second task.
  void runsCallsInOrderAndTasksBesideThem() {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> ran;
    bool release_call = false, release_task = false;
    auto record = [&](const std::string& what) {
      std::lock_guard held(mutex);
      ran.push_back(what);
      changed.notify_all();
    };
    auto wait_for = [&](bool& flag) {
      std::unique_lock held(mutex);
      changed.wait(held, [&] { return flag; });
    };
    auto release = [&](bool& flag) {
      std::lock_guard held(mutex);
      flag = true;
      changed.notify_all();
    };
    auto has_run = [&](const std::string& what) {
      std::lock_guard held(mutex);
      return std::find(ran.begin(), ran.end(), what) != ran.end();
    };
    using brivane::CommandArgs;
    using brivane::CommandContext;
    using brivane::Result;
    brivane::CommandTable table;
    table.add(
        "slow",
        [&](CommandContext&, const CommandArgs&) -> Result<std::string> {
          record("slow started");
          wait_for(release_call);
          record("slow ended");
          return std::string("1");
        },
        false);
    table.add(
        "quick",
        [&](CommandContext&, const CommandArgs&) -> Result<std::string> {
          record("quick");
          return std::string("2");
        },
        false);
    table.add_long_running("task", [&](CommandContext&, const CommandArgs&) -> Result<std::string> {
      record("task started");
      wait_for(release_task);
      return std::string("3");
    });
    // Whatever fails below, nothing is left waiting when the bridge waits for its workers.
    struct ReleaseAll {
      std::function<void()> release;
      ~ReleaseAll() { release(); }
    } release_all{[&] {
      release(release_call);
      release(release_task);
    }};
    brivane::testing::TempHome home;
    auto state = brivane::create_app_state();
    QVERIFY(state.has_value());
    Bridge bridge(table);
    bridge.set_state(*state);  // a task command needs it
    QSignalSpy replies(&bridge, &Bridge::reply);

    bridge.invoke("s", "slow", "{}");
    QTRY_VERIFY_WITH_TIMEOUT(has_run("slow started"), 10000);
    bridge.invoke("q", "quick", "{}");
    release(release_call);
    QCOMPARE(reply_to(replies, "q"), std::make_pair(true, QString("2")));
    QCOMPARE(replies.at(0).at(0).toString(), QString("s"));
    {
      std::lock_guard held(mutex);
      QCOMPARE(ran, (std::vector<std::string>{"slow started", "slow ended", "quick"}));
    }

    bridge.invoke("t1", "task", "{}");
    QTRY_VERIFY_WITH_TIMEOUT(has_run("task started"), 10000);
    bridge.invoke("q2", "quick", "{}");
    QCOMPARE(reply_to(replies, "q2"), std::make_pair(true, QString("2")));
    bridge.invoke("t2", "task", "{}");
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          std::lock_guard held(mutex);
          return std::count(ran.begin(), ran.end(), "task started") == 2;
        }(),
        10000);
    QCOMPARE(replies.size(), 3);  // neither task has answered
    release(release_task);
    QCOMPARE(reply_to(replies, "t1"), std::make_pair(true, QString("3")));
    QCOMPARE(reply_to(replies, "t2"), std::make_pair(true, QString("3")));
  }

  // A download holds its worker until it ends; a cancel is still answered, and only then does
  // the download end.
  void answersACancelWhileADownloadRuns() {
    brivane::testing::TempHome home;
    brivane::testing::HttpsServer server;
    const std::string content(1 << 20, 'm');
    server.serve("/held.pth", content);
    brivane::testing::Fault hold;
    hold.stall_before_head = true;
    server.push_fault("/held.pth", hold);
    auto state = brivane::create_app_state();
    QVERIFY(state.has_value());
    {
      brivane::CatalogModel model;
      model.model_id = "held";
      model.filename = "held.pth";
      model.size_bytes = content.size();
      model.sha256 = brivane::sha256_hex(content);
      model.download_url = server.url("/held.pth");
      model.automated_download_allowed = true;
      auto catalog = brivane::lock_state((*state)->catalog);
      QVERIFY(catalog.has_value());
      (*catalog)->models = {model};
    }
    brivane::CommandTable table = brivane::build_command_table();
    brivane::DownloadClientOptions client;
    client.extra_ca_file = server.ca_file();
    brivane::register_download_commands(table, client);

    Bridge bridge(table);
    bridge.set_state(*state);
    QSignalSpy replies(&bridge, &Bridge::reply);
    bridge.invoke("d", "download_model", R"({"modelId":"held","acceptedTerms":false})");
    QTRY_COMPARE_WITH_TIMEOUT(server.count_requests("/held.pth"), std::size_t{1}, 60000);
    bridge.invoke("c", "cancel_download", R"({"modelId":"held"})");
    QCOMPARE(reply_to(replies, "c"), std::make_pair(true, QString("null")));
    QCOMPARE(reply_to(replies, "d"), std::make_pair(false, QString(R"("download cancelled")")));
  }

  // A playback copy is a task too: while its conversion runs, other calls are answered at once,
  // the cancel among them, and only then does the task answer.
  void answersOtherCallsWhileAPlaybackCopyRuns() {
    brivane::testing::TempHome home;
    auto state = brivane::create_app_state();
    QVERIFY(state.has_value());
    (*state)->engine_link = std::make_shared<HangingConverter>();
    const std::string video = (home.root() / "clip.mkv").native();
    std::ofstream(video) << "video";
    {
      auto db = brivane::lock_state((*state)->database);
      QVERIFY(db.has_value());
      QVERIFY(brivane::insert_media(**db, "m1", video, "clip.mkv", "video").value_or(false));
    }
    Bridge bridge(commands_);
    bridge.set_state(*state);
    // Whatever happens below, the conversion is stopped before the bridge waits for its pool.
    struct StopConversions {
      brivane::AppState& state;
      ~StopConversions() { brivane::close_playback_cache(state.playback_cache); }
    } stop{**state};
    QSignalSpy replies(&bridge, &Bridge::reply);
    QSignalSpy events(&bridge, &Bridge::event);
    bridge.invoke("p", "prepare_video_comparison",
                  R"({"mediaId":"m1","requestId":"r1","forceCompatible":false})");
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(events.begin(), events.end(),
                                         [](const QList<QVariant>& e) {
                                           return e.at(0).toString() == "video-comparison-progress";
                                         }),
                             60000);
    bridge.invoke("s", "get_snapshot", "{}");
    QVERIFY(reply_to(replies, "s").first);
    bridge.invoke("c", "cancel_video_comparison", R"({"requestId":"r1"})");
    QCOMPARE(reply_to(replies, "c"), std::make_pair(true, QString("null")));
    QCOMPARE(reply_to(replies, "p"),
             std::make_pair(false, QString(R"("Playback conversion cancelled.")")));
  }
};

QTEST_MAIN(BridgeTest)
#include "bridge_test.moc"
