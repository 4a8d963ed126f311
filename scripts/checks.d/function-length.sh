#!/usr/bin/env bash
# No function of the product is longer than 80 lines, counted from the line of
# its name to its closing brace (lambdas count in the function that holds
# them). Prints the five longest, and every one over the limit.
# The product is every source file but tests/, bench/, testbed/ and the build
# folders (build*/); the image tool that makes the setup skin's stand-in
# pictures is left out.
#   SOURCE_ROOT=path          the tree to walk (default: this checkout)
#   QUON_FUNCTION_LINES=N     the limit (default 80)
set -euo pipefail
cd "$(dirname "$0")/../.."
SOURCE_ROOT=$(cd "${SOURCE_ROOT:-.}" && pwd)
cd "$SOURCE_ROOT"
LIMIT=${QUON_FUNCTION_LINES:-80} python3 - <<'PY'
import os, re, sys

LIMIT = int(os.environ["LIMIT"])
SKIP_TOP = {"tests", "bench", "testbed", "build", ".git", "static"}
SKIP = {"setup/skin/tools"}
SOURCES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inl", ".ipp")


def blank(text):
    """The text with comments, literals' contents and preprocessor lines
    turned to spaces, line breaks kept, so that braces are only code's."""
    out, i, n = [], 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            # A directive, with its continuation lines.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        line_start = False
        if c == "\n":
            out.append(c)
            line_start = True
            i += 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == "R" and i + 1 < n and text[i + 1] == '"' and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")
                                                              or text[i - 1] in "uU8L"):
            m = re.compile(r'R"([^ ()\\\t\n]{0,16})\(').match(text, i)
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end]))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        elif c.isdigit():
            # A number, digit separators (1'000) included.
            m = re.compile(r"[0-9][0-9A-Za-z_.']*(?:[eEpP][+-][0-9A-Za-z_.']*)*").match(text, i)
            out.append(m.group(0).replace("'", "_"))
            i = m.end()
        else:
            out.append(c)
            i += 1
    return "".join(out)


TOKEN = re.compile(r"[A-Za-z_][A-Za-z_0-9]*|::|->|&&|\"\"|[0-9][\w.]*|\S")
QUALIFIERS = {"const", "volatile", "noexcept", "override", "final", "&", "&&", "mutable", "try", "constexpr"}


def strip_groups(head, words):
    """head without `word(...)` groups (attributes, alignas) and [[...]]."""
    out, i = [], 0
    while i < len(head):
        t = head[i][0]
        if t in words and i + 1 < len(head) and head[i + 1][0] == "(":
            depth, i = 0, i + 1
            while i < len(head):
                depth += {"(": 1, ")": -1}.get(head[i][0], 0)
                i += 1
                if depth == 0:
                    break
            continue
        if t == "[" and i + 1 < len(head) and head[i + 1][0] == "[":
            depth = 0
            while i < len(head):
                depth += {"[": 1, "]": -1}.get(head[i][0], 0)
                i += 1
                if depth == 0:
                    break
            continue
        out.append(head[i])
        i += 1
    return out


def skip_group(words, i, opening, closing):
    """The index after the balanced group that opens at words[i]."""
    depth = 0
    while i < len(words):
        depth += 1 if words[i] == opening else -1 if words[i] == closing else 0
        i += 1
        if depth == 0:
            break
    return i


def opening(head):
    """What a '{' after this statement head (at namespace or class level)
    opens: ("fn", name, line), ("init",) for a brace of a member initializer,
    ("ns", class name or "") for a namespace, class or linkage block, else
    ("data",)."""
    head = strip_groups(head, {"alignas", "__attribute__", "__declspec", "requires"})
    while len(head) > 1 and head[0][0] in ("public", "private", "protected") and head[1][0] == ":":
        head = head[2:]
    if len(head) > 1 and head[0][0] == "template" and head[1][0] == "<":
        head = head[skip_group([t for t, _ in head], 1, "<", ">"):]
    words = [t for t, _ in head]
    if not words:
        return ("data",)
    if "namespace" in words or (words[:2] == ["extern", '""'] and "(" not in words):
        return ("ns", "")
    if "(" not in words:
        kinds = [i for i, w in enumerate(words) if w in ("class", "struct", "union")]
        if not kinds or "enum" in words or "=" in words:
            return ("data",)
        # The class's name: the last name before its bases (final aside).
        names = [w for w in words[kinds[0] + 1:(words + [":"]).index(":", kinds[0])] if re.match(r"[A-Za-z_]", w)]
        names = [w for w in names if w != "final"]
        return ("ns", names[-1] if names else "")
    open_at = words.index("(")
    if open_at > 0 and words[open_at - 1] == "operator" and words[open_at + 1:open_at + 3] == [")", "("]:
        open_at += 2  # operator()
    if "=" in words[:open_at]:
        return ("data",)  # an initializer (a lambda at this level counts as data)
    close_at = skip_group(words, open_at, "(", ")") - 1
    rest = words[close_at + 1:]
    if ":" in rest:
        # A member initializer list: the body follows its last group, and a
        # brace after a member's name is that member's.
        if words[-1] in (")", "{}"):
            pass
        elif re.match(r"\w", words[-1]) or words[-1] == ">":
            return ("init",)
        else:
            return ("data",)
    else:
        if "->" in rest:
            rest = rest[:rest.index("->")]
        j = 0
        while j < len(rest):
            if rest[j] == "(" and j > 0 and rest[j - 1] == "noexcept":
                j = skip_group(rest, j, "(", ")")
            elif rest[j] in QUALIFIERS:
                j += 1
            else:
                return ("data",)
    # The name: the words before the parameter list, operators included.
    k = open_at - 1
    if k >= 1 and words[k] == ")" and words[k - 1] == "(":
        k -= 2
    op = [i for i in range(max(0, k - 3), k + 1) if words[i] == "operator"]
    if op:
        name, k = "".join(words[op[0]:open_at]), op[0] - 1
    elif re.match(r"[A-Za-z_]", words[k]):
        name, k = words[k], k - 1
    else:
        return ("data",)
    if name in ("if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "static_assert"):
        return ("data",)
    if k >= 0 and words[k] == "~":
        name, k = "~" + name, k - 1
    while k >= 1 and words[k] == "::":
        k -= 1
        if words[k] == ">":  # Outer<T>::name: the template's arguments are left out
            depth = 0
            while k >= 0:
                depth += 1 if words[k] == ">" else -1 if words[k] == "<" else 0
                k -= 1
                if depth == 0:
                    break
        if k < 0 or not re.match(r"[A-Za-z_]", words[k]):
            break
        name, k = words[k] + "::" + name, k - 1
    return ("fn", name, head[0][1])


def scan(path):
    """[(lines, name, first line)] of the function bodies in one file."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = blank(f.read())
    found = []
    # The open braces: "ns" (functions may start inside: a namespace, class
    # or linkage block), "fn" (a function body), "init" (a member
    # initializer's), "block" (any brace inside a function), "data" (anything
    # else: initializers, enums).
    stack, head, starts, classes = [], [], [], []
    line, pos = 1, 0
    for m in TOKEN.finditer(text):
        line += text.count("\n", pos, m.start())
        pos = m.start()
        t = m.group(0)
        at_top = not stack or stack[-1] == "ns"
        if t == "{":
            if not at_top:
                stack.append("block")
                continue
            what = opening(head)
            if what == ("init",):
                stack.append("init")
                continue
            if what[0] == "fn":
                stack.append("fn")
                outer = "::".join(c for c in classes if c)
                starts.append((outer + "::" + what[1] if outer else what[1], what[2]))
            elif what[0] == "ns":
                stack.append("ns")
                classes.append(what[1])
            else:
                stack.append(what[0])
            head = []
        elif t == "}":
            if not stack:
                continue
            kind = stack.pop()
            if kind == "fn":
                name, start = starts.pop()
                found.append((line - start + 1, name, start))
            elif kind == "ns":
                classes.pop()
            if kind == "init":
                head.append(("{}", line))
            elif not stack or stack[-1] == "ns":
                head = []
        elif at_top:
            if t == ";":
                head = []
            else:
                head.append((t, line))
    return found


found = []
for top in sorted(os.listdir(".")):
    if top in SKIP_TOP or top.startswith((".", "build")) or not os.path.isdir(top):
        continue
    for d, dirs, names in os.walk(top):
        dirs[:] = sorted(x for x in dirs if os.path.join(d, x) not in SKIP)
        for n in sorted(names):
            if n.endswith(SOURCES):
                path = os.path.join(d, n)
                found += [(lines, name, f"{path}:{start}") for lines, name, start in scan(path)]

found.sort(key=lambda f: (-f[0], f[2]))
over = [f for f in found if f[0] > LIMIT]
print(f"function-length: {len(found)} functions; the five longest:")
for lines, name, where in found[:5]:
    print(f"    {lines:4} lines  {name}  {where}")
if over:
    print(f"function-length: {len(over)} over {LIMIT} lines:")
    for lines, name, where in over:
        print(f"    {lines:4} lines  {name}  {where}")
    sys.exit(1)
print(f"function-length: none over {LIMIT} lines")
PY
