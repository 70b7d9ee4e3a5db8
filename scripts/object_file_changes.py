#!/usr/bin/env python3
"""Every change of the file system goes through src/platform: this reads what was compiled.

The text rule (file_changes.py) cannot see through macros, function pointers, using-declarations,
argument-dependent lookup or calls whose arguments live in variables; the objects can. For every
object compiled from the program's sources outside src/platform (src/ and the sources the build
generates for it; the tests, their tools and the benchmarks are not the program), this lists the
symbols it takes from a deny-list: the C library's calls that open, create, change or remove
files or run a program (with syscall and dlsym, which reach them without their names),
std::filesystem's changing functions and the file streams opened for writing, fmt's files, Qt's
file and folder changes, settings files, process starts and library lookups, and SQLite, which
writes the files it is told to (the job store's own files take it, named below). Inline
template instantiations are emitted as weak definitions in the object, so defined symbols count
as much as undefined ones.

Usage: object_file_changes.py BUILD_DIR
Objects are found through BUILD_DIR/compile_commands.json; a unity object's sources are read from
its generated .cxx file, and a finding in it is traced to its source file through the line
tables where the object has them.
"""

import json
import re
import shlex
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

# The C library's calls, by their exact (unmangled) names, with the 64-bit and fortified forms.
C_CALLS = """
open open64 openat openat64 creat creat64 __open_2 __open64_2 __openat_2 __openat64_2
fopen fopen64 freopen freopen64 tmpfile tmpfile64
mkdir mkdirat mkfifo mkfifoat mknod mknodat rmdir unlink unlinkat remove
rename renameat renameat2 link linkat symlink symlinkat
truncate truncate64 ftruncate ftruncate64
chmod fchmod fchmodat lchmod chown fchown lchown fchownat
utime utimes lutimes futimes futimens utimensat
mkdtemp mkstemp mkstemp64 mkstemps mkstemps64 mkostemp mkostemp64 mkostemps mkostemps64
posix_fallocate posix_fallocate64 fallocate fallocate64
system popen execl execle execlp execv execve execvp execvpe fexecve posix_spawn posix_spawnp
fork vfork clone clone3
syscall dlsym dlvsym
""".split()
# syscall() and a symbol looked up by name reach every call above without naming it.

FS_CHANGING = ("remove|remove_all|rename|copy|copy_file|copy_symlink|create_directory|"
               "create_directories|create_directory_symlink|create_symlink|create_hard_link|"
               "resize_file|permissions")

# (label, pattern on the demangled name). The label is what the allow-list names.
DENY = [(name, re.compile(re.escape(name) + r"$")) for name in C_CALLS] + [
    ("std::filesystem", re.compile(rf"std::filesystem::(?:__cxx11::)?(?:{FS_CHANGING})\(")),
    # The setter: the getter takes no time point.
    ("std::filesystem::last_write_time",
     re.compile(r"std::filesystem::(?:__cxx11::)?last_write_time\(.*time_point")),
    ("std::basic_ofstream", re.compile(r"std::basic_ofstream<.*>::(?:basic_ofstream|open)\(")),
    ("std::basic_fstream", re.compile(r"std::basic_fstream<.*>::(?:basic_fstream|open)\(")),
    # Opening a file buffer cannot say in its symbol whether it writes: every opening of one goes
    # through the platform's readers and writers.
    ("std::basic_filebuf::open", re.compile(r"std::basic_filebuf<.*>::open\(")),
    ("std::__basic_file::open", re.compile(r"std::__basic_file<.*>::(?:open|sys_open)\(")),
    ("QFile", re.compile(r"QFile::(?:remove|rename|copy|link|moveToTrash|resize|"
                         r"setPermissions)\(")),
    ("QFileDevice", re.compile(r"QFileDevice::(?:resize|setPermissions)\(")),
    ("QDir", re.compile(r"QDir::(?:mkdir|mkpath|rmdir|rmpath|remove|rename|"
                        r"removeRecursively)\(")),
    ("QSaveFile", re.compile(r"QSaveFile::")),
    ("QTemporaryFile", re.compile(r"QTemporaryFile::")),
    ("QTemporaryDir", re.compile(r"QTemporaryDir::")),
    ("QLockFile", re.compile(r"QLockFile::")),
    ("QLocalServer::removeServer", re.compile(r"QLocalServer::removeServer\(")),
    # A settings file of Qt's own, written when a value changes and when the object goes.
    ("QSettings", re.compile(r"QSettings::")),
    # Programs are started by the platform's process helpers only.
    ("QProcess", re.compile(r"QProcess::(?:start|startDetached|startCommand|execute|open)\(")),
    ("QLibrary", re.compile(r"QLibrary::(?:resolve|load)\(")),
    # fmt's files: output_file and the file classes open the path they are given.
    ("fmt::output_file", re.compile(r"fmt::(?:v\d+::)?output_file<")),
    ("fmt::file", re.compile(r"fmt::(?:v\d+::)?(?:file::file|buffered_file::buffered_file)\("
                             r".*cstring_view")),
    # SQLite opens, creates and writes the files it is told to (a database, its log, a copy made
    # with VACUUM INTO, an attached database): its calls, and the job store's connection's, which
    # run statements through it.
    ("SQLite", re.compile(r"sqlite3_\w+$|brivane::Sqlite(?:Db::(?:open|execute|execute_with_param|"
                          r"prepare|begin|checkpoint_truncate)|Statement::(?:step|run))\(")),
]

# Symbols one source file may take, with the reason: (file, label): reason.
ALLOWED = {
    ("src/shell/single_instance.cpp", "QLocalServer::removeServer"):
        "Qt's local server listens on a socket file of its own making; only Qt knows that file "
        "and removes the one a crashed owner left before it listens again",
    ("src/host/pack_web_assets.cpp", "std::basic_ofstream"):
        "the build's tool that writes the compressed page into a source file; it never runs in "
        "the program",
    ("src/host/pack_web_assets.cpp", "std::basic_filebuf::open"):
        "the build's tool, as above",
    ("src/host/pack_web_assets.cpp", "std::filesystem"):
        "the build's tool, as above: it replaces its output file by renaming",
    ("src/queue/sqlite.cpp", "SQLite"):
        "the job store's connection: SQLite itself creates and writes the store's file and its "
        "write-ahead log in the data folder, which the data folder's lock keeps to one program",
    ("src/queue/work_queue.cpp", "SQLite"):
        "the job store: its statements write the store's own file, and its copy for the backups "
        "(VACUUM INTO a path the backup names) is made by SQLite so that the log is included",
}

NM_LINE = re.compile(r"^(?P<obj>.*?\.o):(?P<addr>[0-9a-f]*)\s+(?P<kind>\S)\s+(?P<name>.*)$")


def deny_label(name):
    for label, pattern in DENY:
        if pattern.match(name):
            return label
    return None


def source_root(build):
    cache = build / "CMakeCache.txt"
    for line in cache.read_text(encoding="utf-8", errors="replace").splitlines():
        if line.startswith("CMAKE_HOME_DIRECTORY:"):
            return Path(line.split("=", 1)[1]).resolve()
    raise SystemExit(f"no CMAKE_HOME_DIRECTORY in {cache}")


def relative(path, root, build):
    """The path relative to the source tree; a generated source counts as part of the folder
    whose build folder made it."""
    path = path.resolve()
    for base in (build, root):
        try:
            return path.relative_to(base).as_posix()
        except ValueError:
            continue
    return path.as_posix()


def unity_sources(cxx):
    return [Path(m) for m in re.findall(r'^\s*#\s*include\s*"([^"]+)"', cxx.read_text(
        encoding="utf-8", errors="replace"), flags=re.M)]


def objects(build, root):
    """{object path: (the file compiled, [its sources relative to the tree])} for the program's
    objects; a unity file's sources are the files it includes."""
    entries = json.loads((build / "compile_commands.json").read_text(encoding="utf-8"))
    out = {}
    for entry in entries:
        directory = Path(entry["directory"])
        args = entry.get("arguments") or shlex.split(entry["command"])
        if "-o" not in args:
            continue
        obj = directory / args[args.index("-o") + 1]
        source = Path(entry["file"])
        if not source.is_absolute():
            source = directory / source
        sources = [source]
        if "/Unity/unity_" in source.as_posix() and source.exists():
            sources = unity_sources(source)
        rels = [relative(s, root, build) for s in sources]
        if not any(r.startswith("src/") and not r.startswith("src/platform/") for r in rels):
            continue
        if obj.exists():
            out[obj] = (source, rels)
    return out


def symbols(objs):
    """{object: [(kind, demangled name, mangled name)]} in one nm run per form."""
    args = sorted(str(o) for o in objs)
    demangled = subprocess.run(["nm", "-A", "-p", "-C", *args], capture_output=True, text=True,
                               check=True).stdout.splitlines()
    mangled = subprocess.run(["nm", "-A", "-p", *args], capture_output=True, text=True,
                             check=True).stdout.splitlines()
    out = defaultdict(list)
    for line, raw in zip(demangled, mangled):
        m, r = NM_LINE.match(line), NM_LINE.match(raw)
        if m and r:
            out[Path(m["obj"])].append((m["kind"], m["name"], r["name"]))
    return out


def first_line_file(obj):
    """The file of entry 1 in the object's line table, or None.

    A line program starts at file 1, which in a unity object is the first included source with
    code; binutils' readers take that start for the unit's own file (the generated .cxx, which
    holds no code), so a location there is read as this file."""
    dump = subprocess.run(["readelf", "--debug-dump=line", str(obj)], capture_output=True,
                          text=True, check=False).stdout
    dirs, table = {}, None
    for line in dump.splitlines():
        if "The Directory Table" in line:
            table = dirs
        elif "The File Name Table" in line:
            table = "files"
        elif "Line Number Statements" in line:
            break
        elif table is dirs:
            m = re.match(r"\s+(\d+)\s+(?:\(.*\):\s*)?(\S.*)$", line)
            if m:
                dirs[m.group(1)] = m.group(2)
        elif table == "files":
            m = re.match(r"\s+1\s+(\d+)\s+(?:\(.*\):\s*)?(\S.*)$", line)
            if m and m.group(1) in dirs:
                folder = Path(dirs[m.group(1)])
                if not folder.is_absolute() and "0" in dirs:
                    folder = Path(dirs["0"]) / folder
                return folder / m.group(2)
    return None


def referring_files(obj, mangled, source, root, build):
    """The source files whose code refers to `mangled` in `obj`, compiled from the unity file
    `source`, by the line tables at each relocation that names it; None when one of them cannot
    be traced."""
    relocs = subprocess.run(["readelf", "-rW", str(obj)], capture_output=True, text=True,
                            check=False).stdout
    by_section = defaultdict(list)
    section = None
    for line in relocs.splitlines():
        head = re.match(r"Relocation section '\.rela?(\S+)'", line)
        if head:
            section = head.group(1)
            continue
        fields = line.split()
        if section and len(fields) >= 5 and re.fullmatch(r"[0-9a-f]+", fields[0]) and \
                fields[4].split("@")[0] == mangled:
            by_section[section].append(fields[0])
    files = set()
    for section, offsets in by_section.items():
        if section.startswith(".debug"):
            continue
        lines = subprocess.run(["addr2line", "-e", str(obj), "-j", section, *offsets],
                               capture_output=True, text=True, check=False).stdout.splitlines()
        if len(lines) != len(offsets):
            return None
        for where in lines:
            file = where.rsplit(":", 1)[0]
            if file.startswith("??"):
                return None
            if Path(file).name == source.name:
                first = first_line_file(obj)
                if first is None:
                    return None
                file = str(first)
            files.add(relative(Path(file), root, build))
    return files or None


def main():
    if len(sys.argv) != 2:
        print("usage: object_file_changes.py BUILD_DIR", file=sys.stderr)
        return 2
    build = Path(sys.argv[1]).resolve()
    root = source_root(build)
    objs = objects(build, root)
    if not objs:
        print(f"no compiled objects of src/ in {build}: build it first")
        return 1
    status = 0
    for obj, syms in sorted(symbols(objs).items()):
        compiled, sources = objs[obj]
        seen = set()
        for kind, name, mangled in syms:
            # Calls are what an object takes from elsewhere (undefined) and the weak copies of
            # inline templates; its own definitions are no call (a unity object of the job store
            # defines the store's statements, and the compiler's split-off parts of them).
            if kind not in "UVvWw":
                continue
            label = deny_label(name)
            if label is None or name in seen:
                continue
            seen.add(name)
            if len(sources) == 1:
                files = set(sources)
            else:
                files = referring_files(obj, mangled, compiled, root, build)
            if files is not None:
                # Named: only the files that may not take it.
                files = {f for f in files if (f, label) not in ALLOWED}
                # Code inlined from a header (a library's destructor, say) is traced to that
                # header; in an object with a source that may take the symbol, it is that
                # source's.
                if any((s, label) in ALLOWED for s in sources):
                    files = {f for f in files if f in sources}
                if not files:
                    continue
            folders = sorted({s.rsplit("/", 1)[0] for s in sources})
            # Code inlined from a header is traced to the header.
            where = ", ".join(sorted(files or []))
            if not files or not files & set(sources):
                where += ("; " if where else "") + "one of " + ", ".join(sources)
            print(f"file-system change outside src/platform: {relative(obj, root, build)} "
                  f"(folder {', '.join(folders)}; {where}): {name}")
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
