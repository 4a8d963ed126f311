# Prints "file:line: name (N lines)" for each function body at namespace
# scope longer than LIMIT lines. Braces in strings, characters and comments
# are skipped; namespace, class, struct, enum and initializer braces do not
# start a body.
function strip(s,   out, i, c, n, q) {
    out = ""; n = length(s)
    for (i = 1; i <= n; i++) {
        c = substr(s, i, 1)
        if (inComment) { if (c == "*" && substr(s, i + 1, 1) == "/") { inComment = 0; i++ } continue }
        if (c == "/" && substr(s, i + 1, 1) == "/") break
        if (c == "/" && substr(s, i + 1, 1) == "*") { inComment = 1; i++; continue }
        if (c == "\"" || c == "'") {
            q = c; i++
            while (i <= n && substr(s, i, 1) != q) { if (substr(s, i, 1) == "\\") i++; i++ }
            continue
        }
        out = out c
    }
    return out
}
FNR == 1 { depth = 0; nsDepth = 0; start = 0; inComment = 0; head = "" }
{
    line = strip($0)
    opens = gsub(/\{/, "{", line); closes = gsub(/\}/, "}", line)
    if (depth == nsDepth && opens > closes && start == 0) {
        if (line ~ /^[ \t]*(namespace|extern "C")/ || line ~ /^[ \t]*namespace/) { nsDepth += opens - closes; depth += opens - closes; next }
        text = head " " line
        if (text ~ /\)[^;=]*\{[^}]*$/ && text !~ /^[ \t]*(class|struct|enum|union)[ \t]/ && text !~ /=[ \t]*\{/) {
            start = FNR; name = text; sub(/\(.*/, "", name); gsub(/^[ \t]+/, "", name)
        }
    }
    depth += opens - closes
    if (depth < nsDepth) nsDepth = depth
    if (start && depth == nsDepth) {
        if (FNR - start + 1 > LIMIT) printf "%s:%d: %s (%d lines)\n", FILENAME, start, name, FNR - start + 1
        start = 0
    }
    head = (line ~ /[;{}][ \t]*$/ || line ~ /^[ \t]*$/ || line ~ /^[ \t]*#/) ? "" : head " " line
}
