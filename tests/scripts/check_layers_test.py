#!/usr/bin/env python3
"""scripts/check-layers against a small tree built with CMake and Ninja: a clean tree passes, and
each way of using a higher layer or a sibling area that the build sees is found, however it is
spelled."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

TOP = pathlib.Path(__file__).resolve().parents[2]
CHECK = TOP / "scripts" / "check-layers"

# A platform library, a core module and two command groups, linked the way the layers allow.
CLEAN = {
    "src/platform/base.h": "#pragma once\nint base();\n",
    "src/platform/base.cpp": '#include "platform/base.h"\nint base() { return 1; }\n',
    "src/velmora/core/workspace.h": "#pragma once\nint workspace();\n",
    "src/velmora/core/workspace.cpp": '#include "velmora/core/workspace.h"\n#include "platform/base.h"\n'
    "int workspace() { return base(); }\n",
    "src/velmora/commands/query.h": "#pragma once\nint query();\n",
    "src/velmora/commands/query.cpp": '#include "velmora/commands/query.h"\n#include "velmora/core/workspace.h"\n'
    "int query() { return workspace(); }\n",
    "src/velmora/commands/tavik.h": "#pragma once\nint tavik();\n",
    "src/velmora/commands/tavik.cpp": '#include "velmora/commands/tavik.h"\nint tavik() { return 2; }\n',
}
CMAKE = """cmake_minimum_required(VERSION 3.16)
project(planted CXX)
include_directories(src)
add_library(velmora_platform SHARED src/platform/base.cpp)
add_library(velmora_core_workspace SHARED src/velmora/core/workspace.cpp)
add_library(velmora_commands_query SHARED src/velmora/commands/query.cpp)
add_library(velmora_commands_tavik SHARED src/velmora/commands/tavik.cpp)
target_link_libraries(velmora_core_workspace PUBLIC velmora_platform)
target_link_libraries(velmora_commands_query PUBLIC velmora_core_workspace)
"""
CORE = "src/velmora/core/workspace.cpp"
LOAD = 'const char* load() { return "commands/query"; }\n'

# (what the case plants, {file: text added at its top or end}, extra CMake, layers.txt lines, expected)
CASES = [
    ("an angle-bracket include", {CORE: ("#include <velmora/commands/query.h>\n", "")}, "", "",
     "src/velmora/core/workspace: reaches up to velmora/commands/query"),
    ("a relative include", {CORE: ('#include "../commands/query.h"\n', "")}, "", "",
     "src/velmora/core/workspace: reaches up to velmora/commands/query"),
    ("a same-folder include of a sibling group", {"src/velmora/commands/query.cpp": ('#include "tavik.h"\n', "")}, "", "",
     "src/velmora/commands/query: reaches across to velmora/commands/tavik"),
    ("a header that reaches up for the sources that include it",
     {"src/velmora/core/workspace.h": ("", '#include "velmora/commands/tavik.h"\n')}, "", "",
     "src/velmora/core/workspace: reaches up to velmora/commands/tavik"),
    ("a link", {}, "target_link_libraries(velmora_core_workspace PUBLIC velmora_commands_tavik)\n", "",
     "velmora_core_workspace: reaches up to velmora/commands/tavik: links velmora_commands_tavik"),
    ("a module loaded at run time", {CORE: ("", LOAD)}, "", "",
     "src/velmora/core/workspace:4: reaches up to velmora/commands/query: loads commands/query"),
    ("a command run by name", {CORE: ("", 'const void* root_command(const char*);\nconst void* c = root_command("query");\n')},
     "", "", "src/velmora/core/workspace:5: reaches up to velmora/commands: runs a command by name"),
    ("a run-time load that layers.txt allows", {CORE: ("", LOAD)}, "", "load velmora/core commands/query\n", None),
    ("the clean tree", {}, "", "", None),
]


def plant(top, files, cmake, layers):
    for name, text in CLEAN.items():
        before, after = files.get(name, ("", ""))
        (top / name).parent.mkdir(parents=True, exist_ok=True)
        (top / name).write_text(before + text + after)
    (top / "CMakeLists.txt").write_text(CMAKE + cmake)
    (top / "scripts").mkdir()
    (top / "scripts" / "layers.txt").write_text((TOP / "scripts" / "layers.txt").read_text() + layers)


def build(top):
    for command in (["cmake", "-G", "Ninja", "-S", str(top), "-B", str(top / "build")], ["ninja", "-C", str(top / "build")]):
        subprocess.run(command, check=True, capture_output=True, timeout=120)


class PlantedLayerUses(unittest.TestCase):
    def test_cases(self):
        for what, files, cmake, layers, expected in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as temp:
                top = pathlib.Path(temp)
                plant(top, files, cmake, layers)
                build(top)
                result = subprocess.run([sys.executable, str(CHECK), str(top / "build")], capture_output=True,
                                        text=True, timeout=60)
                if expected is None:
                    self.assertEqual((result.returncode, result.stdout), (0, ""))
                else:
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn(expected, result.stdout)

    def test_no_build_is_a_failure(self):
        with tempfile.TemporaryDirectory() as temp:
            result = subprocess.run([sys.executable, str(CHECK), temp], capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 1)
            self.assertIn("run scripts/setup first", result.stderr)


if __name__ == "__main__":
    unittest.main()
