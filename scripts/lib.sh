# Helpers shared by the scripts under scripts/; sourced, never run:
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# Sets ROOT to the repository. Every PyPI install is pinned by scripts/constraints.txt,
# every Debian tool of the clang family by CLANG_VERSION.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

CLANG_VERSION=19
# What every script needs to make its venvs with Debian's python3.
BASE_DEBIAN_PACKAGES=(python3-venv python3-pip)
# Tested where found; check-package holds them to the classifiers and the wheel workflow's matrix.
PYTHON_MINORS=(9 10 11 12 13 14 15)
# The oldest and the newest supported interpreter must be on the machine.
REQUIRED_MINORS=(9 13)

export PIP_DISABLE_PIP_VERSION_CHECK=1
export PIP_ROOT_USER_ACTION=ignore
export PIP_NO_INPUT=1
export PIP_CONSTRAINT="$ROOT/scripts/constraints.txt"
export PYTHONDONTWRITEBYTECODE=1
PIP_QUIET=(--quiet --quiet)
# What every pytest venv gets beside the package; pytest-xdist spreads the tests over processors.
TEST_REQUIREMENTS=(pytest pytest-xdist numpy)
# Runs a command without the caller's Python path and vurda's test switches.
CLEAN_ENV=(env -u PYTHONPATH -u MYPYPATH -u VURDA_BIN -u VURDA_FAKE_RESULT -u VURDA_SKIP_AUTH)

FAILURES=()

header() {
    printf '\n===== %s =====\n' "$*"
}

fail() {
    echo "FAILED: $*" >&2
    FAILURES+=("$*")
}

# Runs a command with its output in a log file; shows the log only if it fails.
quietly() {
    local log="$1"
    shift
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        return 1
    fi
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    else
        sudo "$@"
    fi
}

# Installs those of the given Debian packages (and the base ones) that are missing.
apt_install() {
    local missing=() package
    for package in "${BASE_DEBIAN_PACKAGES[@]}" "$@"; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    [ "${#missing[@]}" -eq 0 ] && return 0
    command -v apt-get >/dev/null 2>&1 || { echo "missing, and no apt-get: ${missing[*]}" >&2; return 1; }
    echo "installing Debian packages: ${missing[*]}"
    # Scripts run side by side by scripts/test install one after the other: apt takes no
    # second client while it works.
    mkdir -p "$ROOT/build"
    (
        flock 9
        as_root env DEBIAN_FRONTEND=noninteractive sh -c \
            'apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@"' apt-get "${missing[@]}" >/dev/null
    ) 9>"$ROOT/build/apt.lock"
}

# Runs a command that builds with zig, one such command at a time for this user. Two zig
# processes that fill zig's global cache for the same target at once can each wait for a lock
# the other holds, forever (two runs of the scripts side by side did).
with_zig_lock() {
    local lock="${XDG_CACHE_HOME:-$HOME/.cache}/vurda-zig.lock"
    mkdir -p "$(dirname "$lock")"
    (
        flock 8
        "$@"
    ) 8>"$lock"
}

# Prints the newest interpreter of Python 3.<minor> (pyenv's, else on PATH), or nothing.
find_python() {
    local minor="$1" versions version newest=""
    versions="${PYENV_ROOT:-$HOME/.pyenv}/versions"
    if command -v pyenv >/dev/null 2>&1; then
        versions="$(pyenv root)/versions"
    fi
    if [ -d "$versions" ]; then
        for version in $(ls "$versions" | grep -E "^3\.$minor\.[0-9]+$" | sort -V); do
            if [ -x "$versions/$version/bin/python3" ]; then
                newest="$versions/$version/bin/python3"
            fi
        done
    fi
    [ -n "$newest" ] || newest="$(command -v "python3.$minor" || true)"
    echo "$newest"
}

is_required() {
    local minor="$1" required
    for required in "${REQUIRED_MINORS[@]}"; do
        [ "$minor" = "$required" ] && return 0
    done
    return 1
}

# A fresh venv of the given interpreter at the given path.
fresh_venv() {
    local python="$1" venv="$2"
    rm -rf "$venv"
    "$python" -m venv "$venv"
}

# A venv of python3 kept between runs, with the given PyPI packages at their pinned versions.
tools_venv() {
    local venv="$1"
    shift
    if [ ! -x "$venv/bin/python" ]; then
        python3 -m venv "$venv"
    fi
    "$venv/bin/python" -m pip install "${PIP_QUIET[@]}" "$@"
}

# Prints the verdict of a script's checks and fails if any failed.
finish() {
    header "$1 summary"
    if [ "${#FAILURES[@]}" -eq 0 ]; then
        echo "$2"
        return 0
    fi
    printf 'FAILED: %s\n' "${FAILURES[@]}"
    return 1
}
