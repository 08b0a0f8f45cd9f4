#!/usr/bin/env python3
"""scripts/check-errors against small sources planted in a temporary tree: each error line below
the boundary is found however it is spelled, and what may stay is left alone."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-errors"

# (what the case holds, the function body planted, the line expected in the finding or None)
CASES = [
    ("the boundary's form, then an exit", 'cli::echo("Error: no such workspace", true);\n throw cli::Exit{1};', 1),
    ("no space before the colon", 'return std::string("Error:" + why);', 1),
    ("blank lines before it", 'cli::echo("\\n\\nError: broken", true);', 1),
    ("colour codes around the word", 'cli::echo("\\033[31mError\\033[0m reading " + file, true);\n return 1;', 1),
    ("a styled word", 'cli::echo(cli::style("Error", cli::Color::red) + " saving", true);\n return;', 1),
    ("an error verb, written with std::cerr", 'std::cerr << "Error writing " << file << "\\n";\n return false;', 1),
    ("lower case, through fprintf, then exit", 'std::fprintf(stderr, "error opening %s\\n", p);\n std::exit(1);', 1),
    ("more output and a guarded call before the return",
     'cli::secho("Error starting x", cli::Style{}, true);\n cli::echo("Details: y", true);\n'
     ' if (driver) driver->close();\n return;', 1),
    ("the end of the function after a catch", 'try {\n run();\n } catch (const std::exception& e) {\n'
     ' cli::echo(std::string("Error running: ") + e.what(), true);\n }', 4),
    ("a mark on the statement's last line", 'cli::echo("Error " + what + ": " + code,\n true);  // error-text: goes on', None),
    ("to stdout", 'cli::echo("Error reading x");\n return;', None),
    ("a warning", 'cli::echo("Warning: stale pid file", true);\n return;', None),
    ("a source's own error line", 'cli::echo(name + " [ERROR] " + why, true);\n return {};', None),
    ("a line that opens with the source's name", 'cli::echo("arxiv [ERROR] timed out", true);\n return {};', None),
    ("the loop goes on", 'for (auto& f : files) {\n if (!ok(f)) {\n cli::echo("Error reading " + f, true);\n'
     ' continue;\n }\n }', None),
    ("a word that is not the error word", 'cli::echo("Errors found: 2", true);\n return;', None),
    ("in a comment", '// cli::echo("Error: x", true); return;\n return;', None),
]


def run_check(root):
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True, timeout=60)


class PlantedErrorLines(unittest.TestCase):
    def test_cases(self):
        for what, body, line in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as top:
                source = pathlib.Path(top) / "velmora" / "commands" / "planted.cpp"
                source.parent.mkdir(parents=True)
                source.write_text("#include <x>\n\nvoid planted() {\n" + body + "\n}\n")
                result = run_check(top)
                if line is None:
                    self.assertEqual((result.returncode, result.stdout), (0, ""))
                else:
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn(f"planted.cpp:{3 + line}:", result.stdout)

    def test_the_boundary_itself_prints(self):
        with tempfile.TemporaryDirectory() as top:
            source = pathlib.Path(top) / "platform" / "cli.cpp"
            source.parent.mkdir(parents=True)
            source.write_text('int f() {\n echo(std::string("Error: ") + what, true);\n return 1;\n}\n')
            self.assertEqual(run_check(top).returncode, 0)


# (what the case holds, where it is planted below the tree, the function body, whether it is found)
STATEMENTS = [
    ("a read in a command", "velmora/commands/planted.cpp",
     'session.run("MATCH (i:Investigation {id: $id})\\nRETURN i", params);', True),
    ("a write spliced from its parts", "velmora/commands/planted.cpp",
     'tx.run(std::string("UNWIND $rows AS row\\n") + "MERGE (n:" + label + " {id: row.id})");', True),
    ("a statement split over literals", "velmora/commands/planted.cpp",
     'tx.run("MATCH (i) "\n "DETACH DELETE i");', True),
    ("a probe", "velmora/commands/planted.cpp", 'session.run("RETURN 1").consume();', True),
    ("a property set", "velmora/commands/planted.cpp", 'tx.run(match + "SET i.updated_at = datetime()");', True),
    ("an output line naming the clauses", "velmora/commands/planted.cpp",
     'cli::echo("  - " + std::to_string(n) + " MATCH statements");', False),
    ("a relationship pattern shown", "velmora/commands/planted.cpp",
     'cli::echo("(" + from + ")-[:" + type + "]->(" + to + ")");', False),
    ("a statement in core", "velmora/core/planted.cpp", 'session.run("MATCH (n) RETURN n");', False),
    ("the agents' programs", "velmora/commands/agent_templates.cpp",
     'const char* kProgram = "session.run(\'MATCH (n) RETURN n\')";', False),
]


class PlantedStatements(unittest.TestCase):
    def test_cases(self):
        for what, where, body, found in STATEMENTS:
            with self.subTest(what), tempfile.TemporaryDirectory() as top:
                source = pathlib.Path(top) / where
                source.parent.mkdir(parents=True)
                source.write_text("#include <x>\n\nvoid planted() {\n" + body + "\n}\n")
                result = run_check(top)
                if found:
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn(f"{where}:4: ", result.stdout)
                    self.assertIn("graph statement", result.stdout)
                else:
                    self.assertEqual((result.returncode, result.stdout), (0, ""))


if __name__ == "__main__":
    unittest.main()
