#!/usr/bin/env python3
"""docs/client.md against the code, so that the page cannot drift from it.
Each checked table has a `<!-- check KIND [NAME] -->` line above it.

    client_doc_test.py python SOURCE_DIR
        the Python tables by introspection: every documented method with its
        parameters and defaults, every public method documented, the records'
        fields in order, the exceptions, the constants table against what the
        package exports; the Python snippets compile (and pass mypy --strict
        when mypy is there)
    client_doc_test.py cpp SOURCE_DIR BUILD_DIR
        installs the client component, then compiles against the installed
        headers (-Wsign-conversion -Werror): every documented C++ call with its
        signature, every record field, the C++ snippets; checks that the public
        calls, record fields and status names are all documented, that the
        install table names what was installed, that a C++17 build stops at
        the one error that asks for C++20, and that the constants table's C++
        names are wire.h's, with the values of their Python twins
Prints PASS/FAIL lines; exit 1 on a failure.
"""
import dataclasses
import inspect
import os
import re
import shutil
import subprocess
import sys
import tempfile

failures = []
CXX_FLAGS = ["-std=c++20", "-Wall", "-Wextra", "-Wpedantic", "-Wsign-conversion", "-Werror"]


def check(ok, what):
    print("%s %s" % ("PASS" if ok else "FAIL", what))
    if not ok:
        failures.append(what)
    return ok


# ---------------------------------------------------------------- reading the page

def read_tables(text):
    """{(kind, name): [row cells]} for every table under a check line."""
    tables = {}
    lines = text.splitlines()
    for i, line in enumerate(lines):
        m = re.match(r"<!-- check (\S+)(?: (\S+))? -->$", line.strip())
        if not m:
            continue
        rows = []
        for row in lines[i + 3:]:
            if not row.startswith("|"):
                break
            rows.append([c.strip() for c in row.strip().strip("|").split(" | ")])
        tables[(m.group(1), m.group(2))] = rows
    return tables


def code_blocks(text, language):
    return re.findall(r"^```%s\n(.*?)^```" % language, text, re.S | re.M)


def ticked(cell):
    """The backticked words of a cell."""
    return re.findall(r"`([^`]*)`", cell)


def without_remarks(cell):
    """A fields cell without its parenthesised remarks: `a`, `b` (a note), `c`."""
    out, depth = "", 0
    for ch in cell:
        depth += ch == "("
        if depth == 0:
            out += ch
        depth -= ch == ")" and depth > 0
    return out


def split_top(text, sep=","):
    """Splits at `sep` outside brackets."""
    parts, depth, cur = [], 0, ""
    for ch in text:
        depth += ch in "(<[{"
        depth -= ch in ")>]}"
        if ch == sep and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur)
    return [p.strip() for p in parts]


# ---------------------------------------------------------------- constants

CPP_CONSTANT_FAMILIES = ("MSG_", "ERR_", "ROOM_FLAG_", "MEMBER_FLAG_", "LEAVE_", "SEARCH_OP_", "ROOM_DATA_TO_")


def constant_rows(tables):
    """[(python names, C++ names)] of the constants table; the C++ column
    "the same" repeats the Python names, "`MSG_` and the Python name"
    prefixes them, "none" has none."""
    rows = []
    for cells in tables[("constants", None)]:
        python = [w for w in ticked(without_remarks(cells[1])) if re.fullmatch(r"[A-Z][A-Z0-9_]*", w)]
        column = cells[2]
        if column == "the same":
            cpp = list(python)
        elif column.startswith("`MSG_` and the Python name"):
            cpp = ["MSG_" + n for n in python]
        elif column.startswith("none"):
            cpp = []
        else:
            cpp = [w for w in ticked(without_remarks(column)) if re.fullmatch(r"[A-Z][A-Z0-9_]*", w)]
        rows.append((python, cpp))
    return rows


def check_python_constants(mc, tables):
    documented = [n for python, _ in constant_rows(tables) for n in python]
    exported = [n for n in mc.__all__ if re.fullmatch(r"[A-Z][A-Z0-9_]*", n)]
    check(len(documented) == len(set(documented)), "the constants table names each constant once")
    missing, extra = sorted(set(exported) - set(documented)), sorted(set(documented) - set(exported))
    check(not missing and not extra, "the constants table names exactly the constants matchclient exports%s"
          % ("" if not (missing or extra) else ": undocumented %s, not exported %s" % (missing, extra)))


def check_cpp_constants(source, include, tables):
    """Every C++ name of the table exists with the value of its Python twin,
    and every constant of those families in wire.h is in the table."""
    sys.path.insert(0, os.path.join(source, "clients", "python"))
    import matchclient as mc
    pairs = [(py, cpp) for python, cpp_names in constant_rows(tables) if cpp_names
             for py, cpp in zip(python, cpp_names)]
    with open(os.path.join(include, "wire", "wire.h")) as f:
        declared = set(re.findall(r"constexpr\s+\w+\s+([A-Z][A-Z0-9_]*)\s*=", f.read()))
    family = {n for n in declared if n.startswith(CPP_CONSTANT_FAMILIES)} - {"MSG_REQUEST_LAST"}
    listed = {cpp for _, cpp in pairs}
    check(family == listed, "the constants table names every constant of wire.h's families %s"
          % sorted(family ^ listed))
    program = ['#include <cstdio>', '#include "wire/wire.h"', "int main() {"]
    program += ['    std::printf("%%s %%llu\\n", "%s", static_cast<unsigned long long>(%s));' % (cpp, cpp)
                for _, cpp in pairs]
    program.append("}")
    work = tempfile.mkdtemp(prefix="ms-client-constants.")
    try:
        src, exe = os.path.join(work, "constants.cpp"), os.path.join(work, "constants")
        with open(src, "w") as f:
            f.write("\n".join(program) + "\n")
        r = subprocess.run([os.environ.get("CXX", "c++")] + CXX_FLAGS + ["-I", include, src, "-o", exe],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=240)
        if not check(r.returncode == 0, "every C++ constant of the table compiles"):
            print(r.stdout.decode()[-3000:])
            return
        out = subprocess.run([exe], stdout=subprocess.PIPE, timeout=60).stdout.decode().split()
        values = dict(zip(out[0::2], (int(v) for v in out[1::2])))
        differ = [(py, cpp) for py, cpp in pairs if values.get(cpp) != getattr(mc, py, None)]
        check(not differ, "each C++ constant has the value of its Python twin %s" % (differ or ""))
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------- Python

def documented_signature(text):
    """name and [(parameter, default text or None, keyword-only, kind)] of `name(a, b=1, *, c=2, **d)`."""
    m = re.match(r"^([\w.]+)\((.*)\)$", text)
    if not m:
        return None, []
    params, keyword_only = [], False
    for p in split_top(m.group(2)):
        if p == "*":
            keyword_only = True
            continue
        if p.startswith("**"):
            params.append((p[2:], None, False, inspect.Parameter.VAR_KEYWORD))
            continue
        name, _, default = p.partition("=")
        params.append((name.strip(), default.strip() or None, keyword_only, None))
    return m.group(1), params


def compare_signature(where, f, documented, names):
    """The documented parameters are those of f (self aside; timeout may be left out)."""
    actual = [p for p in inspect.signature(f).parameters.values() if p.name != "self"]
    if "timeout" not in [d[0] for d in documented]:
        actual = [p for p in actual if p.name != "timeout"]
    ok = [p.name for p in actual] == [d[0] for d in documented]
    for p, (name, default, keyword_only, kind) in zip(actual, documented):
        if kind is not None:
            ok = ok and p.kind == kind
            continue
        if default is None:
            ok = ok and p.default is inspect.Parameter.empty
        else:
            try:
                ok = ok and p.default == eval(default, names)
            except Exception:
                ok = False
        ok = ok and (p.kind == inspect.Parameter.KEYWORD_ONLY) == keyword_only
    check(ok, "%s: parameters and defaults %s" % (where, "as documented" if ok else "differ: code has %s"
                                                   % inspect.signature(f)))


def public_methods(cls):
    return {n for n, _ in inspect.getmembers(cls, inspect.isfunction) if not n.startswith("_")}


def check_python(source, text):
    sys.path.insert(0, os.path.join(source, "clients", "python"))
    import matchclient as mc
    from matchclient import aio
    names = dict(vars(mc))
    names["time"] = __import__("time")
    tables = read_tables(text)
    check_python_constants(mc, tables)
    classes = {"Client": mc.Client, "aio.Client": aio.Client, "Relay": mc.Relay, "Session": mc.Session}
    rows = {}
    client_params = {}
    for (kind, name), table in tables.items():
        if kind != "py-calls":
            continue
        cls = classes[name]
        rows[name] = set()
        for cells in table:
            method, params = documented_signature(ticked(cells[0])[0])
            rows[name].add(method)
            if name == "Client":
                client_params[method] = params
            if check(hasattr(cls, method), "%s.%s exists" % (name, method)):
                compare_signature("%s.%s" % (name, method), getattr(cls, method), params, names)
    for name in ("Client", "Relay", "Session"):
        missing = public_methods(classes[name]) - rows[name]
        check(not missing, "every public method of %s is documented %s" % (name, sorted(missing) or ""))
    # aio.Client: the calls of Client as coroutines, and its own rows.
    wanted = (rows["Client"] - {"fileno"}) | rows["aio.Client"]
    have = public_methods(aio.Client) | {"__aiter__"}
    check(have == wanted, "aio.Client has the calls of Client and its own, no others %s"
          % sorted(have ^ wanted))
    for method in sorted(rows["Client"] - {"fileno"}):
        if hasattr(aio.Client, method):
            compare_signature("aio.Client.%s" % method, getattr(aio.Client, method), client_params[method], names)

    # The constructors given in the text.
    for m in re.finditer(r"^`((?:aio\.)?(?:Client|Relay|Session))\((.*?)\)`", text, re.M):
        cls = {"Client": mc.Client, "Relay": mc.Relay, "Session": mc.Session, "aio.Relay": aio.Relay}[m.group(1)]
        _, params = documented_signature("x(%s)" % m.group(2))
        compare_signature("%s(...)" % m.group(1), cls.__init__, params, names)

    for cells in tables[("py-records", None)]:
        record = ticked(cells[0])[0]
        cls = getattr(mc, record)
        listed, _, more = without_remarks(cells[1]).partition("; ")
        documented = [w for w in ticked(listed) if w.isidentifier()]
        fields = [f.name for f in dataclasses.fields(cls)]
        check(fields == documented, "%s: fields in order %s" % (record, fields))
        for extra in ticked(more):
            name = extra.split("(")[0]
            check(hasattr(cls, name), "%s.%s exists" % (record, name))
    events = {c for c in vars(mc.messages).values() if dataclasses.is_dataclass(c)}
    documented = {getattr(mc, ticked(c[0])[0]) for c in tables[("py-records", None)]}
    check(events <= documented, "every event class is in the records table")

    for cells in tables[("py-errors", None)]:
        name = ticked(cells[0])[0]
        cls = getattr(mc, name, None)
        check(isinstance(cls, type) and issubclass(cls, mc.MatchError), "%s is a MatchError" % name)
        for base in ("TimeoutError", "ConnectionError", "ConnectionClosed"):
            if "a `%s`" % base in cells[1]:
                check(issubclass(cls, getattr(mc, base, None) or __builtins__.__dict__[base]),
                      "%s is a %s" % (name, base))
    check(isinstance(mc.ServerError(1, "x").text, str), "ServerError.text is a str")

    blocks = code_blocks(text, "python")
    work = tempfile.mkdtemp(prefix="ms-client-doc.")
    try:
        paths = []
        for i, block in enumerate(blocks):
            try:
                compile(block, "python block %d" % (i + 1), "exec")
                check(True, "python block %d compiles" % (i + 1))
            except SyntaxError as e:
                check(False, "python block %d compiles: %s" % (i + 1, e))
            paths.append(os.path.join(work, "block%d.py" % (i + 1)))
            with open(paths[-1], "w") as f:
                f.write(block)
        mypy = shutil.which("mypy")
        if mypy is None:
            print("SKIPPED mypy over the python blocks: mypy not found")
        else:
            r = subprocess.run([mypy, "--strict", "--cache-dir", os.path.join(work, "cache")] + paths,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=240,
                               env=dict(os.environ, MYPYPATH=os.path.join(source, "clients", "python")))
            check(r.returncode == 0, "mypy --strict passes over the %d python blocks" % len(paths))
            if r.returncode != 0:
                print(r.stdout.decode())
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------- C++

def parse_declaration(text):
    """(static, return type, name, [parameter types], const) of a documented C++ declaration."""
    m = re.match(r"^(static\s+)?(.*[\s*&])(\w+)\((.*)\)(\s+const)?$", text)
    if not m:
        return None
    types = []
    for p in split_top(m.group(4)):
        p = p.split("=")[0].strip()
        t = re.match(r"^(.*[\s*&])\w+$", p)
        types.append((t.group(1) if t else p).strip())
    return bool(m.group(1)), m.group(2).strip(), m.group(3), types, bool(m.group(5))


def block_of(text, opening):
    """The text between `opening {` and its closing brace."""
    start = text.index(opening)
    i = text.index("{", start)
    depth = 0
    for j in range(i, len(text)):
        depth += text[j] == "{"
        depth -= text[j] == "}"
        if depth == 0:
            return text[i + 1:j]
    raise ValueError(opening)


def strip_bodies(body):
    """Comments and the bodies of inline functions out of a class body."""
    body = re.sub(r"//[^\n]*", "", body)
    out, depth, i = "", 0, 0
    while i < len(body):
        ch = body[i]
        if ch == "{" and depth == 0 and re.search(r"\)\s*(const\s*)?$", out):
            depth = 1
            i += 1
            while depth:
                depth += body[i] == "{"
                depth -= body[i] == "}"
                i += 1
            out += ";"
            continue
        out += ch
        i += 1
    return out


def struct_fields(header_text, name):
    body = strip_bodies(block_of(header_text, "struct %s " % name))
    fields = []
    for statement in body.split(";"):
        s = statement.strip()
        if not s or "(" in s or s.startswith(("template", "static", "using", "public", "private")):
            continue
        s = re.sub(r"\{\}$|=.*$|\[[^\]]*\]$", "", s, flags=re.S).strip()
        fields.append(re.findall(r"\w+", s)[-1])
    return fields


def public_calls(header_text, cls):
    body = block_of(header_text, "class %s " % cls)
    public = body.split("private:")[0]
    public = strip_bodies(public)
    calls = set()
    for statement in public.split(";"):
        m = re.search(r"(\w+)\s*\([^()]*(\([^()]*\)[^()]*)*\)\s*(const)?\s*$", statement.strip(), re.S)
        if m and "operator" not in statement and "delete" not in statement and "= default" not in statement:
            name = m.group(1)
            if name not in (cls, "~" + cls):
                calls.add(name)
    return calls - {cls}


def compilers():
    """The compiler of the build, and clang++ too when it is there: both must take the headers."""
    found = [os.environ.get("CXX", "c++")]
    if shutil.which("clang++") and "clang" not in found[0]:
        found.append("clang++")
    return found


def compile_cpp(what, code, include, flags=CXX_FLAGS, cxx="c++"):
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as f:
        f.write(code)
    try:
        r = subprocess.run([cxx] + flags + ["-fsyntax-only", "-I", include, f.name], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=240)
    finally:
        os.unlink(f.name)
    out = r.stdout.decode("utf-8", "replace")
    return r.returncode, out


def check_cpp(source, build, text):
    tables = read_tables(text)
    work = tempfile.mkdtemp(prefix="ms-client-doc.")
    try:
        prefix = os.path.join(work, "prefix")
        r = subprocess.run(["cmake", "--install", build, "--prefix", prefix, "--component", "client"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=240)
        if not check(r.returncode == 0, "cmake --install of the client component"):
            print(r.stdout.decode())
            return
        include = os.path.join(prefix, "include", "matchclient")
        check_install_table(tables[("install", None)], prefix)
        check_cpp_constants(source, include, tables)

        with open(os.path.join(include, "client", "client.h")) as f:
            client_h = f.read()
        with open(os.path.join(include, "wire", "wire.h")) as f:
            wire_h = f.read()
        lines = ['#include <cstddef>', '#include "client/client.h"', "void documented_calls() {"]
        for (kind, cls), table in tables.items():
            if kind != "cpp-calls":
                continue
            documented = set()
            for i, cells in enumerate(table):
                decl = parse_declaration(ticked(cells[0])[0])
                if not check(decl is not None, "a C++ declaration: %s" % cells[0]):
                    continue
                static, ret, name, types, const = decl
                documented.add(name)
                params = ", ".join(types)
                if cls == "free" or static:
                    target = name if cls == "free" else "%s::%s" % (cls, name)
                    lines.append("    [[maybe_unused]] %s (*f%s_%d)(%s) = &%s;" % (ret, cls, i, params, target))
                else:
                    lines.append("    [[maybe_unused]] %s (%s::*f%s_%d)(%s)%s = &%s::%s;"
                                 % (ret, cls, cls, i, params, " const" if const else "", cls, name))
            if cls != "free":
                missing = public_calls(client_h, cls) - documented
                check(not missing, "every public call of %s is documented %s" % (cls, sorted(missing) or ""))
        for cells in tables[("cpp-records", None)]:
            record = ticked(cells[0])[0]
            documented = [w for w in ticked(without_remarks(cells[1])) if re.fullmatch(r"[a-z_0-9]+", w)]
            for field in documented:
                lines.append("    (void)&%s::%s;" % (record, field))
            header = client_h if "struct %s " % record in client_h else wire_h
            actual = struct_fields(header, record)
            check(actual == documented, "%s: the fields in order (the header has %s)" % (record, actual))
        lines.append("}")
        for cxx in compilers():
            code, out = compile_cpp("documented calls", "\n".join(lines) + "\n", include, cxx=cxx)
            check(code == 0, "%s: every documented C++ call and field compiles against the installed headers, "
                  "with -Wsign-conversion -Werror" % cxx)
            if code:
                print(out[-6000:])

        statuses = re.findall(r"^\s+(\w+),?", block_of(client_h, "enum class client_status "), re.M)
        table_statuses = [ticked(c[0])[0] for c in tables[("cpp-status", None)]]
        check(statuses == table_statuses, "client_status: every value documented, in order")

        for i, block in enumerate(code_blocks(text, "cpp")):
            program = block if "int main" in block else (
                '#include <cstdio>\n#include "client/client.h"\nvoid snippet(match_client& c) {\n%s}\n' % block)
            code, out = compile_cpp("cpp block", program, include)
            check(code == 0, "cpp block %d compiles against the installed headers" % (i + 1))
            if code:
                print(out[-4000:])

        for cxx in compilers():
            for header in ("client/client.h", "wire/wire.h"):
                code, out = compile_cpp("C++17", '#include "%s"\n' % header, include, ["-std=c++17", "-Wall"], cxx)
                errors = [line for line in out.splitlines() if ": error:" in line]
                if not check(code != 0 and len(errors) == 1 and "needs C++20" in errors[0],
                             "%s: as C++17, %s stops at one error that asks for C++20" % (cxx, header)):
                    print(out[-3000:])
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check_install_table(rows, prefix):
    installed = set()
    for folder, _, files in os.walk(prefix):
        for f in files:
            installed.add(os.path.relpath(os.path.join(folder, f), prefix))
    paths = [ticked(c[0])[0] for c in rows]
    for p in paths:
        there = any(i.startswith(p) for i in installed) if p.endswith("/") else p in installed
        check(there, "the install table's %s is installed" % p)
    unnamed = sorted(i for i in installed if not any(i == p or (p.endswith("/") and i.startswith(p))
                                                     for p in paths))
    check(not unnamed, "everything installed is in the install table %s" % (unnamed or ""))


def main(argv):
    if len(argv) < 2 or argv[0] not in ("python", "cpp") or (argv[0] == "cpp" and len(argv) != 3):
        sys.stderr.write(__doc__)
        return 2
    with open(os.path.join(argv[1], "docs", "client.md"), encoding="utf-8") as f:
        text = f.read()
    if argv[0] == "python":
        check_python(argv[1], text)
    else:
        check_cpp(argv[1], argv[2], text)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
