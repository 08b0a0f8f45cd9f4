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


# (what the case holds, the folder planted in, the function body, the line expected or None):
# a library layer writes to no terminal, however it reaches one; a program may.
TERMINAL_CASES = [
    ("std::cout in the core", "velmora/core", 'std::cout << "Loaded " << id << "\\n";', 1),
    ("std::cerr in the sdk, past a using", "velmora/sdk/dedup", 'using namespace std;\n std::cerr << x;', 2),
    ("the free echo in an exporter", "velmora/export", 'platform::cli::echo("✓ PDF generated: " + path);', 1),
    ("a question asked in the standards", "velmora/standards", 'if (!cli::confirm("Go on?")) return;', 1),
    ("fprintf to stderr in the platform", "platform", 'std::fprintf(stderr, "%s\\n", why);', 1),
    ("fwrite to stdout in the ui", "velmora/ui", 'std::fwrite(b.data(), 1, b.size(), stdout);', 1),
    ("printf in the utils", "velmora/utils", 'printf("%d\\n", n);', 1),
    ("a question read from std::cin", "velmora/registry", 'std::getline(std::cin, answer);', 1),
    ("write to descriptor 2", "velmora/knowledge_store", '::write(2, text.data(), text.size());', 1),
    ("std::cout as a default stream", "velmora/utils", 'void f(std::ostream& out = std::cout);', 1),
    ("a statement over two lines", "velmora/mergers", 'std::cout << "a"\n << "b";', 1),
    ("a console handed in", "velmora/core", 'console.echo("Loaded " + id);\n out << line;', None),
    ("a stream handed in", "velmora/ui", 'out_ << line << "\\n";\n fprintf(file, "%s", x);', None),
    ("a flush before a signal", "velmora/knowledge_store", 'std::cout.flush();\n std::cerr.flush();', None),
    ("marked on the line above", "platform", '// terminal: the logger\'s sink\n std::fprintf(stderr, "%s", t);', None),
    ("marked on its line", "velmora/ui", 'std::fwrite(b, 1, n, stdout);  // terminal: the loader', None),
    ("a command on its context's console", "velmora/commands", 'context.console().echo("✓ Created");', None),
    ("a program prints", "launcher", 'std::cout << velmora::version() << "\\n";', None),
    ("in a comment", "velmora/core", '// std::cout << x;', None),
]


# (what the case holds, the function body planted in a command module, the line expected or None):
# a command prints and asks only on the console its context hands it.
COMMAND_CASES = [
    ("the free echo", 'cli::echo("✓ Created");', 1),
    ("the free question, named without its scope", 'using platform::cli::confirm;\n if (!confirm("Go?")) return;', 2),
    ("std::cout", 'std::cout << table << "\\n";', 1),
    ("the process console's own question", 'platform::cli::prompt("Name");', 1),
    ("on the context's console", 'auto& out = ctx.console();\n out.echo("a");\n if (!out.confirm("b")) return;', None),
]


# (what the case holds, the function body planted, the line expected or None): every exception
# class stands on the one root, whatever standard exception it would stand on instead.
ROOT_CASES = [
    ("a runtime error", 'class Refused : public std::runtime_error {\n using runtime_error::runtime_error;\n};', 1),
    ("a final struct on std::exception", "struct Gone final : std::exception {};", 1),
    ("the second of two bases", "class Both : public Base,\n public ::std::invalid_argument {};", 1),
    ("a nested standard name", "class Io : public std::filesystem::filesystem_error {};", 1),
    ("on the root", "class Refused : public platform::Error {};", None),
    ("on another class of ours", "class Narrow : public VelmoraError {};", None),
    ("a standard base that is no exception", "struct Rows : std::vector<int> {};", None),
    ("an enumeration with its type", "enum class Kind : int { a, b };", None),
]


def run_check(root):
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True, timeout=60)


class PlantedErrorLines(unittest.TestCase):
    def check_planted(self, what, folder, body, line, finding=""):
        """The function body planted in <folder>/planted.cpp is found at its line `line`, or, with
        None, passes; a finding also names `finding`."""
        with self.subTest(what), tempfile.TemporaryDirectory() as top:
            source = pathlib.Path(top) / folder / "planted.cpp"
            source.parent.mkdir(parents=True)
            source.write_text("#include <x>\n\nvoid planted() {\n" + body + "\n}\n")
            result = run_check(top)
            if line is None:
                self.assertEqual((result.returncode, result.stdout), (0, ""))
            else:
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"planted.cpp:{3 + line}:", result.stdout)
                self.assertIn(finding, result.stdout)

    def test_cases(self):
        # Planted in a program, where the terminal is the program's own, so that only the error
        # lines are in question.
        for what, body, line in CASES:
            self.check_planted(what, "launcher", body, line)

    def test_terminal_writes(self):
        for what, folder, body, line in TERMINAL_CASES:
            self.check_planted(what, folder, body, line, "library layer")

    def test_commands_print_on_their_console(self):
        for what, body, line in COMMAND_CASES:
            self.check_planted(what, "velmora/commands", body, line, "in a command")

    def test_exceptions_stand_on_the_one_root(self):
        for what, body, line in ROOT_CASES:
            self.check_planted(what, "velmora/core", body, line, "derive it from platform::Error")

    def test_the_root_itself_stands_on_the_standard_library(self):
        with tempfile.TemporaryDirectory() as top:
            source = pathlib.Path(top) / "platform" / "error.h"
            source.parent.mkdir(parents=True)
            source.write_text("class Error : public std::runtime_error {};\n")
            self.assertEqual(run_check(top).returncode, 0)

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
     'console.echo("  - " + std::to_string(n) + " MATCH statements");', False),
    ("a relationship pattern shown", "velmora/commands/planted.cpp",
     'console.echo("(" + from + ")-[:" + type + "]->(" + to + ")");', False),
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
