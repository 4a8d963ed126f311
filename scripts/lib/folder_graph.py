"""Folder graphs of the layer and cycle checks in scripts/checks.d."""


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


def report(name, arrows, allowed):
    """Prints the folder cycles and the arrows the table does not allow, each
    with the include lines behind it; answers how many findings there were.

    arrows: {(from, to): [include line, ...]}; allowed: {from: {to, ...}}."""
    failed = report_cycles(name, arrows)
    for (src, dst), where in sorted(arrows.items()):
        if src in allowed and dst in allowed[src]:
            continue
        why = f"unknown folder {src}" if src not in allowed else "not allowed"
        failed += len(where)
        print(f"{name}: arrow {src} -> {dst} ({why}):")
        for w in where:
            print(f"    {w}")
    return failed
