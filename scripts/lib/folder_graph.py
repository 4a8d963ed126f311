"""Folder graphs of the layer and cycle checks in scripts/checks.d: the one
table of which product folder may include which, the include reader that
resolves every include form to the folder of the header, and the reports."""
import collections
import os
import re

# The product's folders from the bottom up, each with the folders it may
# include (besides itself). A folder missing here fails every check, and so
# does an arrow the table does not name.
_LIBS = {"common", "platform"}
_CORE = {"service/core/" + f for f in (
    "log", "util", "web", "settings", "db", "http", "hub", "identity", "agent", "language", "analytics", "gate")}
LAYERS = {
    "platform": set(),
    "platform/ardcommon": {"platform"},
    "platform/supervisor": {"platform"},
    "platform/wireguard": {"platform"},
    "common": {"platform"},
    # The service: its core parts, then the cloud's services, the VPN, and the
    # composition root at the top.
    "service/core/log": _LIBS,
    "service/core/util": _LIBS | {"service/core/log"},
    "service/core/web": _LIBS | {"service/core/log"},
    "service/core/settings": _LIBS | {"service/core/log", "service/core/util"},
    "service/core/db": _LIBS | {"service/core/settings", "service/core/log", "service/core/util"},
    "service/core/http": _LIBS | {"service/core/settings", "service/core/log", "service/core/util"},
    "service/core/hub": _LIBS | {"service/core/web", "service/core/log", "service/core/util"},
    "service/core/identity": _LIBS | {"service/core/db", "service/core/settings", "service/core/hub",
                                      "service/core/web", "service/core/log", "service/core/util"},
    "service/core/agent": _LIBS | {"service/core/log", "service/core/util", "service/core/settings"},
    "service/core/language": _LIBS | {"service/core/db", "service/core/hub", "service/core/web",
                                      "service/core/log", "service/core/util"},
    "service/core/analytics": _LIBS | {"service/core/db", "service/core/http", "service/core/settings",
                                       "service/core/log", "service/core/util"},
    "service/core/gate": _LIBS | {"service/core/web", "service/core/log"},
    "service/cloud": _LIBS | _CORE,
    "service/vpn": _LIBS | _CORE | {"service/cloud", "platform/wireguard"},
    "service/app": _LIBS | _CORE | {"service/cloud", "service/vpn"},
    # The peer agent: the session engine, the task service, the program.
    "peeragent/engine": _LIBS | {"platform/ardcommon"},
    "peeragent/task": _LIBS | {"platform/ardcommon", "peeragent/engine"},
    "peeragent": _LIBS | {"platform/ardcommon", "peeragent/engine", "peeragent/task"},
    # The desktop program: its GTK side over its own core.
    "shell": _LIBS,
    "shell/gtk": _LIBS | {"shell"},
    # The setup programs: the skin uses the project's common library only (its
    # one UTF-8 encoder), the extractor and the skin's image tool none.
    "setup/7zdec": set(),
    "setup/skin": {"common"},
    "setup/skin/tools": set(),
    "setup/common": _LIBS,
    "setup/payload": _LIBS | {"setup/common"},
    "setup/install": _LIBS | {"setup/common", "setup/skin", "setup/payload", "setup/7zdec"},
    "setup/uninstall": _LIBS | {"setup/common", "setup/skin"},
    # The demo's session reader.
    "tools/demo": _LIBS,
}
# The folders that hold the product's sources.
PRODUCT = ("common", "platform", "service", "peeragent", "shell", "setup", "tools")
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inl", ".ipp")
_INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def includes(root, folders=PRODUCT):
    """Every include of the source files under root/<folder> that names a
    header of the tree, as (file, header, "file:line: text"), paths relative
    to root. A quoted name is looked for beside the file, then from the root,
    then by its unique name and path tail (an include path); a name in angle
    brackets from the root. A name that starts with a product folder counts
    even when no such file exists."""
    files = []
    by_name = collections.defaultdict(set)
    for top in folders:
        for d, dirs, names in os.walk(os.path.join(root, top)):
            dirs.sort()
            rel = os.path.relpath(d, root).replace(os.sep, "/")
            for n in sorted(names):
                by_name[n].add(rel)
                if n.endswith(SOURCES):
                    files.append(rel + "/" + n)
    found = []
    for path in files:
        here = os.path.dirname(path)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = _INCLUDE.match(line)
                if not m:
                    continue
                quoted, name = m.group(1) == '"', m.group(2).strip()
                beside = os.path.normpath(os.path.join(here, name)).replace(os.sep, "/")
                if quoted and os.path.isfile(os.path.join(root, beside)):
                    header = beside
                elif os.path.isfile(os.path.join(root, name)) or name.split("/")[0] in PRODUCT and "/" in name:
                    header = os.path.normpath(name).replace(os.sep, "/")
                else:
                    tail = os.path.dirname(name)
                    candidates = [d for d in by_name.get(os.path.basename(name), ())
                                  if d.endswith(tail)] if quoted else []
                    if len(candidates) != 1:
                        continue  # a system or generated header
                    header = candidates[0] + "/" + os.path.basename(name)
                found.append((path, header, f"{path}:{number}: {line.strip()}"))
    return found


def arrows(found, sources=None):
    """{(from folder, to folder): ["file:line: include", ...]} of the includes
    between folders, of the files whose folder starts with one of sources."""
    out = {}
    for path, header, where in found:
        src, dst = os.path.dirname(path), os.path.dirname(header)
        if src == dst or sources and not any(src == s or src.startswith(s + "/") for s in sources):
            continue
        out.setdefault((src, dst), []).append(where)
    return out


def cycles(arrows):
    """The strongly connected sets of two or more folders (Tarjan), each sorted.

    arrows: an iterable of (from, to) folder pairs."""
    graph = {}
    for src, dst in arrows:
        graph.setdefault(src, set()).add(dst)
        graph.setdefault(dst, set())
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def strong(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                strong(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    for v in sorted(graph):
        if v not in index:
            strong(v)
    return found


def report_cycles(name, arrows):
    """Prints each folder cycle with the include lines behind it; answers how many."""
    found = 0
    for comp in cycles(arrows):
        found += 1
        print(f"{name}: folder cycle between {', '.join(comp)}:")
        for (src, dst), where in sorted(arrows.items()):
            if src in comp and dst in comp:
                for w in where:
                    print(f"    {w}")
    return found


def report_arrows(name, arrows, allowed=None):
    """Prints the arrows the table (default: LAYERS) does not allow, each with
    the include lines behind it; answers how many include lines those are.

    arrows: {(from, to): [include line, ...]}; allowed: {from: {to, ...}}."""
    allowed = LAYERS if allowed is None else allowed
    failed = 0
    for (src, dst), where in sorted(arrows.items()):
        if src in allowed and dst in allowed[src]:
            continue
        why = f"unknown folder {src}" if src not in allowed else "not allowed"
        failed += len(where)
        print(f"{name}: arrow {src} -> {dst} ({why}):")
        for w in where:
            print(f"    {w}")
    return failed


def report(name, arrows, allowed=None):
    """Prints the folder cycles and the arrows the table does not allow;
    answers how many findings there were."""
    return report_cycles(name, arrows) + report_arrows(name, arrows, allowed)


def table_faults():
    """What is wrong with LAYERS itself: a folder it allows that it does not
    list, or a cycle of allowed arrows."""
    faults = [f"{src} may include {dst}, which the table does not list"
              for src, dsts in sorted(LAYERS.items()) for dst in sorted(dsts) if dst not in LAYERS]
    faults += ["the table allows a cycle between " + ", ".join(part)
               for part in cycles((src, dst) for src, dsts in LAYERS.items() for dst in dsts)]
    return faults
