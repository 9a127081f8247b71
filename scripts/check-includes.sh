#!/bin/bash
# Checks every quoted #include of the sources, the tests' too, against the sides of the program:
# a file includes only its own side's headers and those the table below lets it. Each product
# target has its own folder as its include root, so the compiler alone keeps a file from a side
# it does not link; but a quoted include is looked for beside the including file first, and
# "../helper/x.h" compiles whatever the include path. Prints each include at fault and ends
# with status 1, or says how many it checked.
#
#     scripts/check-includes.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# A side's folder, in the order a file's side is looked up: the first prefix that fits wins.
folders=(main.cpp nowplaying/shared/ nowplaying/program/ nowplaying/window/ nowplaying/helper/ ui/ tests/ bench/)
sides=(program shared program window helper ui tests tests)

# What each side may include: the program, the helper and the window's library reach their own
# side and the shared one; the window's labels and clock the window's side too; the tests all.
declare -A reaches=(
    [shared]="shared"
    [program]="program shared"
    [window]="window shared"
    [helper]="helper shared"
    [ui]="ui window shared"
    [tests]="tests shared program window helper ui"
)
# Where a side's headers are found by their bare names: its target's include root. The tests'
# own headers are named from the source root ("tests/support/files.h").
declare -A roots=(
    [shared]=nowplaying/shared
    [program]=nowplaying/program
    [window]=nowplaying/window
    [helper]=nowplaying/helper
    [ui]=ui
    [tests]=.
)

sideOf() {
    local at
    for at in "${!folders[@]}"; do
        if [[ $1 == "${folders[at]}"* ]]; then
            echo "${sides[at]}"
            return
        fi
    done
}

faults=0
checked=0
fault() {
    echo "$1:$2: #include \"$3\": $4"
    faults=$((faults + 1))
}

while IFS= read -r file; do
    side=$(sideOf "$file")
    if [[ -z $side ]]; then
        echo "$file: in no side's folder; add its folder to scripts/check-includes.sh"
        faults=$((faults + 1))
        continue
    fi
    dir=$(dirname "$file")
    number=0
    while IFS= read -r line; do
        number=$((number + 1))
        [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]*)\" ]] || continue
        path=${BASH_REMATCH[1]}
        checked=$((checked + 1))
        if [[ $path == /* || /$path/ == */../* || /$path/ == */./* ]]; then
            fault "$file" $number "$path" "climbs out of its folder; name the header from its side's include root"
            continue
        fi
        # As the compiler looks: beside the file first, then the include roots.
        found=()
        if [[ -f $dir/$path ]]; then
            found=("$(realpath --relative-to=. "$dir/$path")")
        else
            for root in "${roots[@]}"; do
                [[ -f $root/$path ]] && found+=("$(realpath --relative-to=. "$root/$path")")
            done
        fi
        if ((${#found[@]} == 0)); then
            fault "$file" $number "$path" "no such header beside it or in a side's include root"
            continue
        fi
        if ((${#found[@]} > 1)); then
            fault "$file" $number "$path" "more than one side has it: ${found[*]}"
            continue
        fi
        header=${found[0]}
        owner=$(sideOf "$header")
        if [[ " ${reaches[$side]} " != *" $owner "* ]]; then
            fault "$file" $number "$path" "$header is the $owner side's, which the $side side may not include"
        elif [[ $owner != tests && $path == */* ]]; then
            fault "$file" $number "$path" "name it as its side's include root has it: \"$(basename "$header")\""
        fi
    done <"$file"
done < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' '*.cc' '*.hpp' '*.c' | sort -u)

if ((faults > 0)); then
    echo "$faults includes out of their side's bounds"
    exit 1
fi
echo "$checked includes, each within its side's bounds"
