#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Mutation testing: plants one small fault at a time in the product sources
# (brantle/src/*.cpp, the inline code of brantle/src/*.hpp and
# brantle/include/brantle/*.hpp, listener/*.cpp), rebuilds, runs the whole
# suite and reports the faults the suite did not notice. A tool for finding weak tests, not a gate: it never
# fails on its rate.
#
#   scripts/mutate.sh [--jobs N] [--timeout SECONDS] [--max N] [--filter REGEX]
#                     [--ids N,...] [--list] [--work DIR] [--sanitize] [--clean]
#
#   --jobs N          copies of the tree built and tested side by side (4)
#   --timeout SECONDS per-mutant limit on the suite run; a suite that runs
#                     over it counts as a kill (a hang is noticed) (120)
#   --max N           try at most N mutants, spread evenly over the list
#   --filter REGEX    only source paths matching REGEX (e.g. 'name_info|console')
#   --ids 3,17        only these mutants (numbers as --list shows them with the
#                     same --filter)
#   --list            print the mutants and stop
#   --work DIR        where the copies live (build-mutate)
#   --sanitize        build and run under ASan and UBSan, as make test-sanitized
#                     does, so reads past a buffer count as kills (slower;
#                     give it a --work of its own)
#   --clean           remove the copies in build-mutate/ when done (they are
#                     kept by default, so the next run builds incrementally)
#
# Each copy lives in build-mutate/copy-N with an incremental build beside it,
# so a mutant costs one rebuilt file plus the suite, which stops at its first
# failure. A mutant whose product does not compile is counted apart; one that
# a test no longer compiles against is caught. The report goes to standard
# output and report.txt in the --work directory.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'PY'
import argparse, concurrent.futures, os, pathlib, re, shutil, signal, subprocess, sys, threading, time

ap = argparse.ArgumentParser(prog="scripts/mutate.sh")
ap.add_argument("--jobs", type=int, default=4)
ap.add_argument("--timeout", type=int, default=120)
ap.add_argument("--max", type=int, default=0)
ap.add_argument("--filter", default="")
ap.add_argument("--list", action="store_true")
ap.add_argument("--clean", action="store_true")
ap.add_argument("--work", default="build-mutate")
ap.add_argument("--ids", default="", help="comma-separated mutant numbers from --list")
ap.add_argument("--sanitize", action="store_true")
args = ap.parse_args()

root = pathlib.Path.cwd()
work = root / args.work

def product_sources():
    listed = subprocess.run(
        ["git", "ls-files", "--cached", "--others", "--exclude-standard",
         "brantle/src/*.cpp", "brantle/src/*.hpp", "brantle/include/brantle/*.hpp",
         "listener/*.cpp"],
        check=True, capture_output=True, text=True).stdout.split()
    return sorted(p for p in listed if re.search(args.filter, p))

# ---- mutants ---------------------------------------------------------------
# Operators work on code text with comments and string literals blanked out,
# so that they never touch either. Binary operators are matched with the
# spaces clang-format puts around them, which keeps template brackets,
# arrows and shifts out of reach.

def blank_noncode(text):
    out, i, n = [], 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j == -1 else j
            out.append(" " * (j - i)); i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j == -1 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j])); i = j
        elif text[i] in "\"'":
            q, j = text[i], i + 1
            while j < n and text[j] != q:
                j += 2 if text[j] == "\\" else 1
            out.append(q + " " * (j - i - 1) + q); i = j + 1
        else:
            out.append(text[i]); i += 1
    return "".join(out)

REPLACEMENTS = [
    ("flip comparison", r" == ", [" != "]),
    ("flip comparison", r" != ", [" == "]),
    ("flip comparison", r" < ", [" <= "]),
    ("flip comparison", r" <= ", [" < "]),
    ("flip comparison", r" > ", [" >= "]),
    ("flip comparison", r" >= ", [" > "]),
    ("swap logic", r" && ", [" || "]),
    ("swap logic", r" \|\| ", [" && "]),
    ("swap arithmetic", r" \+ ", [" - "]),
    ("swap arithmetic", r" - ", [" + "]),
    ("swap arithmetic", r" \+= ", [" -= "]),
    ("swap arithmetic", r" -= ", [" += "]),
    ("swap bound", r"std::min\b", ["std::max"]),
    ("swap bound", r"std::max\b", ["std::min"]),
    ("flip boolean", r"\btrue\b", ["false"]),
    ("flip boolean", r"\bfalse\b", ["true"]),
    ("drop negation", r"(?<=\()!(?=[\w(*])", [""]),
]

def spans_of(code):
    """(start, end) of each statement that is a call or an assignment, whole,
    across lines, at brace depth > 0."""
    spans, i = [], 0
    for m in re.finditer(r"(?m)^[ \t]*(?=\S)", code):
        start = m.end()
        if start < i or code[:start].rstrip()[-1:] not in ("", ";", "{", "}"):
            continue
        head = code[start:start + 200]
        if not re.match(r"(::)?[A-Za-z_][\w:]*(\.|->|\(|\s*[-+|&]?=\s)|\+\+|--|\(void\)", head) \
                or re.match(r"(return|if|for|while|switch|case|default|using|namespace|"
                            r"static_assert|template|class|struct|enum|public|private|"
                            r"protected|const|constexpr|auto|static|typedef|else|do|alignas)\b",
                            head) \
                or re.match(r"[A-Z]\w*\(", head):
            continue
        depth, j = 0, start
        while j < len(code):
            c = code[j]
            if c == "{" and depth == 0: break
            if c in "([{": depth += 1
            elif c in ")]}":
                depth -= 1
                if depth < 0: break
            elif c == ";" and depth == 0:
                if not re.search(r"=\s*(default|delete)\s*;$", code[start:j + 1]):
                    spans.append((start, j + 1))
                break
            j += 1
        i = j
    return spans

def enclosing_braces(code, pos):
    return code.count("{", 0, pos) - code.count("}", 0, pos)

def line_of(text, pos):
    return text.count("\n", 0, pos) + 1

# "target = value;" or "target op= value;", for a target that is a plain
# name or a chain of members; None for any other statement.
def assignment(statement):
    m = re.match(r"(?s)([A-Za-z_][\w:]*(?:(?:\.|->)[A-Za-z_]\w*|\[\w+\])*)\s*"
                 r"[-+*/%|&^]?=(?!=)(.*);$", statement)
    return (m.group(1), m.group(2)) if m else None

def has_call(expression):
    return re.search(r"[\w>]\s*\(", expression) is not None

# Two assignments to different places, neither naming the other's target,
# and at most one of them calling anything: swapping them is a mutant no
# test can tell apart (fields of a record filled in another order).
def independent(first, second):
    a, b = assignment(first), assignment(second)
    if a is None or b is None or a[0] == b[0]:
        return False
    def names(statement, target):
        return re.search(r"(?<![\w.>])" + re.escape(target) + r"(?!\w)", statement) is not None
    if names(second, a[0]) or names(first, b[0]):
        return False
    return not (has_call(a[1]) and has_call(b[1]))

originals = {}

def mutants_of(path):
    text = originals[path] = (root / path).read_text()
    code = blank_noncode(text)
    found = []
    def add(op, start, end, replacement):
        before = text[start:end]
        found.append(dict(path=path, line=line_of(text, start), op=op, start=start, end=end,
                          replacement=replacement,
                          show=(" ".join(before.split()) + " -> " +
                                (" ".join(replacement.split()) or "(nothing)"))))
    skip_line = re.compile(r"(?m)^\s*(#|static_assert|template\s*<).*$")
    skipped = [(m.start(), m.end()) for m in skip_line.finditer(code)]
    def in_skipped(pos):
        return any(a <= pos < b for a, b in skipped)
    for op, pattern, outs in REPLACEMENTS:
        for m in re.finditer(pattern, code):
            if in_skipped(m.start()) or enclosing_braces(code, m.start()) <= 0 and op != "flip boolean":
                continue
            for out in outs:
                add(op, m.start(), m.end(), out)
    # Constants by one, and flags dropped from an or.
    for m in re.finditer(r"(?<![\w.])(\d+)(U|u|L|UL|ull|ULL)?(?![\w.'])", code):
        if in_skipped(m.start()):
            continue
        digits = m.group(1)
        octal = len(digits) > 1 and digits.startswith("0")
        value = int(digits, 8 if octal else 10)
        for new in ([value + 1, value - 1] if value > 0 else [1]):
            add("constant by one", m.start(1), m.end(1), f"0{new:o}" if octal else str(new))
    for m in re.finditer(r"([\w:]+) \| ([\w:]+)", code):
        if in_skipped(m.start()):
            continue
        add("drop flag", m.start(), m.end(), m.group(1))
        add("drop flag", m.start(), m.end(), m.group(2))
    spans = spans_of(code)
    for start, end in spans:
        add("drop statement", start, end, "")
    # Swap neighbours: two statements with only blank space between them,
    # unless their order cannot matter.
    for (a0, a1), (b0, b1) in zip(spans, spans[1:]):
        if code[a1:b0].strip() == "" and not independent(code[a0:a1], code[b0:b1]):
            add("swap statements", a0, b1, text[b0:b1] + text[a1:b0] + text[a0:a1])
    return found

mutants = [m for p in product_sources() for m in mutants_of(p)]
for number, m in enumerate(mutants, 1):
    m["id"] = number
if args.ids:
    wanted = {int(n) for n in args.ids.split(",")}
    mutants = [m for m in mutants if m["id"] in wanted]
if args.max and args.max < len(mutants):
    step = len(mutants) / args.max
    mutants = [mutants[int(i * step)] for i in range(args.max)]
if args.list:
    for m in mutants:
        print(f"{m['id']:4} {m['path']}:{m['line']}: {m['op']}: {m['show']}")
    sys.exit(0)

# ---- copies ----------------------------------------------------------------

# The sanitized tests' own settings (tests/CMakeLists.txt): every finding
# fatal, with exit statuses of their own.
sanitizer_env = dict(
    os.environ,
    ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:exitcode=86:verify_asan_link_order=0:"
                 "strict_string_checks=1:detect_stack_use_after_return=1:"
                 "check_initialization_order=1",
    LSAN_OPTIONS="exitcode=86", UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=87")

# Each command runs in a session of its own, and whatever it leaves behind
# is killed with it: a test that ctest stops or times out would otherwise
# leave its listener running.
def run(cmd, cwd, timeout=None):
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, start_new_session=True,
                            env=sanitizer_env if args.sanitize else None)
    try:
        out, _ = proc.communicate(timeout=timeout)
        return proc.returncode, out
    except subprocess.TimeoutExpired:
        return None, "timed out"
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()

def prepare(n):
    copy = work / f"copy-{n}"
    tree, build = copy / "tree", copy / "build"
    files = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                           check=True, capture_output=True).stdout.split(b"\0")
    for f in filter(None, files):
        source, target = root / f.decode(), tree / f.decode()
        if not source.is_file():
            continue
        target.parent.mkdir(parents=True, exist_ok=True)
        if not target.exists() or target.read_bytes() != source.read_bytes():
            shutil.copy2(source, target)
    if not (build / "build.ninja").exists():
        code, out = run(["cmake", "-S", str(tree), "-B", str(build), "-G", "Ninja",
                         "-DBRANTLE_WERROR=OFF"] +
                        (["-DCMAKE_BUILD_TYPE=Debug", "-DBRANTLE_SANITIZE=ON"] if args.sanitize
                         else ["-DCMAKE_BUILD_TYPE=RelWithDebInfo"]), copy)
        if code != 0:
            sys.exit(f"mutate: configuring copy {n} failed:\n{out}")
    code, out = run(["cmake", "--build", str(build), "-j", "2"], copy)
    if code != 0:
        sys.exit(f"mutate: the unmutated tree does not build:\n{out}")
    code, out = run(["ctest", "--test-dir", str(build), "-j", "2"], copy, args.timeout)
    if code != 0:
        sys.exit(f"mutate: the suite fails on the unmutated tree; fix that first:\n{out[-3000:]}")
    return tree, build

print(f"mutate: {len(mutants)} mutants over {len(set(m['path'] for m in mutants))} files, "
      f"{args.jobs} copies", flush=True)
work.mkdir(exist_ok=True)
with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
    copies = list(pool.map(prepare, range(args.jobs)))

free = list(copies)
free_lock = threading.Lock()
results = []
started = time.monotonic()

def try_mutant(m):
    with free_lock:
        tree, build = free.pop()
    target = tree / m["path"]
    original = originals[m["path"]]
    try:
        target.write_text(original[:m["start"]] + m["replacement"] + original[m["end"]:])
        # A product that does not build is a stillborn mutant; a test that
        # no longer builds against it has caught it.
        code, out = run(["cmake", "--build", str(build), "-j", "2", "--target", "brantle",
                         "listener"], tree, args.timeout)
        if code == 0:
            code, out = run(["cmake", "--build", str(build), "-j", "2"], tree, args.timeout)
            if code != 0:
                code = -1
        if code is None or code > 0:
            outcome = "no-compile"
        elif code < 0:
            outcome = "killed"
        else:
            code, out = run(["ctest", "--test-dir", str(build), "-j", "2", "--stop-on-failure",
                             "--timeout", "60"], tree, args.timeout)
            outcome = "timeout" if code is None else "survived" if code == 0 else "killed"
    finally:
        target.write_text(original)
        with free_lock:
            free.append((tree, build))
    m["outcome"] = outcome
    with free_lock:
        results.append(m)
        print(f"[{len(results)}/{len(mutants)}] {outcome:10} #{m['id']} {m['path']}:{m['line']}: "
              f"{m['op']}: {m['show']}", flush=True)

with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
    list(pool.map(try_mutant, mutants))

# The copies end with every file restored; one more build leaves them ready.
for tree, build in copies:
    run(["cmake", "--build", str(build), "-j", "2"], tree)

count = {k: sum(1 for m in results if m["outcome"] == k)
         for k in ("killed", "timeout", "survived", "no-compile")}
detected = count["killed"] + count["timeout"]
judged = detected + count["survived"]
lines = ["", "Survivors:"]
for m in sorted((m for m in results if m["outcome"] == "survived"), key=lambda m: m["id"]):
    lines.append(f"  #{m['id']} {m['path']}:{m['line']}: {m['op']}: {m['show']}")
lines.append("")
lines.append(f"mutants: {len(results)}; killed {count['killed']}, timed out {count['timeout']}, "
             f"survived {count['survived']}, did not compile {count['no-compile']}")
lines.append(f"kill rate: {detected}/{judged} = {100.0 * detected / judged if judged else 0:.1f} % "
             f"(in {time.monotonic() - started:.0f} s)")
report = "\n".join(lines)
print(report)
(work / "report.txt").write_text(report + "\n")
if args.clean:
    for n in range(args.jobs):
        shutil.rmtree(work / f"copy-{n}", ignore_errors=True)
PY
