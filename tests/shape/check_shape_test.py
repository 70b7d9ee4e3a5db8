#!/usr/bin/env python3
"""scripts/check-shape on a copy of the tree: the tree as it stands passes, and each planted
violation fails with its own finding."""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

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
        for script in ("check-shape", "include_graph.py", "file_changes.py"):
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


if __name__ == "__main__":
    sys.exit(unittest.main())
