/*
 * Parses dotenv text and compares the entries with fixed lists: one long sample with many line
 * forms, then short edge cases, then files on disk. Malformed lines are expected to be dropped
 * while reading goes on. Only reading a directory is expected to throw.
 */
#include "platform/dotenv.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs.h"

namespace dotenv = velmora::platform::dotenv;

namespace {

// The expected entries are what python-dotenv's dotenv_values() reads from the same text (names
// without a value left out).
TEST(DotenvParse, LineRulesOfPythonDotenv) {
  // BARE, =novalue, BAD KEY, GARBAGE and UNTERM yield no entry. UNTERM relies on no double quote
  // following it in the sample: quoted values may span lines, as MULTI does, so a later quote
  // could close it and take in AFTER. The blanks after "spaced value" belong to the test, since
  // they must be trimmed.
  const char* text = R"ENV(# comment
PLAIN=value
SPACED = spaced value   
export EXPORTED=yes
export  TABBED=1
INLINE=value # a comment
HASH=a#b
LEADHASH=#x
SQ='single # not a comment'
SQESC='it\'s \n raw'
DQ="line\nnext \"q\" \t\\ \x"
MULTI="first
second"
EMPTY=
EMPTYQ=""
  INDENTED=ok
'QKEY'=quoted key
BARE
=novalue
BAD KEY=x
DUP=1
DUP=2
TRAIL="x"   # comment after quotes
GARBAGE="x" y
WIN=crlf
UNTERM="never closed
AFTER=still read
BSQ='ends with \\'
WIN2=crlf
NEXT=n
)ENV";
  const dotenv::Entries expected = {{"PLAIN", "value"},
                                    {"SPACED", "spaced value"},
                                    {"EXPORTED", "yes"},
                                    {"TABBED", "1"},
                                    {"INLINE", "value"},
                                    {"HASH", "a#b"},
                                    {"LEADHASH", "#x"},
                                    {"SQ", "single # not a comment"},
                                    {"SQESC", "it's \\n raw"},
                                    {"DQ", "line\nnext \"q\" \t\\ \\x"},
                                    {"MULTI", "first\nsecond"},
                                    {"EMPTY", ""},
                                    {"EMPTYQ", ""},
                                    {"INDENTED", "ok"},
                                    {"QKEY", "quoted key"},
                                    {"DUP", "2"},
                                    {"TRAIL", "x"},
                                    {"WIN", "crlf"},
                                    {"AFTER", "still read"},
                                    {"BSQ", "ends with \\"},
                                    {"WIN2", "crlf"},
                                    {"NEXT", "n"}};
  EXPECT_EQ(dotenv::parse(text), expected);
}

TEST(DotenvParse, LineEndingsAndEdges) {
  EXPECT_EQ(dotenv::parse("A=1\r\nB='2'\r\nC=\"3\"\r\n"), (dotenv::Entries{{"A", "1"}, {"B", "2"}, {"C", "3"}}));
  // A lone CR ends a line as well.
  EXPECT_EQ(dotenv::parse("A=1\rB=2"), (dotenv::Entries{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(dotenv::parse("A=no newline at end"), (dotenv::Entries{{"A", "no newline at end"}}));
  EXPECT_EQ(dotenv::parse(""), dotenv::Entries{});
  EXPECT_EQ(dotenv::parse("\n\n# only comments\n   # indented\n"), dotenv::Entries{});
  // export is a prefix when a space and a name follow it, and a name of its own before =.
  EXPECT_EQ(dotenv::parse("export=1\nexport X=2\n"), (dotenv::Entries{{"export", "1"}, {"X", "2"}}));
  EXPECT_EQ(dotenv::parse("K=${OTHER}\n"), (dotenv::Entries{{"K", "${OTHER}"}}));
  EXPECT_EQ(dotenv::parse("K='unterminated\nL=ok"), (dotenv::Entries{{"L", "ok"}}));
}

TEST(DotenvRead, FilesAndMissingFiles) {
  velmora::platform::fs::TempDir dir;
  EXPECT_EQ(dotenv::read(dir / "missing.env"), dotenv::Entries{});
  auto f = dir / ".env";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before read opens it.
  std::ofstream(f) << "# Velmora Environment Variables\nVELMORA_API_TOKEN=YOUR_TOKEN\nVELMORA_WORKSPACE_ID=demo\n";
  EXPECT_EQ(dotenv::read(f), (dotenv::Entries{{"VELMORA_API_TOKEN", "YOUR_TOKEN"}, {"VELMORA_WORKSPACE_ID", "demo"}}));
  EXPECT_THROW(dotenv::read(dir.get()), std::runtime_error);  // a directory is not a readable file
}

}  // namespace
