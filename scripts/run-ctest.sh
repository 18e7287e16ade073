# Sourced by the test scripts.

# The ctest -L expression of a stage's suites: every CTest entry carries the
# target that builds it as its label (tests/CMakeLists.txt).
suites_label_regex() {
    local IFS='|'
    echo "^($*)\$"
}

# Runs ctest on a tree; when tests fail, repeats the end of each failed test's
# output after ctest's summary, so that the end of the log says what failed.
run_ctest() {
    local dir=$1; shift
    local rc=0
    ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@" || rc=$?
    if [ "$rc" -ne 0 ] && [ -s "$dir/Testing/Temporary/LastTestsFailed.log" ]; then
        cut -d: -f2- "$dir/Testing/Temporary/LastTestsFailed.log" | while IFS= read -r name; do
            echo "---- the end of $name's output ----"
            # A test's record in LastTest.log: "N/M Testing: <name>" (the
            # name may hold spaces: a parameter's printed value), a header,
            # "Output:", a rule, the output, "<end of output>".
            awk -v name="$name" '
                /^[0-9]+\/[0-9]+ Testing: / {
                    sub(/^[0-9]+\/[0-9]+ Testing: /, "")
                    mine = $0 == name; body = 0; n = 0
                    next
                }
                !mine { next }
                !body && /^Output:$/ { body = 1; getline; next }
                body && $0 == "<end of output>" {
                    mine = 0; found = 1; last = n
                    for (i = 0; i < n; i++) saved[i] = out[i]
                    next
                }
                body { out[n++] = $0 }
                END {
                    if (last == 0) print "(no output recorded)"
                    for (i = (last > 60 ? last - 60 : 0); i < last; i++) print saved[i]
                }
            ' "$dir/Testing/Temporary/LastTest.log"
        done
    fi
    return "$rc"
}
