#!/usr/bin/env python3
"""scripts/check-shape on a copy of the tree: the tree as it stands passes, and each planted
violation fails with its own finding. Its check of compiled objects passes on the build named by
BRIVANE_BUILD_DIR and fails on each form planted and compiled as that build compiles."""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
# The build whose objects the compiled check reads and whose compile commands build the planted
# files; without it only the rules on the text are tested.
BUILD = Path(os.environ["BRIVANE_BUILD_DIR"]) if os.environ.get("BRIVANE_BUILD_DIR") else None

# (name, {file: text appended, or written when the file is new}, the finding expected).
CASES = [
    ("bottom folder includes the application state through a header of its own",
     {"src/base/zz_cycle.h": '#pragma once\n#include "app/app_state.h"\n',
      "src/base/app_error.cpp": '#include "base/zz_cycle.h"\n'},
     "upward include: base/zz_cycle.h includes app/app_state.h"),
    ("json includes a subsystem",
     {"src/json/writer.cpp": '#include "catalog/catalog_records.h"\n'},
     "upward include: json/writer.cpp includes catalog/catalog_records.h"),
    ("platform includes host, by a path relative to itself",
     {"src/platform/files.cpp": '#include "../host/app_paths.h"\n'},
     "upward include: platform/files.cpp includes host/app_paths.h"),
    ("base includes the shell in angle brackets",
     {"src/base/text.cpp": "#include <shell/run.h>\n"},
     "upward include: base/text.cpp includes shell/run.h"),
    ("host includes a subsystem",
     {"src/host/app_paths.cpp": '#include "settings/settings_records.h"\n'},
     "upward include: host/app_paths.cpp includes settings/settings_records.h"),
    ("host includes the application on top of it",
     {"src/host/launch_options.h": '#include "app/app_state.h"\n'},
     "upward include: host/launch_options.h includes app/app_state.h"),
    ("a records file reaches the application state through a service header",
     {"src/settings/zz_records.h": '#pragma once\n#include "settings/settings_service.h"\n'},
     "model file includes the application state: settings/zz_records.h -> "
     "settings/settings_service.h -> app/app_state.h"),
    ("a subsystem's models include a model of the application above them",
     {"src/engine/zz_plant.h": '#pragma once\n#include "app/backup.h"\n',
      "src/engine/engine_records.h": '#include "engine/zz_plant.h"\n'},
     "include cycle between folders"),
    ("an engine service settles the updates' pending activation",
     {"src/engine/zz_plant.cpp": '#include "updates/pending_activation.h"\n'},
     "engine/zz_plant.cpp includes updates/pending_activation.h"),
    ("the catalog's commands remove editing models",
     {"src/catalog/model_commands.cpp": '#include "editing/edit_removal.h"\n'},
     "include loop between subsystems: "),
    ("a system header outside the platform and the shell",
     {"src/catalog/catalog_records.cpp": "#include <sys/stat.h>\n"},
     "system header outside src/platform and src/shell: catalog/catalog_records.cpp includes "
     "<sys/stat.h>"),
    ("<dirent.h> in a subsystem",
     {"src/catalog/catalog_records.cpp": "#include <dirent.h>\n"},
     "system header outside src/platform and src/shell: catalog/catalog_records.cpp includes "
     "<dirent.h>"),
    ("<signal.h> in a subsystem",
     {"src/engine/engine_records.h": "#include <signal.h>\n"},
     "system header outside src/platform and src/shell: engine/engine_records.h includes "
     "<signal.h>"),
    ("<poll.h> in a subsystem, in quotes",
     {"src/queue/media_files.cpp": '#include "poll.h"\n'},
     "system header outside src/platform and src/shell: queue/media_files.cpp includes <poll.h>"),
    ("a library in a folder not meant to use it",
     {"src/catalog/model_library.cpp": "#include <sqlite3.h>\n"},
     "system header outside src/platform and src/shell: catalog/model_library.cpp includes "
     "<sqlite3.h>"),
    ("a system header in a file of another extension",
     {"src/settings/zz_plant.ipp": "#include <sys/socket.h>\n"},
     "system header outside src/platform and src/shell: settings/zz_plant.ipp includes "
     "<sys/socket.h>"),
    ("base reaches the application state through a .inc file",
     {"src/base/zz_plant.inc": '#include "app/app_state.h"\n',
      "src/base/text.cpp": '#include "base/zz_plant.inc"\n'},
     "upward include: base/zz_plant.inc includes app/app_state.h"),
    ("base reaches the application state through a .hpp file",
     {"src/base/zz_plant.hpp": '#pragma once\n#include "app/app_state.h"\n',
      "src/base/text.h": '#include "base/zz_plant.hpp"\n'},
     "upward include: base/zz_plant.hpp includes app/app_state.h"),
    ("std::filesystem::remove outside the platform",
     {"src/catalog/model_library.cpp":
      "static void zz(const std::filesystem::path& p) { std::filesystem::remove(p); }\n"},
     "file-system change outside src/platform: src/catalog/model_library.cpp:"),
    ("rename through a namespace alias outside the platform",
     {"src/catalog/model_commands.cpp":
      "static void zz(const fs::path& p) { fs::rename(p, p.string() + \".old\"); }\n"},
     "file-system change outside src/platform: src/catalog/model_commands.cpp:"),
    ("a folder made after a using-directive, in a .inc file",
     {"src/queue/zz_plant.inc":
      "using namespace std::filesystem;\ninline void zz() { create_directories(\"x\"); }\n"},
     "file-system change outside src/platform: src/queue/zz_plant.inc:3: create_directories("),
    ("the C library's remove outside the platform",
     {"src/engine/engine_records.cpp": "static void zz(const char* p) { std::remove(p); }\n"},
     "file-system change outside src/platform: src/engine/engine_records.cpp:"),
    ("fmt's output file",
     {"src/benchmark/benchmark_records.cpp":
      'static void zz(const char* p) { auto out = fmt::output_file(p); out.print("x"); }\n'},
     "file-system change outside src/platform: src/benchmark/benchmark_records.cpp:"),
    ("a detached process started from the shell",
     {"src/shell/run.cpp": 'static void zz() { QProcess::startDetached("rm", {"-rf", "x"}); }\n'},
     "file-system change outside src/platform: src/shell/run.cpp:"),
    ("a value written to Qt's settings file",
     {"src/shell/bridge.cpp": 'static void zz() { QSettings().setValue("k", 1); }\n'},
     "file-system change outside src/platform: src/shell/bridge.cpp:"),
    ("unlinkat as a system call",
     {"src/updates/update_download.cpp":
      "static long zz(const char* p) { return syscall(SYS_unlinkat, AT_FDCWD, p, 0); }\n"},
     "file-system change outside src/platform: src/updates/update_download.cpp:"),
    ("space allocated to a file",
     {"src/downloads/model_download.cpp":
      "static int zz(int fd) { return ::posix_fallocate(fd, 0, 4096); }\n"},
     "file-system change outside src/platform: src/downloads/model_download.cpp:"),
    ("unlink looked up by name",
     {"src/app/backup.cpp": 'static void* zz() { return dlsym(RTLD_DEFAULT, "unlink"); }\n'},
     "file-system change outside src/platform: src/app/backup.cpp:"),
    ("Qt outside the shell, in a .inc file",
     {"src/catalog/zz_plant.inc": "#include <QFile>\n"},
     "Qt is included outside src/shell"),
    ("Qt outside the shell",
     {"src/catalog/model_library.cpp": "#include <QString>\n"},
     "Qt is included outside src/shell"),
    ("SQL outside the job store",
     {"src/catalog/model_library.cpp": 'static const char* zz = "SELECT 1";\n'},
     "SQL outside the job store"),
    ("a test file that no CMakeLists.txt builds",
     {"tests/unit/zz/CMakeLists.txt": "", "tests/unit/zz/zz_plant_test.cpp": ""},
     "not registered in tests/unit/zz/CMakeLists.txt: tests/unit/zz/zz_plant_test.cpp"),
    ("a test file whose name ends another one's",
     {"tests/unit/zz/CMakeLists.txt": "add_executable(zz files_test.cpp)\n",
      "tests/unit/zz/files_test.cpp": "", "tests/unit/zz/les_test.cpp": ""},
     "not registered in tests/unit/zz/CMakeLists.txt: tests/unit/zz/les_test.cpp"),
]


# Planted text that the check must let pass: queries of the file system, the algorithm
# std::remove, the standard library and a folder's own libraries.
ALLOWED = {
    "src/queue/media_files.cpp":
        "#include <sqlite3.h>\n#include <cstdio>\n"
        "static bool zz(const fs::path& p) { return std::filesystem::exists(p); }\n"
        "static void zz2(std::vector<int>& v) { v.erase(std::remove(v.begin(), v.end(), 1), "
        "v.end()); }\n"
        "// std::filesystem::remove(p) in a comment\n",
    "src/updates/zz_plant.cpp": "#include <sodium.h>\n#include <zlib.h>\n#include <fmt/format.h>\n",
}


def check_copy(plants):
    """Runs check-shape on a copy of src/ and the script with the plants added: its exit status
    and output."""
    with tempfile.TemporaryDirectory(prefix="check-shape-") as tmp:
        root = Path(tmp)
        shutil.copytree(ROOT / "src", root / "src")
        (root / "scripts").mkdir()
        for script in ("check-shape", "include_graph.py", "file_changes.py",
                       "object_file_changes.py"):
            shutil.copy2(ROOT / "scripts" / script, root / "scripts" / script)
        (root / "tests").mkdir()
        (root / "bench").mkdir()
        for rel, text in plants.items():
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            with path.open("a", encoding="utf-8") as out:
                out.write("\n" + text)
        run = subprocess.run([str(root / "scripts" / "check-shape")], capture_output=True,
                             text=True, check=False)
        return run.returncode, run.stdout + run.stderr


class CheckShape(unittest.TestCase):
    def test_the_tree_passes(self):
        status, output = check_copy({})
        self.assertEqual(status, 0, output)

    def test_what_a_folder_may_use_passes(self):
        status, output = check_copy(ALLOWED)
        self.assertEqual(status, 0, output)

    def test_each_planted_violation_fails(self):
        for name, plants, finding in CASES:
            with self.subTest(name):
                status, output = check_copy(plants)
                self.assertEqual(status, 1, output)
                self.assertIn(finding, output)


# Forms that change the file system, compiled as the build compiles a file of their folder:
# (name, folder, source, what the finding names, as a pattern). The text rule misses most of
# them.
FS = "#include <filesystem>\nnamespace fs = std::filesystem;\n"
COMPILED = [
    ("::unlink with no new include", "src/catalog",
     '#include "platform/files.h"\nint zz_plant(const char* p) { return ::unlink(p); }\n',
     r": unlink$"),
    ("::rmdir with no new include", "src/catalog",
     '#include "platform/files.h"\nint zz_plant(const char* p) { return ::rmdir(p); }\n',
     r": rmdir$"),
    ("remove_all unqualified, found through the path", "src/queue",
     FS + "void zz_plant(const fs::path& p) { remove_all(p); }\n",
     r": std::filesystem::remove_all\("),
    ("a call through a macro", "src/engine",
     FS + "#define ZZ_GONE(p) fs::remove(p)\nvoid zz_plant(const fs::path& p) { ZZ_GONE(p); }\n",
     r": std::filesystem::remove\("),
    ("a call through a function pointer", "src/engine",
     "#include <cstdio>\nint (*zz_gone)(const char*) = &std::remove;\n"
     "int zz_plant(const char* p) { return zz_gone(p); }\n",
     r": remove$"),
    ("an alias's using-declaration", "src/settings",
     FS + "using fs::rename;\n"
     "void zz_plant(const fs::path& a, const fs::path& b) { rename(a, b); }\n",
     r": std::filesystem::rename\("),
    ("fopen with its mode in a variable", "src/updates",
     "#include <cstdio>\nstd::FILE* zz_plant(const char* p, const char* mode) "
     "{ return std::fopen(p, mode); }\n",
     r": fopen(64)?$"),
    ("freopen", "src/updates",
     "#include <cstdio>\nvoid zz_plant(const char* p) { (void)std::freopen(p, \"w\", stdout); }\n",
     r": freopen(64)?$"),
    ("a shell's rm", "src/app",
     '#include <cstdlib>\nint zz_plant() { return std::system("rm -rf /tmp/zz"); }\n',
     r": system$"),
    ("popen", "src/app",
     '#include <cstdio>\nvoid zz_plant() { (void)popen("touch zz", "r"); }\n',
     r": popen$"),
    ("std::wofstream", "src/benchmark",
     '#include <fstream>\nvoid zz_plant(const char* p) { std::wofstream out(p); out << L"x"; }\n',
     r": std::(basic_ofstream<wchar_t.*>::basic_ofstream|basic_filebuf<wchar_t.*>::open)\("),
    ("std::ofstream", "src/benchmark",
     '#include <fstream>\nvoid zz_plant(const char* p) { std::ofstream out(p); out << "x"; }\n',
     r": std::(basic_ofstream<char,.*>::basic_ofstream|basic_filebuf<char,.*>::open)\("),
    ("a file stream of a character type the library has no copy of", "src/benchmark",
     "#include <fstream>\nvoid zz_plant(const char* p) "
     "{ std::basic_ofstream<char8_t> out(p); out.put(u8'x'); }\n",
     r": std::(basic_ofstream<char8_t.*>::basic_ofstream|basic_filebuf<char8_t.*>::open|"
     r"__basic_file<char>::open)\("),
    ("std::filebuf::open for writing", "src/downloads",
     "#include <fstream>\nbool zz_plant(const char* p) "
     "{ std::filebuf out; return out.open(p, std::ios::out) != nullptr; }\n",
     r": std::basic_filebuf<char,.*>::open\("),
    ("a file's time set", "src/editing",
     FS + "void zz_plant(const fs::path& p) "
     "{ fs::last_write_time(p, fs::file_time_type::clock::now()); }\n",
     r": std::filesystem::last_write_time\("),
    ("QFile::remove in the shell", "src/shell",
     "#include <QFile>\nbool zz_plant(const QString& p) { return QFile::remove(p); }\n",
     r": QFile::remove\("),
    ("QFile::rename in the shell", "src/shell",
     "#include <QFile>\nbool zz_plant(const QString& a, const QString& b) "
     "{ return QFile::rename(a, b); }\n",
     r": QFile::rename\("),
    ("QDir::mkpath in the shell", "src/shell",
     "#include <QDir>\nbool zz_plant(const QString& p) { return QDir().mkpath(p); }\n",
     r": QDir::mkpath\("),
    ("QDir::removeRecursively in the shell", "src/shell",
     "#include <QDir>\nbool zz_plant(const QString& p) { return QDir(p).removeRecursively(); }\n",
     r": QDir::removeRecursively\("),
    ("QSaveFile::commit in the shell", "src/shell",
     "#include <QSaveFile>\nbool zz_plant(QSaveFile& f) { return f.commit(); }\n",
     r": QSaveFile::commit\("),
    ("fmt::output_file", "src/benchmark",
     '#include <fmt/os.h>\nvoid zz_plant(const char* p) '
     '{ auto out = fmt::output_file(p); out.print("x"); }\n',
     r": fmt::(v\d+::)?(output_file<.*>|file::file)\("),
    ("syscall(SYS_unlinkat, ...)", "src/updates",
     "#include <fcntl.h>\n#include <sys/syscall.h>\n#include <unistd.h>\n"
     "long zz_plant(const char* p) { return syscall(SYS_unlinkat, AT_FDCWD, p, 0); }\n",
     r": syscall$"),
    ("posix_fallocate", "src/downloads",
     "#include <fcntl.h>\nint zz_plant(int fd) { return posix_fallocate(fd, 0, 4096); }\n",
     r": posix_fallocate(64)?$"),
    ("dlsym(..., \"unlink\")", "src/engine",
     '#include <dlfcn.h>\nusing Zz = int (*)(const char*);\n'
     'int zz_plant(const char* p) '
     '{ return reinterpret_cast<Zz>(dlsym(RTLD_DEFAULT, "unlink"))(p); }\n',
     r": dlsym$"),
    ("SQLite outside the job store's connection", "src/queue",
     "#include <sqlite3.h>\nint zz_plant(sqlite3* db) "
     "{ return sqlite3_exec(db, \"VACUUM INTO '/tmp/zz'\", nullptr, nullptr, nullptr); }\n",
     r": sqlite3_exec$"),
    ("the job store's copy outside the job store", "src/app",
     '#include "queue/sqlite.h"\nbool zz_plant(brivane::SqliteDb& db, std::string_view p) '
     '{ return db.execute_with_param("VACUUM INTO ?1", p).has_value(); }\n',
     r": brivane::SqliteDb::execute_with_param\("),
    ("QProcess::startDetached in the shell", "src/shell",
     '#include <QProcess>\nbool zz_plant(const QString& p) '
     '{ return QProcess::startDetached("rm", {p}); }\n',
     r": QProcess::startDetached\("),
    ("QSettings::setValue in the shell", "src/shell",
     '#include <QSettings>\nvoid zz_plant(QSettings& s) { s.setValue("zz", 1); }\n',
     r": QSettings::setValue\("),
    ("QLocalServer::removeServer outside the one file allowed it", "src/shell",
     "#include <QLocalServer>\nbool zz_plant(const QString& n) "
     "{ return QLocalServer::removeServer(n); }\n",
     r": QLocalServer::removeServer\("),
]

# Compiled forms the check lets pass: queries, the algorithm std::remove, and in the files named
# for them the symbols allowed there, beside a file read.
COMPILED_ALLOWED = [
    ("src/queue/zz_allowed.cpp",
     FS + "#include <algorithm>\n#include <vector>\n"
     "bool zz_allowed(const fs::path& p, std::vector<int>& v) {\n"
     "  v.erase(std::remove(v.begin(), v.end(), 1), v.end());\n"
     "  (void)fs::last_write_time(p);\n"
     "  for (const auto& e : fs::directory_iterator(p)) (void)e;\n"
     "  return fs::exists(p) && fs::is_regular_file(fs::status(p));\n}\n"),
    ("src/queue/sqlite.cpp",
     "#include <sqlite3.h>\nint zz_allowed(sqlite3* db) "
     "{ return sqlite3_exec(db, \"PRAGMA user_version\", nullptr, nullptr, nullptr); }\n"),
    ("src/queue/work_queue.cpp",
     '#include "queue/sqlite.h"\nbool zz_allowed(brivane::SqliteDb& db, std::string_view p) '
     '{ return db.execute_with_param("VACUUM INTO ?1", p).has_value(); }\n'),
    ("src/shell/single_instance.cpp",
     "#include <QFile>\n#include <QLocalServer>\nbool zz_allowed(const QString& n) "
     "{ return QLocalServer::removeServer(n); }\n"
     "QByteArray zz_allowed_read(const QString& p) "
     "{ QFile f(p); return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray(); }\n"),
]


def build_commands():
    """{folder under src/: the build's compile command of one of its files, as arguments}."""
    commands = {}
    for entry in json.loads((BUILD / "compile_commands.json").read_text(encoding="utf-8")):
        args = entry.get("arguments") or shlex.split(entry["command"])
        if "-o" not in args:
            continue
        match = re.match(r"(src/[^/]+)/CMakeFiles/", args[args.index("-o") + 1])
        if match and not match.group(1).endswith("platform"):
            commands.setdefault(match.group(1), args)
    return commands


def compile_plant(command, source, obj):
    """Compiles `source` into `obj` as `command` compiles its own file; warnings are not the
    test's concern."""
    args = list(command)
    at = args.index("-o")
    del args[at:at + 2]
    if "-c" in args:
        at = args.index("-c")
        del args[at:at + 2]
    args = [a for a in args if a != "-Werror" and not a.startswith("-M")]
    if not any(a.startswith("-g") for a in args):
        args.append("-g1")
    obj.parent.mkdir(parents=True, exist_ok=True)
    run = subprocess.run(args + ["-o", str(obj), "-c", str(source)], capture_output=True,
                         text=True, check=False)
    return run.returncode, run.stderr


@unittest.skipUnless(BUILD and (BUILD / "compile_commands.json").exists(),
                     "no build folder (BRIVANE_BUILD_DIR)")
class CompiledFileChanges(unittest.TestCase):
    """The check on compiled objects: each planted form, compiled alone into a build folder of
    its own beside a copy of the tree, fails naming its object, folder and symbol; the allowed
    forms and the real build pass."""

    def test_the_build_passes(self):
        run = subprocess.run([sys.executable, str(ROOT / "scripts" / "object_file_changes.py"),
                              str(BUILD)], capture_output=True, text=True, check=False)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_each_planted_form_fails_and_the_allowed_pass(self):
        commands = build_commands()
        with tempfile.TemporaryDirectory(prefix="check-shape-objects-") as tmp:
            root = Path(tmp)
            build = root / "build"
            build.mkdir()
            (build / "CMakeCache.txt").write_text(f"CMAKE_HOME_DIRECTORY:INTERNAL={root}\n")
            # The shell's forms share one object: Qt's headers are most of their compile time,
            # and each form takes a symbol of its own. Every other form has an object of its own.
            files, plants = {}, []  # plants: (name, or None when allowed; source; pattern)
            for index, (name, folder, text, pattern) in enumerate(COMPILED):
                rel = f"{folder}/zz_plants.cpp" if folder == "src/shell" else \
                    f"{folder}/zz_plant_{index}.cpp"
                files[rel] = files.get(rel, "") + text.replace("zz_plant", f"zz_plant_{index}")
                plants.append((name, rel, pattern))
            for rel, text in COMPILED_ALLOWED:
                files[rel] = text
                plants.append((None, rel, None))
            # Unity objects: the allowed file beside one that may not take the same symbol, and
            # after one that takes nothing.
            files["src/shell/zz_unity.cpp"] = (
                "#include <QLocalServer>\n"
                "bool zz_unity(const QString& n) { return QLocalServer::removeServer(n); }\n")
            files["src/shell/zz_unity_quiet.cpp"] = (
                "#include <QString>\nint zz_unity_quiet(const QString& n) { return n.size(); }\n")
            unity = {"unity_0_cxx.cxx": ["src/shell/single_instance.cpp", "src/shell/zz_unity.cpp"],
                     "unity_1_cxx.cxx": ["src/shell/zz_unity_quiet.cpp",
                                         "src/shell/single_instance.cpp"]}

            entries, jobs = [], []
            for rel, text in files.items():
                source = root / rel
                source.parent.mkdir(parents=True, exist_ok=True)
                source.write_text(text)
            objects = [(rel, root / rel) for rel in files if "zz_unity" not in rel]
            for name, included in unity.items():
                cxx = build / "src/shell/CMakeFiles/zz_unity.dir/Unity" / name
                cxx.parent.mkdir(parents=True, exist_ok=True)
                cxx.write_text("".join(f'#include "{root / rel}"\n' for rel in included))
                objects.append(("src/shell/" + name, cxx))
            skipped = set()
            for rel, source in objects:
                folder = rel.rsplit("/", 1)[0]
                if folder not in commands:
                    skipped.add(rel)
                    continue
                obj = build / folder / "CMakeFiles" / "zz.dir" / (source.name + ".o")
                jobs.append((commands[folder], source, obj))
                entries.append({"directory": str(build), "file": str(source),
                                "command": f"c++ -o {obj} -c {source}"})
            (build / "compile_commands.json").write_text(json.dumps(entries))

            with ThreadPoolExecutor(max_workers=max(2, os.cpu_count() or 2)) as pool:
                for (status, errors), (_, source, _) in zip(
                        pool.map(lambda job: compile_plant(*job), jobs), jobs):
                    self.assertEqual(status, 0, f"{source}: {errors}")

            run = subprocess.run([sys.executable,
                                  str(ROOT / "scripts" / "object_file_changes.py"), str(build)],
                                 capture_output=True, text=True, check=False)
            output = run.stdout + run.stderr
            self.assertEqual(run.returncode, 1, output)
            lines = output.splitlines()
            for name, rel, pattern in plants:
                if rel in skipped:
                    continue
                with self.subTest(name or f"allowed: {rel}"):
                    mine = [line for line in lines if f"{Path(rel).name}.o " in line]
                    if name is None:
                        self.assertEqual(mine, [], output)
                        continue
                    folder = rel.rsplit("/", 1)[0]
                    self.assertTrue(any(f"(folder {folder}; {rel}): " in line and
                                        re.search(pattern, line) for line in mine), output)
            if "src/shell" in commands:
                with self.subTest("unity objects: only the allowed file may take the symbol"):
                    mine = [line for line in lines if "unity_0_cxx.cxx.o " in line]
                    self.assertEqual(len(mine), 1, output)
                    self.assertIn("; src/shell/zz_unity.cpp): QLocalServer::removeServer(",
                                  mine[0])
                    self.assertEqual([line for line in lines if "unity_1_cxx.cxx.o " in line],
                                     [], output)


if __name__ == "__main__":
    sys.exit(unittest.main())
