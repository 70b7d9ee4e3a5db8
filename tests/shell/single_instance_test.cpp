// A later start's hand-off against a stand-in for the running instance that breaks the exchange
// in the ways a closing, crashing or stalled window does.
#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTest>
#include <QThread>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/single_instance.h"
#include "support/temp_folders.h"

using brivane::shell::SingleInstance;
using HandOff = SingleInstance::HandOff;

Q_DECLARE_METATYPE(HandOff)

// Named, not anonymous: the test class below has external linkage (the meta-object compiler
// needs it), and its lambdas capture these types.
namespace hand_off_test {

constexpr int kWaitMs = 30000;  // a failure guard only

// What the stand-in does after it has listened: one step after another on its own thread.
struct Owner {
  QLocalServer& server;
  std::shared_future<void> client_done;
  std::vector<std::string> lines;  // every line the later start sent, in order

  QLocalSocket* accept() {
    return server.waitForNewConnection(kWaitMs) ? server.nextPendingConnection() : nullptr;
  }
  bool read(QLocalSocket* socket) {
    while (!socket->canReadLine())
      if (!socket->waitForReadyRead(kWaitMs)) return false;
    lines.push_back(socket->readLine().trimmed().toStdString());
    return true;
  }
  void answer(QLocalSocket* socket, const char* line) {
    socket->write(QByteArray(line) + "\n");
    socket->waitForBytesWritten(kWaitMs);
  }
  // Reads the request and breaks the connection without an answer.
  void break_after_request() {
    QLocalSocket* socket = accept();
    if (!socket || !read(socket)) return;
    socket->abort();
  }
  // Answers "ready", reads the "go" and breaks the connection without an answer.
  void break_after_go() {
    QLocalSocket* socket = accept();
    if (!socket || !read(socket)) return;
    answer(socket, "ready");
    if (!read(socket)) return;
    socket->abort();
  }
  // The window closed: its socket is removed.
  void close() { server.close(); }
  // The process ended without cleaning up: its socket stays, and nobody listens on it.
  void crash() {
    const std::filesystem::path path = server.fullServerName().toStdString();
    std::filesystem::rename(path, path.string() + ".kept");
    server.close();
    std::filesystem::rename(path.string() + ".kept", path);
  }
  // Stopped: connections wait in the socket's backlog until the later start is done.
  void stall() { client_done.wait(); }
  // A working window: the request, "ready", the "go", "taken".
  void take() {
    QLocalSocket* socket = accept();
    if (!socket || !read(socket)) return;
    answer(socket, "ready");
    if (!read(socket)) return;
    answer(socket, "taken");
  }
};

using Script = std::function<void(Owner&)>;

}  // namespace hand_off_test

using hand_off_test::kWaitMs;
using hand_off_test::Owner;
using hand_off_test::Script;

class SingleInstanceTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void broken_exchange_data() {
    QTest::addColumn<Script>("script");
    QTest::addColumn<int>("give_up_ms");
    QTest::addColumn<HandOff>("expected");
    QTest::addColumn<int>("gos");  // the "go" lines the stand-in read
    // The owner went away before our "go": the data folder's lock decides who runs, at once.
    QTest::newRow("broken before the answer, then closed") << Script([](Owner& o) {
      o.break_after_request();
      o.close();
    }) << kWaitMs << HandOff::NoOwner << 0;
    QTest::newRow("broken before the answer, then crashed") << Script([](Owner& o) {
      o.break_after_request();
      o.crash();
    }) << kWaitMs << HandOff::NoOwner << 0;
    // Something still listens: tried again until the deadline.
    QTest::newRow("broken before the answer, then taken") << Script([](Owner& o) {
      o.break_after_request();
      o.take();
    }) << kWaitMs << HandOff::Taken << 1;
    QTest::newRow("broken before the answer, then stalled") << Script([](Owner& o) {
      o.break_after_request();
      o.stall();
    }) << 5000 << HandOff::NotTaken << 0;
    // The owner may have applied the request: never NoOwner, so this start does not apply it
    // again as the new owner.
    QTest::newRow("broken after the go, then closed") << Script([](Owner& o) {
      o.break_after_go();
      o.close();
    }) << 5000 << HandOff::NotTaken << 1;
    QTest::newRow("broken after the go, then crashed") << Script([](Owner& o) {
      o.break_after_go();
      o.crash();
    }) << 5000 << HandOff::NotTaken << 1;
  }

  void broken_exchange() {
    QFETCH(Script, script);
    QFETCH(int, give_up_ms);
    QFETCH(HandOff, expected);
    QFETCH(int, gos);

    brivane::testing::TempDir runtime("brivane-runtime-");
    brivane::testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    std::promise<bool> listening;
    std::promise<void> client_done;
    std::vector<std::string> lines;
    std::unique_ptr<QThread> owner_thread(
        QThread::create([&, done = client_done.get_future().share()] {
          QLocalServer server;
          const bool ok = server.listen(QString::fromStdString(SingleInstance::socket_path()));
          listening.set_value(ok);
          if (!ok) return;
          Owner owner{server, done, {}};
          script(owner);
          lines = owner.lines;
          done.wait();  // until the later start is done, so a socket that should stay stays
        }));
    owner_thread->start();
    const bool ok = listening.get_future().get();

    SingleInstance instance;
    const auto result =
        ok ? instance.hand_off({"id-1", {"brivane-zudu", "a.png"}, "/tmp"},
                               SingleInstance::Clock::now() + std::chrono::milliseconds(give_up_ms),
                               SingleInstance::Connect::Once)
           : HandOff::NotTaken;
    client_done.set_value();
    owner_thread->wait();

    QVERIFY(ok);
    QCOMPARE(result, expected);
    QCOMPARE(static_cast<int>(std::count(lines.begin(), lines.end(), "go")), gos);
  }

  // Without a runtime folder the socket lies in a folder only this user can reach: never under
  // a name in the shared temporary folder that another user could take first.
  void socket_without_a_runtime_folder_data() {
    QTest::addColumn<std::function<void(const std::filesystem::path&)>>("take");
    QTest::addColumn<bool>("in_temp");
    using Take = std::function<void(const std::filesystem::path&)>;
    QTest::newRow("nothing there") << Take([](const std::filesystem::path&) {}) << true;
    QTest::newRow("a private folder of ours") << Take([](const std::filesystem::path& p) {
      std::filesystem::create_directory(p);
      std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }) << true;
    QTest::newRow("a folder open to everyone") << Take([](const std::filesystem::path& p) {
      std::filesystem::create_directory(p);
      std::filesystem::permissions(p, std::filesystem::perms::all);
    }) << false;
    QTest::newRow("a link to a folder elsewhere") << Take([](const std::filesystem::path& p) {
      const auto elsewhere = p.parent_path() / "elsewhere";
      std::filesystem::create_directory(elsewhere);
      std::filesystem::permissions(elsewhere, std::filesystem::perms::owner_all);
      std::filesystem::create_directory_symlink(elsewhere, p);
    }) << false;
    QTest::newRow("a socket under the name") << Take([](const std::filesystem::path& p) {
      QLocalServer squatter;
      squatter.listen(QString::fromStdString(p.string()));
      std::filesystem::rename(p, p.string() + ".kept");  // the server removes its own at exit
      squatter.close();
      std::filesystem::rename(p.string() + ".kept", p);
    }) << false;
  }

  void socket_without_a_runtime_folder() {
    using Take = std::function<void(const std::filesystem::path&)>;
    QFETCH(Take, take);
    QFETCH(bool, in_temp);
    brivane::testing::TempDir temp("brivane-tmp-");
    brivane::testing::TempDir cache("brivane-cache-");
    brivane::testing::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
    env.set("TMPDIR", temp.path().string());
    env.set("XDG_CACHE_HOME", cache.path().string());
    const std::string own = "brivane-zudu-" + std::to_string(::getuid());
    take(temp / own);

    const std::filesystem::path folder = (in_temp ? temp.path() : cache.path()) / own;
    const std::string path = SingleInstance::socket_path();
    QCOMPARE(path, (folder / "instance.sock").string());
    QCOMPARE(std::filesystem::symlink_status(folder).type(), std::filesystem::file_type::directory);
    QCOMPARE(std::filesystem::status(folder).permissions() & std::filesystem::perms::mask,
             std::filesystem::perms::owner_all);

    // A later start reaches the running instance there.
    std::promise<bool> listening;
    std::promise<void> client_done;
    std::unique_ptr<QThread> owner_thread(
        QThread::create([&, done = client_done.get_future().share()] {
          QLocalServer server;
          const bool ok = server.listen(QString::fromStdString(path));
          listening.set_value(ok);
          if (!ok) return;
          Owner owner{server, done, {}};
          owner.take();
          done.wait();
        }));
    owner_thread->start();
    const bool ok = listening.get_future().get();
    SingleInstance instance;
    const auto result =
        ok ? instance.hand_off({"id-2", {"brivane-zudu", "b.png"}, "/tmp"},
                               SingleInstance::Clock::now() + std::chrono::milliseconds(kWaitMs),
                               SingleInstance::Connect::Once)
           : HandOff::NotTaken;
    client_done.set_value();
    owner_thread->wait();
    QVERIFY(ok);
    QCOMPARE(result, HandOff::Taken);
  }
};

QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"
