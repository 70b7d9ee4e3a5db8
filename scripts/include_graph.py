#!/usr/bin/env python3
"""Checks the layering of src/ from its `#include` lines.

The bottom folders (base, json, platform) include no other folder of the project, and host/
includes only them. The subsystem folders (all but those, app, commands, shell and main.cpp)
include each other without a loop, whatever kind of file. Above that, each folder has two nodes: its models and its services. A file
is a service file when it includes the application state header directly, or includes a service
header of any folder; every other file is a model file. The graph of these nodes must have no
cycle, and no model file (a header that the application state includes, or a *_records file)
may reach the application state through its includes. Outside src/platform and src/shell a
header that is no file of the project must be on an allow-list: the C++ standard library and
the third-party libraries that folder is meant to use; the operating system is reached through
the platform's helpers. Every file under src/ is read, whatever its extension.
"""

import os
import re
import sys
from pathlib import Path

STATE = "app/app_state.h"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.MULTILINE)
BOTTOM = {"base", "json", "platform"}
# The folders each low folder may include; every other folder is above it.
MAY_INCLUDE = {"base": BOTTOM, "json": BOTTOM, "platform": BOTTOM, "host": BOTTOM | {"host"}}
# The folders that may call the operating system directly: they include any header.
OS_FOLDERS = {"platform", "shell"}
# The C++ standard library, but for <csignal> and <csetjmp>: signals and jumps are the process's
# business, which the platform owns.
STANDARD = set("""
algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex concepts
condition_variable coroutine deque exception execution expected filesystem flat_map flat_set
format forward_list fstream functional future generator initializer_list iomanip ios iosfwd
iostream istream iterator latch limits list locale map mdspan memory memory_resource mutex new
numbers numeric optional ostream print queue random ranges ratio regex scoped_allocator semaphore
set shared_mutex source_location span spanstream sstream stack stacktrace stdexcept stdfloat
stop_token streambuf string string_view strstream syncstream system_error thread tuple
type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant vector
version cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath cstdarg cstddef
cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype
""".split())
# The libraries every folder may use, and those of one folder: a name ending in "/" admits the
# library's headers under it.
EVERYWHERE = ("fmt/", "nlohmann/")
LIBRARIES = {
    "base": ("openssl/", "locale.h", "wctype.h"),  # digests and random bytes; a locale's case map
    "json": ("emmintrin.h",),  # the compiler's SSE2 intrinsics
    "queue": ("sqlite3.h", "locale.h", "wctype.h"),  # the job store; a locale's case map
    "host": ("brotli/", "openssl/"),  # the compressed page and its digests
    "updates": ("sodium.h", "zlib.h"),  # signatures and the payload's gzip stream
}


def header_allowed(where, header):
    if header in STANDARD:
        return True
    for name in EVERYWHERE + LIBRARIES.get(where, ()):
        if header == name or (name.endswith("/") and header.startswith(name)):
            return True
    return False
# Above the subsystems: the application state and start-up, the command table, the window.
ABOVE = {"app", "commands", "shell", "main"}


def resolve(src, rel, quote, inc):
    """The project file that an include names, relative to src, or None for any other header.
    A quoted name is looked up beside the including file first, as the compiler does."""
    candidates = [inc]
    if quote == '"':
        candidates.insert(0, os.path.join(os.path.dirname(rel), inc))
    for candidate in candidates:
        norm = os.path.normpath(candidate).replace(os.sep, "/")
        # A header that the build makes from a template "<name>.in" is the project's too.
        if not norm.startswith("../") and any((src / (norm + end)).is_file() for end in ("", ".in")):
            return norm
    return None


def read_includes(src, system=None):
    """Every file's includes of project files; `system` gets the other headers each names."""
    files = {}
    for path in sorted(src.rglob("*")):
        if not path.is_file():
            continue
        rel = path.relative_to(src).as_posix()
        # A template stands for the header that the build makes of it.
        rel = rel.removesuffix(".in")
        text = path.read_text(encoding="utf-8", errors="replace")
        found = [(inc, resolve(src, rel, quote, inc)) for quote, inc in INCLUDE.findall(text)]
        if system is not None:
            system[rel] = [inc for inc, project in found if project is None]
        files[rel] = [project for inc, project in found if project is not None and project != rel]
    return files


def folder(rel):
    return rel.split("/")[0] if "/" in rel else "main"


def reaches(files, start, target):
    """The include chain from start to target, or None."""
    seen = {start}
    stack = [(start, [start])]
    while stack:
        node, chain = stack.pop()
        for inc in files.get(node, []):
            if inc == target:
                return chain + [inc]
            if inc not in seen:
                seen.add(inc)
                stack.append((inc, chain + [inc]))
    return None


def service_files(files):
    services = {f for f, incs in files.items() if STATE in incs}
    changed = True
    while changed:
        changed = False
        for f, incs in files.items():
            if f not in services and any(i in services and not i.endswith(".cpp") for i in incs):
                services.add(f)
                changed = True
    return services


def find_cycle(edges):
    """One cycle of the node graph as a list of nodes, or None."""
    colour = {}
    for root in sorted(edges):
        if root in colour:
            continue
        colour[root] = 1
        stack = [(root, iter(sorted(edges[root])))]
        path = [root]
        while stack:
            node, it = stack[-1]
            nxt = next(it, None)
            if nxt is None:
                colour[node] = 2
                stack.pop()
                path.pop()
            elif colour.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            elif nxt not in colour:
                colour[nxt] = 1
                path.append(nxt)
                stack.append((nxt, iter(sorted(edges.get(nxt, ())))))
    return None


def report_cycle(title, edges, why):
    """Prints one cycle of the graph, each step with the include behind it; answers whether
    there was one."""
    cycle = find_cycle(edges)
    if cycle:
        print(f"{title}: " + " -> ".join(cycle))
        for a, b in zip(cycle, cycle[1:]):
            print(f"  {a} -> {b}: {why[(a, b)]}")
    return cycle is not None


def main():
    src = Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    system = {}
    files = read_includes(src, system)
    services = service_files(files)

    def node(rel):
        return f"{folder(rel)} {'services' if rel in services else 'models'}"

    edges = {}
    why = {}
    for f, incs in files.items():
        for inc in incs:
            a, b = node(f), node(inc)
            if a != b:
                edges.setdefault(a, set()).add(b)
                why.setdefault((a, b), f"{f} includes {inc}")
    status = 0

    for f, headers in system.items():
        if folder(f) not in OS_FOLDERS:
            for header in headers:
                if not header_allowed(folder(f), header):
                    print("system header outside src/platform and src/shell: "
                          f"{f} includes <{header}>")
                    status = 1

    for f, incs in files.items():
        allowed = MAY_INCLUDE.get(folder(f))
        for inc in incs if allowed is not None else ():
            if folder(inc) not in allowed:
                print(f"upward include: {f} includes {inc} "
                      f"({folder(f)}/ may include only {', '.join(sorted(allowed))})")
                status = 1

    subsystems = {}
    for f, incs in files.items():
        a = folder(f)
        if a in ABOVE or a in MAY_INCLUDE:
            continue
        for inc in incs:
            b = folder(inc)
            if b != a and b not in ABOVE and b not in MAY_INCLUDE:
                subsystems.setdefault(a, set()).add(b)
                why.setdefault((a, b), f"{f} includes {inc}")
    if report_cycle("include loop between subsystems", subsystems, why):
        status = 1
    if report_cycle("include cycle between folders", edges, why):
        status = 1

    if STATE in files:
        models = {STATE}
        stack = [STATE]
        while stack:
            for inc in files.get(stack.pop(), []):
                if inc not in models:
                    models.add(inc)
                    stack.append(inc)
        models.discard(STATE)
        models |= {f for f in files if re.search(r"_records\.(h|cpp)$", f)}
        for f in sorted(models):
            chain = reaches(files, f, STATE)
            if chain:
                print(f"model file includes the application state: {' -> '.join(chain)}")
                status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
