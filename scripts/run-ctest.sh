# Sourced by the test scripts.
# Runs ctest on a tree; when tests fail, repeats the end of each failed test's
# output after ctest's summary, so that the end of the log says what failed.
run_ctest() {
    local dir=$1; shift
    local rc=0
    ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@" || rc=$?
    if [ "$rc" -ne 0 ] && [ -s "$dir/Testing/Temporary/LastTestsFailed.log" ]; then
        cut -d: -f2- "$dir/Testing/Temporary/LastTestsFailed.log" | while read -r name; do
            echo "---- the end of $name's output ----"
            awk -v name="$name" '
                $0 ~ "^[0-9]+/[0-9]+ Testing: " && $3 == name { keep = 1; n = 0; delete out; next }
                keep && $0 == "<end of output>" { keep = 0; last = n; for (i = 0; i < n; i++) saved[i] = out[i] }
                keep { out[n++] = $0 }
                END { for (i = (last > 60 ? last - 60 : 0); i < last; i++) print saved[i] }
            ' "$dir/Testing/Temporary/LastTest.log"
        done
    fi
    return "$rc"
}
