#!/usr/bin/env python3
"""Every change of the file system goes through src/platform, whose helpers refuse a path with a
NUL, follow no link where one would be wrong and name the call and the path in their errors.
Outside src/platform this fails on a call that changes the file system: std::filesystem's
(qualified, through a namespace alias, or after a using-directive), the C library's remove,
rename, tmpfile and fopen for writing, mkdtemp and mkstemp, posix_fallocate, syscall and dlsym,
output file streams and fmt::output_file, and Qt's settings files and process starts. Queries
(status, existence, listing a folder) may stay. Every file under src/ is read, whatever its
extension.
"""

import re
import sys
from pathlib import Path

# Build-time tools that never run in the program, named one by one.
EXEMPT = {"host/pack_web_assets.cpp"}
CHANGING = ("remove|remove_all|rename|create_directory|create_directories|copy|copy_file|"
            "copy_symlink|create_symlink|create_hard_link|create_directory_symlink|"
            "last_write_time|permissions|resize_file")
ALIAS = re.compile(r"namespace\s+(\w+)\s*=\s*(?:::)?std::filesystem\s*;")
USING = re.compile(r"using\s+namespace\s+(?:::)?std::filesystem\s*;")
USING_ONE = re.compile(rf"using\s+(?:::)?std::filesystem::({CHANGING})\s*;")
C_CALLS = [
    # remove(path) and rename(from, to) of <cstdio>: the algorithm std::remove takes three.
    re.compile(r"(?<![\w.>])(?:std)?::remove\s*\((?:[^,()]|\([^()]*\))*\)"),
    re.compile(r"(?<![\w.>])(?:std)?::rename\s*\("),
    re.compile(r"(?<![\w.>:])(?:(?:std)?::)?(?:tmpfile|mkdtemp|mkstemps?|mkostemps?)\s*\("),
    re.compile(r"(?<![\w.>:])(?:(?:std)?::)?fopen\s*\([^;]*?,\s*\"[^\"]*[wa+][^\"]*\""),
    re.compile(r"\bstd::(?:ofstream|fstream|basic_ofstream|basic_fstream)\b"),
    re.compile(r"(?<![\w.>:])(?:::)?(?:posix_)?fallocate(?:64)?\s*\("),
    # A system call or a symbol looked up by name reaches any of the calls above unnamed.
    re.compile(r"(?<![\w.>:])(?:::)?(?:syscall|dlv?sym)\s*\("),
    re.compile(r"\bfmt::(?:v\d+::)?output_file\b"),
    # Qt's settings file and process starts: programs start through the platform too.
    re.compile(r"\bQ(?:Settings|Process)\b"),
]


def strip_comments(text):
    """The text with // and /* */ comments blanked, line breaks kept."""
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def findings(rel, text):
    code = strip_comments(text)
    names = ["std::filesystem"] + [re.escape(a) for a in ALIAS.findall(code)]
    patterns = [re.compile(rf"(?<![\w:])(?:::)?(?:{'|'.join(names)})::({CHANGING})\s*\(")]
    if USING.search(code):
        patterns.append(re.compile(rf"(?<![\w.>:])({CHANGING})\s*\("))
    patterns.append(USING_ONE)
    patterns += C_CALLS
    out = []
    for pattern in patterns:
        for match in pattern.finditer(code):
            line = code.count("\n", 0, match.start()) + 1
            out.append((line, match.group(0).strip()))
    return sorted(set(out))


def main():
    src = Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    status = 0
    for path in sorted(src.rglob("*")):
        if not path.is_file():
            continue
        rel = path.relative_to(src).as_posix()
        if rel.startswith("platform/") or rel in EXEMPT:
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for line, call in findings(rel, text):
            print(f"file-system change outside src/platform: src/{rel}:{line}: {call}")
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
