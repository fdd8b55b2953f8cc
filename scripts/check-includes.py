#!/usr/bin/env python3
"""Fails when a source includes across a forbidden edge of the layers (docs/layout.md).

Each library owns a folder and exports one include prefix (its include/<prefix>/ folder). A
file may include its own library's headers, the public headers of the libraries its library
may use (the closure of the edges below), and its own folder's private headers by bare name.
vxm's feature edges are read from the vxm_feature() lines of tools/vxm/CMakeLists.txt, so a
new subsystem is checked as soon as it is declared there. Operating-system, GUI and crypto
headers belong to the one layer that wraps them.
"""
import os
import re
import subprocess
import sys

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# folder -> (library, exported include prefix or None, libraries it may use)
LIBS = {
    "platform/posix": ("platform", None, []),
    "platform/include/plat": ("platform", "plat", []),
    # The GUI toolkits' layers stand on base: they wrap a toolkit, not the operating system's
    # core, and take base's HTTP, crypto and contexts.
    "platform/gui": ("platform_gui", "platgui", ["base", "platform"]),
    "platform/gtk": ("platform_gtk", "platgtk", ["base", "platform"]),
    "base": ("base", "base", ["platform"]),
    "update": ("update", "update", ["base", "platform"]),
    # Debian's chromium driven over its debugging pipe: below the terminal and vxm alike.
    "chromium": ("chromium", "chromium", ["base", "platform"]),
    # The desktop app's side of updates sits above the shell, as its panes do.
    "update/desk": ("deskupdate", "deskupdate", ["update", "deskshell", "platform_gtk", "base", "platform"]),
    "tools/devservice": ("devservice", None, ["base", "platform"]),
    "tests/harness": ("test_harness", "harness", ["base", "platform"]),
    # The full-screen client's tests read its screen through the headless screen model.
    "tests/integration": ("integration_test", None, ["test_harness", "vxm_screen", "base", "platform"]),
    # The differential test of the two screen models: a leaf above both, used by nothing.
    # Stand-ins for the programs a test plays against (an embedded pane, say).
    "tests/tools": ("test_tools", None, []),
    "tests/screens": ("screens_test", None, ["vxm_screen", "term_core", "base", "platform"]),
    "terminal/core": ("term_core", "term", ["base", "platform"]),
    "terminal/render": ("term_render", "render", ["term_core", "platform_gui", "base", "platform"]),
    "terminal/ui": ("term_ui", "ui", ["term_render", "term_core", "platform_gui", "base", "platform"]),
    # The panes that are no terminal (the browser tab): above the renderer, beside the pointer's layer.
    "terminal/panes": ("term_panes", "termpanes", ["term_render", "term_core", "platform_gui", "chromium", "base",
                                               "platform"]),
    "terminal/app": ("termapp", "termapp", ["update", "chromium", "term_panes", "term_ui", "term_render", "term_core", "platform_gui", "base", "platform"]),
    "terminal": ("vexmoor", None, ["termapp", "update", "chromium", "term_panes", "term_ui", "term_render", "term_core", "platform_gui", "base",
                                   "platform"]),
    "desktop/shell": ("deskshell", "deskshell", ["platform_gtk", "base", "platform"]),
    "desktop/panes": ("deskpanes", None, ["deskshell", "platform_gtk", "base", "platform"]),
    "desktop": ("vexmoor_app", None, ["deskpanes", "deskshell", "platform_gtk", "base", "platform"]),
    # Benchmarks and fuzz targets measure whatever they name.
    "bench": ("bench", None, ["*"]),
    "fuzz": ("fuzz", None, ["*"]),
}

# Headers only one layer may include: (pattern, the folders allowed to).
WRAPPED = [
    # Benchmarks may use anything (docs/layout.md): their floors are plain system programs.
    (re.compile(r"^(unistd|fcntl|termios|pty|poll|dirent|pwd|grp|utmp|spawn|dlfcn|errno|signal)\.h$"), ["platform/", "bench/"]),
    (re.compile(r"^(cerrno|csignal)$"), ["platform/"]),
    (re.compile(r"^(sys|linux|netinet|arpa|net)/"), ["platform/", "bench/"]),
    (re.compile(r"^sodium(\.h|/)"), ["base/"]),
    (re.compile(r"^(SDL2?/|SDL\.h|GL/|EGL/|X11/)"), ["platform/gui/", "bench/"]),
    (re.compile(r"^gst/"), ["platform/gui/media_", "platform/gtk/rec_", "bench/"]),
    # GIO also stands under GStreamer: the terminal's player hands its HTTPS source a trust store.
    (re.compile(r"^(gtk/|gdk/|webkit2/|JavaScriptCore/)"), ["platform/gtk/", "bench/", "tests/tools/"]),
    (re.compile(r"^(glib|gio/)"), ["platform/gtk/", "platform/gui/media_", "bench/", "tests/tools/"]),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def vxm_features():
    """vxm's features and their edges, from the build file."""
    text = open(os.path.join(ROOT, "tools/vxm/CMakeLists.txt")).read()
    feats = {}
    for m in re.finditer(r"^vxm_feature\((\w+)([^)]*)\)", text, re.M):
        name, rest = m.group(1), m.group(2)
        links = re.search(r"\bLINKS\b(.*?)(\bPRIVATE_LINKS\b|$)", rest, re.S)
        deps = links.group(1).split() if links else []
        feats[name] = [d for d in deps if not d.startswith("$")]
    return feats


def build_table():
    libs = dict(LIBS)
    feats = vxm_features()
    for name, deps in feats.items():
        libs[f"tools/vxm/cli/{name}"] = (f"vxm_{name}", name, deps)
    libs["tools/vxm"] = ("vxm_shell", None, [f"vxm_{n}" for n in feats] + ["test_harness"])
    return libs


def closure(libs, lib):
    edges = {v[0]: v[2] for v in libs.values()}
    seen, todo = set(), [lib]
    while todo:
        for d in edges.get(todo.pop(), []):
            if d not in seen:
                seen.add(d)
                todo.append(d)
    return seen


def owner(libs, path):
    best = None
    for folder in libs:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    if best == "tools/vxm" and path.count("/") > 2:
        return None  # under cli/ but not a declared feature
    return best


def generated(folder, name):
    """Whether the folder's build makes the header (a table or blob index written at build time)."""
    d = os.path.join(ROOT, folder)
    for f in os.listdir(d) if os.path.isdir(d) else []:
        if f == "CMakeLists.txt" or f.endswith((".cmake", ".py")):
            if name in open(os.path.join(d, f), errors="replace").read():
                return True
    return False


def main():
    libs = build_table()
    prefix_lib = {v[1]: v[0] for v in libs.values() if v[1]}
    # A tree checked out by another user (a shared build) is still ours to list.
    files = subprocess.check_output(["git", "-c", "safe.directory=" + os.path.realpath(ROOT), "ls-files", "*.cpp",
                                     "*.h", "*.c", "*.cc", "*.hpp"], cwd=ROOT, text=True).split()
    # Benchmarks and fuzz targets reach a folder's private headers through their include paths.
    private_names = {os.path.basename(f) for f in files if "/include/" not in f and f.endswith(".h")}
    problems = []
    for path in files:
        folder = owner(libs, path)
        if folder is None:
            if path.startswith(("tools/", "terminal/", "desktop/", "platform/", "base/", "tests/")):
                problems.append(f"{path}: in no layer; declare its library in tools/vxm/CMakeLists.txt or "
                                f"scripts/check-includes.py")
            continue
        lib, _, _ = libs[folder]
        allowed = closure(libs, lib) | {lib}
        is_test = path.endswith("_test.cpp") or path.endswith("_test.h")
        if is_test:
            allowed |= {"test_harness"} | closure(libs, "test_harness")
        any_lib = "*" in allowed
        src = open(os.path.join(ROOT, path), errors="replace").read()
        for m in INCLUDE.finditer(src):
            kind, inc = m.group(1), m.group(2)
            line = src.count("\n", 0, m.start()) + 1
            where = f"{path}:{line}"
            for pat, owners in WRAPPED:
                # A GUI test plays the world outside the program (a parent window, say).
                if is_test and pat.search(inc) and owners[0] in ("platform/gui/", "platform/gtk/"):
                    continue
                if kind == "<" and pat.search(inc) and not any(path.startswith(o) for o in owners):
                    problems.append(f"{where}: <{inc}> belongs to {' or '.join(owners)}; call it through that layer")
            if kind == "<":
                continue
            if ".." in inc.split("/"):
                problems.append(f'{where}: "{inc}" climbs out of its folder; include a public header by its prefix')
                continue
            if "/" not in inc:
                if any_lib and inc in private_names:
                    continue
                if not os.path.exists(os.path.join(ROOT, os.path.dirname(path), inc)) and not generated(
                        os.path.dirname(path), inc):
                    problems.append(f'{where}: "{inc}" is not a header of this folder')
                continue
            target = prefix_lib.get(inc.split("/")[0])
            if target is None:
                if os.path.exists(os.path.join(ROOT, os.path.dirname(path), inc)):
                    continue  # a subfolder of its own
                problems.append(f'{where}: "{inc}" is no library\'s public header')
            elif not any_lib and target not in allowed:
                problems.append(f'{where}: {lib} may not include "{inc}" ({target} is not among its edges: '
                                f'{", ".join(sorted(allowed - {lib})) or "none"})')
    for p in problems:
        print(p)
    if problems:
        print(f"check-includes: {len(problems)} include(s) cross a forbidden edge (docs/layout.md)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
