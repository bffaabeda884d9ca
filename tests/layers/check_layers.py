#!/usr/bin/env python3
"""Checks that the files under src/ include only what the layer table allows.

Reads the table (docs/layers.txt), every #include of every source file under src/, and the
DEPENDS of every layer's library, and names each file, line and arrow the table does not allow.
Exits 0 when there is nothing to report, 1 otherwise, 2 when the table itself cannot be used.
"""

import argparse
import pathlib
import re
import sys

SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".cc", ".inl", ".ipp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# Qt's own headers: <QWidget>, <QtCore/QObject>, <QtWidgets>.
QT_HEADER = re.compile(r"^Qt?[A-Z][A-Za-z0-9]*(/|$)")
# A layer, or one room of a layer split into rooms: "ui/kit".
LAYER_NAME = re.compile(r"^[a-z][a-z0-9_]*(/[a-z][a-z0-9_]*)?$")
CMAKE_KEYWORDS = {"SOURCES", "DEPENDS", "PRIVATE_DEPENDS", "PUBLIC", "PRIVATE", "INTERFACE"}


class TableError(Exception):
    pass


def read_table(path):
    """The allowed arrows {layer: set of layers} and the layers that may include Qt."""
    arrows = {}
    qt_layers = set()
    for number, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        head, sep, rest = line.partition(":")
        if not sep:
            raise TableError(f"{path}:{number}: expected 'layer: layers it may include'")
        names = rest.split()
        head = head.strip()
        for name in names + ([] if head == "@qt" else [head]):
            if not LAYER_NAME.match(name):
                raise TableError(f"{path}:{number}: '{name}' is not a layer name")
        if head == "@qt":
            qt_layers.update(names)
            continue
        if head in arrows:
            raise TableError(f"{path}:{number}: layer '{head}' is listed twice")
        arrows[head] = set(names)
    for layer, allowed in sorted(arrows.items()):
        unknown = sorted(allowed - arrows.keys())
        if unknown:
            raise TableError(f"{path}: layer '{layer}' may include unknown layers: {', '.join(unknown)}")
    unknown = sorted(qt_layers - arrows.keys())
    if unknown:
        raise TableError(f"{path}: @qt names unknown layers: {', '.join(unknown)}")
    return arrows, qt_layers


def layer_of(parts, arrows):
    """The layer (or room) that a path inside src/, given as its parts, belongs to."""
    if len(parts) >= 2 and f"{parts[0]}/{parts[1]}" in arrows:
        return f"{parts[0]}/{parts[1]}"
    return parts[0]


def library_layer(token, arrows):
    """The layer whose library a CMake token names (kestrune_ui_kit names ui/kit), or None."""
    if not token.startswith("kestrune_"):
        return None
    name = token[len("kestrune_"):]
    return {layer.replace("/", "_"): layer for layer in arrows}.get(name)


def cmake_calls(text, command):
    """The argument tokens of every call of `command` in a CMake file (comments removed)."""
    text = "\n".join(line.split("#", 1)[0] for line in text.splitlines())
    calls = []
    for match in re.finditer(r"\b" + re.escape(command) + r"\s*\(", text):
        depth, position = 1, match.end()
        while position < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[position], 0)
            position += 1
        calls.append(text[match.end():position - 1].split())
    return calls


def library_depends(cmake_text):
    """{library name: the kestrune_ tokens after DEPENDS} for every kestrune_library call."""
    libraries = {}
    for tokens in cmake_calls(cmake_text, "kestrune_library"):
        if not tokens:
            continue
        depends, section = [], None
        for token in tokens[1:]:
            if token in CMAKE_KEYWORDS:
                section = token
            elif section == "DEPENDS" and token.startswith("kestrune_"):
                depends.append(token)
        libraries[tokens[0]] = depends
    return libraries


def check(root, table_path):
    """Every problem found, as one line each."""
    arrows, qt_layers = read_table(table_path)
    src = root / "src"
    problems = []
    included = {}  # layer -> the other layers its files include
    for path in sorted(p for p in src.rglob("*") if p.suffix in SOURCE_SUFFIXES and p.is_file()):
        relative = path.relative_to(root)
        parts = path.relative_to(src).parts
        if len(parts) < 2:
            problems.append(f"{relative}: lies in no layer folder")
            continue
        layer = layer_of(parts, arrows)
        if layer not in arrows:
            problems.append(f"{relative}: folder '{layer}' is not in the layer table")
            continue
        included.setdefault(layer, set())
        lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
        for number, line in enumerate(lines, start=1):
            match = INCLUDE.match(line)
            if not match:
                continue
            bracket, target = match.groups()
            if bracket == "<":
                if QT_HEADER.match(target) and layer not in qt_layers:
                    problems.append(f"{relative}:{number}: {layer} may not include Qt (#include <{target}>)")
                continue
            if ".." in pathlib.PurePosixPath(target).parts:
                problems.append(f'{relative}:{number}: an include may not climb out of its folder (#include "{target}")')
                continue
            if "/" not in target:
                continue  # beside the including file: its own layer
            used = layer_of(pathlib.PurePosixPath(target).parts, arrows)
            if used == layer:
                continue
            if used not in arrows:
                problems.append(f'{relative}:{number}: "{used}" is not a layer of the table (#include "{target}")')
            elif used not in arrows[layer]:
                problems.append(f'{relative}:{number}: {layer} -> {used} is not an allowed arrow (#include "{target}")')
            else:
                included[layer].add(used)
    for cmake in sorted(src.rglob("CMakeLists.txt")):
        parts = cmake.relative_to(src).parts
        if len(parts) < 2:
            continue
        layer = layer_of(parts[:-1], arrows)
        if layer not in arrows:
            continue
        relative = cmake.relative_to(root)
        text = cmake.read_text(encoding="utf-8")
        # Every link to a layer's library, whatever the target, follows an allowed arrow.
        for tokens in cmake_calls(text, "target_link_libraries") + cmake_calls(text, "kestrune_library"):
            for token in tokens[1:]:
                used = library_layer(token, arrows)
                if used is not None and used != layer and used not in arrows[layer]:
                    problems.append(f"{relative}: {layer} -> {used} is not an allowed arrow ({token})")
        # The layer's own library states exactly the layers its files include.
        for name, depends in library_depends(text).items():
            if name != layer.replace("/", "_"):
                continue
            declared = {library_layer(d, arrows) for d in depends} - {None, layer}
            found = included.get(layer, set())
            for missing in sorted(found - declared):
                library = "kestrune_" + missing.replace("/", "_")
                problems.append(f"{relative}: {layer} includes {missing} but its DEPENDS do not name {library}")
            for unused in sorted(declared - found):
                library = "kestrune_" + unused.replace("/", "_")
                problems.append(f"{relative}: {layer} DEPENDS on {library} but includes nothing of it")
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parents[2],
                        help="the project's folder (holds src/ and docs/)")
    parser.add_argument("--table", type=pathlib.Path, help="the layer table (default: ROOT/docs/layers.txt)")
    arguments = parser.parse_args(argv)
    table = arguments.table or arguments.root / "docs" / "layers.txt"
    try:
        problems = check(arguments.root, table)
    except (TableError, OSError) as error:
        print(f"layer table: {error}", file=sys.stderr)
        return 2
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) or link(s) break the layer table {table}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
