#!/usr/bin/env python3
"""The layer checker itself, on small made-up trees: it must catch what it is there to catch."""

import contextlib
import io
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_layers  # noqa: E402

TABLE = """\
# lowest first
platform:
carving: platform
recovery: carving platform
catalog: recovery carving platform  # a comment after the list
ui: catalog recovery carving platform
@qt: ui
"""

CMAKE = {
    "platform": "kestrune_library(platform\n  SOURCES ${sources}\n  DEPENDS Threads::Threads)\n",
    "carving": "kestrune_library(carving SOURCES ${sources} DEPENDS kestrune_platform)\n",
    "recovery": "kestrune_library(recovery\n  SOURCES ${sources}\n"
                "  DEPENDS kestrune_carving kestrune_platform\n  PRIVATE_DEPENDS PkgConfig::ACL)\n",
}

SOURCES = {
    "src/platform/clock.hpp": "#pragma once\n#include <chrono>\n",
    "src/carving/carver.hpp": '#pragma once\n#include "platform/clock.hpp"\n#include "carving/hit.hpp"\n',
    "src/carving/hit.hpp": "#pragma once\n",
    "src/recovery/writer.cpp": '#include "recovery/writer.hpp"\n#include "carving/carver.hpp"\n'
                               '#  include "platform/clock.hpp"\n',
    "src/recovery/writer.hpp": '#pragma once\n#include "local.hpp"\n',
    "src/recovery/local.hpp": "#pragma once\n",
}


class LayerCheck(unittest.TestCase):
    def tree(self, extra_sources=None, cmake=None, table=TABLE):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        root = pathlib.Path(folder.name)
        (root / "docs").mkdir()
        (root / "docs" / "layers.txt").write_text(table)
        for name, text in {**SOURCES, **(extra_sources or {})}.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        for layer, text in {**CMAKE, **(cmake or {})}.items():
            (root / "src" / layer).mkdir(parents=True, exist_ok=True)
            (root / "src" / layer / "CMakeLists.txt").write_text(text)
        return root

    def run_main(self, root):
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            return check_layers.main(["--root", str(root)])

    def problems(self, **kwargs):
        root = self.tree(**kwargs)
        return check_layers.check(root, root / "docs" / "layers.txt")

    def test_a_tree_that_follows_the_table_passes(self):
        self.assertEqual(self.problems(), [])
        root = self.tree()
        self.assertEqual(self.run_main(root), 0)

    def test_each_forbidden_include_is_named_with_file_line_and_arrow(self):
        cases = [
            ("src/carving/bad.cpp", '#include "carving/hit.hpp"\n#include "recovery/writer.hpp"\n',
             'src/carving/bad.cpp:2: carving -> recovery is not an allowed arrow (#include "recovery/writer.hpp")'),
            ("src/platform/bad.hpp", '#pragma once\n#include "ui/window.hpp"\n',
             'src/platform/bad.hpp:2: platform -> ui is not an allowed arrow (#include "ui/window.hpp")'),
            ("src/recovery/bad.cpp", '#include "support/helper.hpp"\n',
             'src/recovery/bad.cpp:1: "support" is not a layer of the table (#include "support/helper.hpp")'),
            ("src/carving/bad.cpp", '#include "../recovery/writer.hpp"\n',
             'src/carving/bad.cpp:1: an include may not climb out of its folder (#include "../recovery/writer.hpp")'),
            ("src/recovery/bad.cpp", "#include <QtCore/QObject>\n",
             "src/recovery/bad.cpp:1: recovery may not include Qt (#include <QtCore/QObject>)"),
            ("src/scan/runner.cpp", "#include <vector>\n",
             "src/scan/runner.cpp: folder 'scan' is not in the layer table"),
            ("src/loose.cpp", "int x;\n", "src/loose.cpp: lies in no layer folder"),
        ]
        for name, text, expected in cases:
            with self.subTest(name=name, expected=expected):
                self.assertEqual(self.problems(extra_sources={name: text}), [expected])

    def test_qt_is_allowed_where_the_table_says(self):
        self.assertEqual(self.problems(extra_sources={"src/ui/window.cpp": "#include <QWidget>\n"}), [])

    def test_depends_name_exactly_the_included_layers(self):
        cases = [
            ({"recovery": "kestrune_library(recovery SOURCES ${sources} DEPENDS kestrune_platform)\n"},
             ["src/recovery/CMakeLists.txt: recovery includes carving but its DEPENDS do not name kestrune_carving"]),
            ({"carving": "kestrune_library(carving SOURCES ${sources}\n"
                         "  DEPENDS kestrune_platform  # the clock\n  kestrune_carving)\n",
              "recovery": "kestrune_library(recovery SOURCES ${sources}\n"
                          "  DEPENDS kestrune_carving kestrune_platform kestrune_recovery)\n"},
             []),
            ({"platform": "kestrune_library(platform SOURCES ${sources} DEPENDS kestrune_carving)\n"},
             ["src/platform/CMakeLists.txt: platform -> carving is not an allowed arrow (kestrune_carving)",
              "src/platform/CMakeLists.txt: platform DEPENDS on kestrune_carving but includes nothing of it"]),
            ({"carving": "add_library(kestrune_carving_extra STATIC x.cpp)\n"
                         "target_link_libraries(kestrune_carving_extra PUBLIC kestrune_recovery)\n"
                         "kestrune_library(carving SOURCES ${sources} DEPENDS kestrune_platform)\n"},
             ["src/carving/CMakeLists.txt: carving -> recovery is not an allowed arrow (kestrune_recovery)"]),
        ]
        for cmake, expected in cases:
            with self.subTest(cmake=cmake):
                self.assertEqual(self.problems(cmake=cmake), expected)

    def test_an_unusable_table_is_refused(self):
        cases = [
            "platform:\nplatform: \n",
            "platform\n",
            "carving: platform\n",
            "platform:\n@qt: ui\n",
            "Platform:\n",
        ]
        for table in cases:
            with self.subTest(table=table):
                root = self.tree(table=table)
                with self.assertRaises(check_layers.TableError):
                    check_layers.check(root, root / "docs" / "layers.txt")
                self.assertEqual(self.run_main(root), 2)

    def test_rooms_of_a_split_layer_follow_their_own_arrows(self):
        table = ("platform:\ncarving: platform\nrecovery: carving platform\nui/kit: platform\nui/grid: ui/kit platform\n"
                 "ui/results: ui/grid ui/kit platform\napp: ui/results ui/grid ui/kit platform\n"
                 "@qt: ui/kit ui/grid ui/results app\n")
        rooms = {
            "src/ui/kit/theme.hpp": '#pragma once\n#include <QColor>\n#include "platform/clock.hpp"\n',
            "src/ui/grid/grid.cpp": '#include "ui/grid/grid.hpp"\n#include "ui/kit/theme.hpp"\n',
            "src/ui/grid/grid.hpp": "#pragma once\n",
            "src/ui/results/screen.cpp": '#include "ui/grid/grid.hpp"\n',
            "src/app/main.cpp": '#include "ui/results/screen.hpp"\n#include "ui/kit/theme.hpp"\n',
        }
        cmake = {
            "ui/kit": "kestrune_library(ui_kit SOURCES ${sources} DEPENDS kestrune_platform Qt6::Widgets)\n",
            "ui/grid": "kestrune_library(ui_grid SOURCES ${sources} DEPENDS kestrune_ui_kit)\n",
            "ui/results": "kestrune_library(ui_results SOURCES ${sources} DEPENDS kestrune_ui_grid)\n",
            "app": "kestrune_library(app SOURCES ${sources} DEPENDS kestrune_ui_results kestrune_ui_kit)\n",
        }
        self.assertEqual(self.problems(extra_sources=rooms, cmake=cmake, table=table), [])
        cases = [
            ("src/ui/kit/bad.cpp", '#include "ui/grid/grid.hpp"\n',
             'src/ui/kit/bad.cpp:1: ui/kit -> ui/grid is not an allowed arrow (#include "ui/grid/grid.hpp")'),
            ("src/ui/grid/bad.cpp", '#include "ui/results/screen.hpp"\n',
             'src/ui/grid/bad.cpp:1: ui/grid -> ui/results is not an allowed arrow (#include "ui/results/screen.hpp")'),
            ("src/ui/grid/bad.cpp", '#include "ui/theme.hpp"\n',
             'src/ui/grid/bad.cpp:1: "ui" is not a layer of the table (#include "ui/theme.hpp")'),
            ("src/ui/loose.cpp", "int x;\n", "src/ui/loose.cpp: folder 'ui' is not in the layer table"),
            ("src/platform/bad.cpp", '#include "app/main.hpp"\n',
             'src/platform/bad.cpp:1: platform -> app is not an allowed arrow (#include "app/main.hpp")'),
        ]
        for name, text, expected in cases:
            with self.subTest(name=name, expected=expected):
                self.assertEqual(self.problems(extra_sources={**rooms, name: text}, cmake=cmake, table=table),
                                 [expected])
        links = [
            ({**cmake, "ui/grid": "kestrune_library(ui_grid SOURCES ${sources} DEPENDS kestrune_ui_results)\n"},
             ["src/ui/grid/CMakeLists.txt: ui/grid -> ui/results is not an allowed arrow (kestrune_ui_results)",
              "src/ui/grid/CMakeLists.txt: ui/grid includes ui/kit but its DEPENDS do not name kestrune_ui_kit",
              "src/ui/grid/CMakeLists.txt: ui/grid DEPENDS on kestrune_ui_results but includes nothing of it"]),
            ({**cmake, "app": "kestrune_library(app SOURCES ${sources} DEPENDS kestrune_ui_results)\n"},
             ["src/app/CMakeLists.txt: app includes ui/kit but its DEPENDS do not name kestrune_ui_kit"]),
        ]
        for changed, expected in links:
            with self.subTest(cmake=changed):
                self.assertEqual(self.problems(extra_sources=rooms, cmake=changed, table=table), expected)

    def test_a_broken_tree_fails_the_run(self):
        root = self.tree(extra_sources={"src/carving/bad.cpp": '#include "recovery/writer.hpp"\n'})
        self.assertEqual(self.run_main(root), 1)


if __name__ == "__main__":
    unittest.main()
