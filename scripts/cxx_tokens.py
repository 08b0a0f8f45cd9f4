"""A small tokenizer of C++ for the tree's checks: identifiers, numbers, string and character
literals, punctuation, each with its line; comments and preprocessor lines are left out. It knows
raw strings and literal prefixes, and joins adjacent string literals as the compiler does, which is
all the checks need to read calls and the texts handed to them."""
import re
from dataclasses import dataclass

_PATTERN = re.compile(
    r"""
    (?P<space>[ \t\r\f\v]+|\\\n)
  | (?P<newline>\n)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^(\s\\]{0,16})\((?P<rawbody>.*?)\)(?P=delim)")
  | (?P<string>(?:u8|u|U|L)?"(?P<body>(?:[^"\\\n]|\\.)*)")
  | (?P<char>(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)*')
  | (?P<name>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<number>\.?[0-9](?:[eEpP][+-]|[0-9A-Za-z_.'])*)
  | (?P<punct>::|->\*?|<<=?|>>=?|\+\+|--|&&|\|\||[-+*/%^&|=!<>]=|\.\.\.|.)
    """,
    re.S | re.X,
)


@dataclass
class Token:
    kind: str  # "name", "number", "string", "char" or "punct"
    text: str  # a string's content (escapes kept as written), else the token as written
    line: int


def tokens(source):
    """The tokens of a C++ source. A line whose first token is `#` (a directive) is left out."""
    found, line, at_line_start, in_directive = [], 1, True, False
    for match in _PATTERN.finditer(source):
        kind = match.lastgroup
        text = match.group(0)
        start_line = line
        line += text.count("\n")
        if kind == "newline":
            at_line_start, in_directive = True, False
            continue
        if kind in ("space", "comment"):
            if "\n" in text and kind == "comment":
                at_line_start = False
            continue
        if at_line_start and text == "#":
            in_directive = True
        at_line_start = False
        if in_directive:
            continue
        if kind == "raw":
            content = match.group("rawbody").replace("\\", "\\\\").replace("\n", "\\n")
            kind = "string"
        elif kind == "string":
            content = match.group("body")
        else:
            content = text
        if kind == "string" and found and found[-1].kind == "string":
            found[-1].text += content  # "a" "b" is one literal
            continue
        found.append(Token(kind, content, start_line))
    return found


def matching(toks, at):
    """The index of the bracket that closes the one at toks[at]."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    opening, closing, depth = toks[at].text, pairs[toks[at].text], 0
    for index in range(at, len(toks)):
        if toks[index].text == opening and toks[index].kind == "punct":
            depth += 1
        elif toks[index].text == closing and toks[index].kind == "punct":
            depth -= 1
            if depth == 0:
                return index
    return len(toks) - 1


def arguments(toks, open_at):
    """The arguments of the call whose `(` is toks[open_at]: a list of token lists."""
    close_at, args, current, depth = matching(toks, open_at), [], [], 0
    for tok in toks[open_at + 1 : close_at]:
        if tok.kind == "punct" and tok.text in "([{":
            depth += 1
        elif tok.kind == "punct" and tok.text in ")]}":
            depth -= 1
        if depth == 0 and tok.kind == "punct" and tok.text == ",":
            args.append(current)
            current = []
        else:
            current.append(tok)
    if current or args:
        args.append(current)
    return args
