#!/usr/bin/env python3
"""Fails when code includes what its component does not declare.

Each folder under src/ with a norvane_component() call is one component; its DEPS say which
components and libraries its code may include, DEPS and TEST_DEPS together what its tests may
include (tests may also reach what those declare in turn). Besides:
  - a header under <component>/internal/ is included only by that component's own files;
  - the platform layer (PLATFORM) depends on no component of the application above it.
Production code under src/ also reaches the clocks, pauses, randomness and environment
variables only through src/env (the Env interface), so tests can replace them; the loggers'
timestamps (SYSTEM_ACCESS_ALLOWED) are the exception.
Run by CTest; prints one line per violation and exits 1 when there is any.

    check_layering.py <project source dir>
"""

import pathlib
import re
import sys

PLATFORM = {"base", "metrics", "log", "cmd", "env", "kv", "curl", "kube", "events"}

# Where third-party headers come from: include prefix -> the CMake targets that provide it.
THIRD_PARTY = {
    "simdjson.h": {"simdjson::simdjson"},
    "nlohmann/": {"nlohmann_json::nlohmann_json"},
    "yaml-cpp/": {"yaml-cpp"},
    "curl/": {"CURL::libcurl"},
    "openssl/": {"OpenSSL::SSL", "OpenSSL::Crypto"},
    "fmt/": {"fmt::fmt"},
    "re2/": {"PkgConfig::RE2"},
    "grpcpp/": {"gRPC::grpc++"},
    "CLI/": {"CLI11::CLI11"},
    "httplib.h": {"PkgConfig::HTTPLIB"},
    "kainjow/": {"MUSTACHE_INCLUDE_DIR"},
    "gtest/": {"GTest"},
    "gmock/": {"GTest"},
}

# Direct reaches of the operating system that go through Env instead.
SYSTEM_ACCESS = re.compile(
    r"\b\w*clock\s*::\s*now\b|\b(?:clock_gettime|gettimeofday)\s*\("  # a clock read
    r"|\bthis_thread\s*::\s*sleep_(?:for|until)\b|\b(?:u|nano)?sleep\s*\("  # a pause
    r"|\b(?:s?rand|random|getrandom)\s*\(|\brandom_device\b"  # randomness
    r"|\b(?:secure_)?getenv\b|\benviron\b"          # environment variables
    r"|(?<![\w.>])(?:std\s*::\s*|::\s*)?time\s*\("  # the C wall clock
)
SYSTEM_ACCESS_ALLOWED = {
    "src/log/line.cpp",  # the JSON logger's timestamp
    "src/log/write_errors.cpp",  # the timestamp of the logger's own error lines
    "src/config/config.cpp",  # the plain text logger's timestamp, before the JSON logger exists
    "src/kube/runtime.cpp",  # the timestamp of the unhandled-error reporter's klog lines
}
# Code that names the process environment only to hand it on, unread: spawned programs
# inherit it.
ENVIRON_PASSED_ON = {"src/cmd/execute.cpp"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def words(text):
    return re.sub(r"#[^\n]*", "", text).split()


def code_only(text):
    """`text` with comments and string and character literals blanked, lines kept."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|R"(\w*)\((?:.|\n)*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
    return pattern.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def system_access(rel, text):
    """One violation per line that reaches a clock, pause, random source or variable directly."""
    errors = []
    for number, line in enumerate(code_only(text).split("\n"), 1):
        match = SYSTEM_ACCESS.search(line)
        if match and match.group(0) == "environ" and rel.as_posix() in ENVIRON_PASSED_ON:
            continue
        if match:
            what = match.group(0).rstrip("( ")
            errors.append(f"{rel}:{number}: reaches the system directly ({what}); take it from Env")
    return errors


def parse_call(text, name):
    """The argument words of each call `name(...)` in a CMake file."""
    calls = []
    for match in re.finditer(r"\b%s\s*\(" % re.escape(name), text):
        depth, i = 1, match.end()
        while depth and i < len(text):
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        calls.append(words(text[match.end() : i - 1]))
    return calls


def sections(args, keys):
    out, current = {k: [] for k in keys}, None
    for word in args:
        if word in keys:
            current = word
        elif current:
            out[current].append(word)
    return out


def load(root):
    """Components (dir -> deps, test deps) and other libraries (target -> deps)."""
    components, libraries, folder_of = {}, {}, {}
    for cmake in sorted(root.glob("src/**/CMakeLists.txt")) + sorted(
        root.glob("testing/**/CMakeLists.txt")
    ) + [root / "proto/CMakeLists.txt"]:
        if not cmake.exists():
            continue
        text = cmake.read_text()
        for args in parse_call(text, "norvane_component"):
            name = args[0]
            parts = sections(args[1:], ["DEPS", "TEST_DEPS", "LABELS"])
            deps = set(parts["DEPS"])
            if "MUSTACHE_INCLUDE_DIR" in text:
                deps.add("MUSTACHE_INCLUDE_DIR")
            components[name] = (deps, set(parts["TEST_DEPS"]))
            libraries["norvane_" + name.replace("/", "_")] = deps
        for args in parse_call(text, "add_library"):
            libraries.setdefault(args[0], set())
            folder_of[cmake.parent.name] = args[0]
        for args in parse_call(text, "target_link_libraries"):
            if args[0] in libraries:
                libraries[args[0]] |= {a for a in args[1:] if a not in ("PUBLIC", "PRIVATE", "INTERFACE")}
    return components, libraries, folder_of


def closure(targets, libraries):
    seen, todo = set(), list(targets)
    while todo:
        target = todo.pop()
        if target in seen:
            continue
        seen.add(target)
        todo.extend(libraries.get(target, ()))
    return seen


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    components, libraries, testing_folders = load(root)
    by_length = sorted(components, key=len, reverse=True)
    errors = []

    def owner(include):
        for name in by_length:
            if include.startswith(name + "/") and (root / "src" / include).exists():
                return name
        return None

    for name in sorted(components):
        deps, test_deps = components[name]
        if name in PLATFORM:
            for dep in sorted(deps):
                above = dep.startswith("norvane_") and dep[len("norvane_") :] not in PLATFORM
                if above and dep not in ("norvane_health_proto",):
                    errors.append(f"src/{name}/CMakeLists.txt: platform component depends on {dep}")
        folder = root / "src" / name
        test_targets = closure(deps | test_deps, libraries)
        for path in sorted(folder.iterdir()):
            if path.is_dir() and (path / "CMakeLists.txt").exists():
                continue  # a component of its own
            files = sorted(path.rglob("*")) if path.is_dir() else [path]
            for source in files:
                if source.suffix not in (".h", ".cpp"):
                    continue
                is_test = source.name.endswith("_test.cpp") or source.name.startswith("test_") or (
                    "test_support" in source.name
                )
                allowed = test_targets if is_test else deps
                rel = source.relative_to(root)
                text = source.read_text()
                if not is_test and name != "env" and rel.as_posix() not in SYSTEM_ACCESS_ALLOWED:
                    errors.extend(system_access(rel, text))
                for quote, include in INCLUDE.findall(text):
                    errors.extend(check(rel, name, include, quote, allowed, is_test, owner,
                                        testing_folders, libraries))
    for error in errors:
        print(error)
    if errors:
        print(f"{len(errors)} violation(s)")
        return 1
    print("layering: every include is declared, the system is reached through Env")
    return 0


def check(rel, name, include, quote, allowed, is_test, owner, testing_folders, libraries):
    if quote == '"':
        component = owner(include)
        if component is not None:
            if component == name:
                return []
            if "/internal/" in include:
                return [f"{rel}: includes {include}, internal to {component}"]
            if "norvane_" + component.replace("/", "_") not in allowed:
                return [f"{rel}: includes {include} but does not declare norvane_{component.replace('/', '_')}"]
            return []
        first = include.split("/")[0]
        if first in testing_folders:
            if not is_test:
                return [f"{rel}: production code includes test helper {include}"]
            if testing_folders[first] not in allowed:
                return [f"{rel}: includes {include} but does not declare {testing_folders[first]}"]
            return []
        if include.startswith("grpc/health/"):
            return [] if "norvane_health_proto" in allowed else [f"{rel}: includes {include} but does not declare norvane_health_proto"]
    for prefix, targets in THIRD_PARTY.items():
        if include.startswith(prefix):
            if prefix in ("gtest/", "gmock/"):
                return [] if is_test else [f"{rel}: production code includes {include}"]
            if not (targets & allowed):
                return [f"{rel}: includes {include} but does not declare {' or '.join(sorted(targets))}"]
    return []


if __name__ == "__main__":
    sys.exit(main())
