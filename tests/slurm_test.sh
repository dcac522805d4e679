#!/usr/bin/env bash
# Runs scripts/slurm/convert-array.sbatch as a job array on a one-node Slurm cluster of the
# test's own (scripts/slurm/test-cluster.sh) over a generated tree with good and broken files,
# three times: a first submission converts every good file exactly as kavro2tiff does and ends
# FAILED for the tasks that met a broken one; a second one converts nothing; after some TIFFs
# are deleted, a third converts exactly those. Then the README's three cluster commands as they
# stand (scripts/slurm/submit.sh with --clip: the counting arrays and the conversion after them,
# one conversion task cancelled, then the resume), which must give the range and the TIFFs of a
# single kavro2tiff-batch run and keep every task's log; and submit.sh --wait without --clip.
#
#   tests/slurm_test.sh KAVRO2TIFF KAVRO2TIFF_BATCH MAKE_KAVRO_TREE
#
# Status 0 when every check holds, 1 when one does not (each listed on standard error), 77
# (skipped, with the reason) where no cluster can be had.
set -euo pipefail

here=$(dirname -- "${BASH_SOURCE[0]}")
script=$here/../scripts/slurm/convert-array.sbatch

failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}
note() { printf '%s\n' "$*" >&2; }

# --- the job script's own checks and the command it runs, without a cluster -------------------
# Each case runs the script in a clean environment as Slurm would start one task, with a stand-in
# for kavro2tiff-batch that records its arguments and ends with status 3; a case lists the task's
# variables, the script's arguments, the status expected and either the whole standard error or
# (after a task line) the stand-in's arguments, one per line.
check_arguments() {
    local dir
    dir=$(mktemp -d "${TMPDIR:-/tmp}/kavro2tiff-slurm-args.XXXXXX")
    printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"%s/arguments"\nexit 3\n' "$dir" >"$dir/batch"
    chmod +x "$dir/batch"
    local task=(SLURM_ARRAY_JOB_ID=41 SLURM_ARRAY_TASK_ID=7 SLURM_ARRAY_TASK_MIN=5
                SLURM_ARRAY_TASK_MAX=8 SLURM_ARRAY_TASK_COUNT=4 SLURM_CPUS_PER_TASK=3)
    local usage="convert-array: usage: sbatch --array=0-N convert-array.sbatch INPUT_DIR OUTPUT_DIR [kavro2tiff-batch option...]"
    # name | environment | arguments (tab-separated) | status | expected
    local cases=(
        "no arguments|||2|$usage"
        "one argument|${task[*]}|in|2|$usage"
        "outside an array||in	out|2|convert-array: not a task of a job array (SLURM_ARRAY_TASK_ID is not set): submit it with sbatch --array=0-N"
        "an array with gaps|SLURM_ARRAY_TASK_ID=2 SLURM_ARRAY_TASK_MIN=0 SLURM_ARRAY_TASK_MAX=4 SLURM_ARRAY_TASK_COUNT=3|in	out|2|convert-array: the array must be one range without gaps or steps, such as --array=0-9 or 0-9%4, not 3 tasks from 0 to 4"
        "a --shard of its own|${task[*]}|in	out	--shard	0/1|2|convert-array: --shard is set by the array: leave it out"
        "no program|${task[*]} KAVRO2TIFF_BATCH=$dir/missing|in	out|2|convert-array: not an executable file: $dir/missing"
        "a -- of its own|${task[*]}|in	out	--	more|2|convert-array: only kavro2tiff-batch options may follow the two folders, and no --"
        "shard from the first index, report names, CPUs|${task[*]}|in put	-out	-e	-ux	--shard	--report	$dir/r/%A_%a-%%.tsv|3|-u
--shard
2/4
-j
3
-e
-ux
--shard
--report
$dir/r/41_7-%.tsv
--
in put
-out"
        "a -j of the user's instead of the CPUs|${task[*]}|in	out	-x	-j*	-uj8|3|-u
--shard
2/4
-x
-j*
-uj8
--
in
out"
        "a j in a pattern is no -j|${task[*]}|in	out	-exj*|3|-u
--shard
2/4
-j
3
-exj*
--
in
out"
        "--report=, no CPU count|${task[*]/SLURM_CPUS_PER_TASK=3/}|in	out	--report=$dir/r/%a.tsv	--range	-5:9|3|-u
--shard
2/4
--report=$dir/r/7.tsv
--range
-5:9
--
in
out"
    )
    local row name environment arguments status expected got
    for row in "${cases[@]}"; do
        IFS='|' read -r name environment arguments status expected <<<"${row%%$'\n'*}"
        [[ $row == *$'\n'* ]] && expected+=$'\n'${row#*$'\n'}
        local words=()
        [[ -n $arguments ]] && IFS=$'\t' read -r -a words <<<"$arguments"
        rm -f -- "$dir/arguments"
        # shellcheck disable=SC2086 # the environment is a list of words
        env -i PATH="$PATH" KAVRO2TIFF_BATCH="$dir/batch" $environment \
            bash "$script" "${words[@]}" 2>"$dir/stderr" && got=0 || got=$?
        ((got == status)) || fail "job script, $name: status $got, not $status"
        if [[ -f $dir/arguments ]]; then
            [[ $(<"$dir/arguments") == "$expected" ]] ||
                fail "job script, $name: kavro2tiff-batch got: $(tr '\n' ' ' <"$dir/arguments")"
            [[ $(head -c 23 "$dir/stderr") == "convert-array: task 7 o" ]] ||
                fail "job script, $name: no task line: $(<"$dir/stderr")"
        else
            [[ $(<"$dir/stderr") == "$expected" ]] ||
                fail "job script, $name: said '$(<"$dir/stderr")'"
        fi
    done
    [[ -d $dir/r ]] || fail "job script: the report's folder was not made"
    rm -rf -- "$dir"
}


# --- submit.sh without a cluster ----------------------------------------------------------------
# Its refusals, and how it splits the switches between the plan and the arrays, with stand-ins
# for kavro2tiff-batch (which writes a plan of the settings it was given) and for sbatch (which
# records each submission's arguments and answers with a job ID).
check_submit() {
    local dir submit
    submit=$(cd -- "$here/../scripts/slurm" && pwd)/submit.sh
    dir=$(mktemp -d "${TMPDIR:-/tmp}/kavro2tiff-slurm-submit.XXXXXX")
    mkdir "$dir/bin"
    cat >"$dir/bin/batch" <<'STANDIN'
#!/bin/bash
printf '%s\n' "$@" >>"${0%/*}/../batch-arguments"
if [[ $1 == --plan ]]; then
    settings=plain
    [[ " $* " == *" --clip "* ]] && settings="--clip 2:98"
    printf '# kavro2tiff-batch plan 1\n# settings %s\n' "$settings" >"$2"
    exit 0
fi
exit 2
STANDIN
    cat >"$dir/bin/sbatch" <<'STANDIN'
#!/bin/bash
n=$(($(cat "${0%/*}/../count" 2>/dev/null || echo 0) + 1))
echo "$n" >"${0%/*}/../count"
printf '%s\n' "$@" >"${0%/*}/../sbatch-$n"
echo "$((500 + n));cluster"
STANDIN
    chmod +x "$dir/bin/batch" "$dir/bin/sbatch"
    local usage="submit: usage: submit [--tasks N] [--wait] INPUT_DIR OUTPUT_DIR [kavro2tiff-batch switch...]
       submit [--tasks N] [--wait] --resume PLAN [kavro2tiff-batch switch...]"
    : >"$dir/plan"
    # name | arguments (tab-separated) | standard error
    local cases=(
        "no arguments||$usage"
        "one folder|in|$usage"
        "no tasks|--tasks	0	in	out|submit: --tasks needs a whole number from 1, not '0'"
        "grouped switches|in	out	-eh|submit: give short switches one by one, not -eh"
        "a --shard of its own|in	out	--shard	0/2|submit: --shard is submit's to give: leave it out"
        "a -u of its own|in	out	-u|submit: -u is submit's to give: leave it out"
        "no plan to resume|--resume	$dir/none|submit: no plan $dir/none"
        "a setting on resuming|--resume	$dir/plan	--clip	1:99|submit: --clip belongs to the plan, which holds its settings: make a new plan"
    )
    local row name arguments expected got words
    for row in "${cases[@]}"; do
        IFS='|' read -r name arguments expected <<<"${row%%$'\n'*}"
        [[ $row == *$'\n'* ]] && expected+=$'\n'${row#*$'\n'}
        words=()
        [[ -n $arguments ]] && IFS=$'\t' read -r -a words <<<"$arguments"
        env -i PATH="$dir/bin:$PATH" KAVRO2TIFF_BATCH="$dir/bin/batch" \
            bash "$submit" "${words[@]}" >/dev/null 2>"$dir/stderr" && got=0 || got=$?
        ((got == 2)) || fail "submit.sh, $name: status $got, not 2"
        [[ $(<"$dir/stderr") == "$expected" ]] || fail "submit.sh, $name: said '$(<"$dir/stderr")'"
    done
    [[ ! -e $dir/count ]] || fail "submit.sh: a refused submission reached sbatch"

    # The plan gets the settings, the arrays the rest: the counting ones without --report.
    (cd "$dir" && env -i PATH="$dir/bin:$PATH" KAVRO2TIFF_BATCH="$dir/bin/batch" \
        bash "$submit" --tasks 3 "in put" out -e -j 2 --clip 2:98 --report 'r/%a.tsv' \
        --exclude-from known.txt >"$dir/stdout" 2>"$dir/stderr") ||
        fail "submit.sh: status $? with the stand-ins: $(<"$dir/stderr")"
    local plan=out/.kavro2tiff-batch/plan script=${submit%/*}/convert-array.sbatch
    [[ $(<"$dir/batch-arguments") == "--plan
$plan
-e
--clip
2:98
--
in put
out" ]] || fail "submit.sh: kavro2tiff-batch --plan got: $(tr '\n' ' ' <"$dir/batch-arguments")"
    local counting="$script
$plan
--count
%s
-j
2
--exclude-from
known.txt"
    # shellcheck disable=SC2059 # the pass goes into the list of words
    local expected_calls=(
        "--parsable
--array=0-2
$(printf "$counting" coarse)"
        "--parsable
--array=0-2
--dependency=afterok:501
--kill-on-invalid-dep=yes
$(printf "$counting" fine)"
        "--parsable
--array=0-2
--dependency=afterok:502
--kill-on-invalid-dep=yes
$script
$plan
-j
2
--report
r/%a.tsv
--exclude-from
known.txt"
    )
    local n
    for n in 1 2 3; do
        [[ $(cat "$dir/sbatch-$n" 2>/dev/null) == "${expected_calls[n - 1]}" ]] ||
            fail "submit.sh: submission $n was: $(tr '\n' ' ' <"$dir/sbatch-$n")"
    done
    [[ ! -e $dir/sbatch-4 ]] || fail "submit.sh: more than three submissions"
    [[ $(<"$dir/stdout") == "submit: coarse counts: job 501 (3 tasks)
submit: fine counts: job 502 (3 tasks, after 501)
submit: conversion: job 503 (3 tasks, after 502)
submit: follow: squeue -j 501,502,503; tail -qn 1 kavro2tiff-503_*.log
submit: resume: KAVRO2TIFF_BATCH=$dir/bin/batch $submit --tasks 3 --resume out/.kavro2tiff-batch/plan -j 2 --report r/%a.tsv --exclude-from known.txt" ]] ||
        fail "submit.sh: printed: $(<"$dir/stdout")"

    # Every switch of a conversion goes where --from-plan takes it: the settings of the outputs
    # to the plan, the rest to the tasks; and the resume line, whatever the folder names hold,
    # runs as printed and submits the same conversion again.
    local hostile
    for hostile in "o'ut \"\$HOME\" x" $'new\nline \\ $(echo no)' '-dash;&|<*?[a]'; do
        rm -f -- "$dir"/count "$dir"/sbatch-* "$dir/batch-arguments"
        (cd "$dir" && env -i PATH="$dir/bin:$PATH" KAVRO2TIFF_BATCH="$dir/bin/batch" \
            bash "$submit" --tasks 2 "in put" "$hostile" --bits 16 --compress deflate:7 --tiles \
            --mask --predictor none -h -x '*.k*' --db --range=1:9 --bits=16 --compress=zstd --no-progress --progress \
            --progress-every 5 -j3 --report="r p/%a.tsv" >"$dir/stdout" 2>"$dir/stderr") ||
            fail "submit.sh, every switch: status $? with the stand-ins: $(<"$dir/stderr")"
        [[ $(<"$dir/batch-arguments") == "--plan
$hostile/.kavro2tiff-batch/plan
--bits
16
--compress
deflate:7
--tiles
--mask
--predictor
none
-h
-x
*.k*
--db
--range=1:9
--bits=16
--compress=zstd
--
in put
$hostile" ]] || fail "submit.sh, every switch: the plan got: $(tr '\n' ' ' <"$dir/batch-arguments")"
        local tasks_got="--parsable
--array=0-1
$script
$hostile/.kavro2tiff-batch/plan
--no-progress
--progress
--progress-every
5
-j3
--report=r p/%a.tsv"
        [[ $(cat "$dir/sbatch-1" 2>/dev/null) == "$tasks_got" ]] ||
            fail "submit.sh, every switch: the tasks got: $(tr '\n' ' ' <"$dir/sbatch-1")"
        local resume
        resume=$(sed -n 's/^submit: resume: //p' "$dir/stdout")
        [[ -n $resume ]] || fail "submit.sh, every switch: no resume line: $(<"$dir/stdout")"
        rm -f -- "$dir"/count "$dir"/sbatch-* "$dir/batch-arguments"
        (cd "$dir" && env -i PATH="$dir/bin:$PATH" bash -c "$resume" >"$dir/stdout" \
            2>"$dir/stderr") || fail "submit.sh, the resume line: status $?: $(<"$dir/stderr")"
        [[ $(cat "$dir/sbatch-1" 2>/dev/null) == "$tasks_got" ]] ||
            fail "submit.sh, the resume line submitted: $(tr '\n' ' ' <"$dir/sbatch-1")"
        [[ ! -e $dir/sbatch-2 && ! -e $dir/batch-arguments ]] ||
            fail "submit.sh, the resume line made a plan or counted again"
    done
    rm -rf -- "$dir"
}

if [[ ${1-} != --in-cluster ]]; then
    if (($# != 3)); then
        echo "usage: slurm_test.sh KAVRO2TIFF KAVRO2TIFF_BATCH MAKE_KAVRO_TREE" >&2
        exit 2
    fi
    check_arguments
    check_submit
    ((failures == 0)) || exit 1
    exec bash "$here/../scripts/slurm/test-cluster.sh" bash "${BASH_SOURCE[0]}" --in-cluster "$@"
fi
shift
converter=$1
batch=$2
generator=$3
tasks=4

work=$(mktemp -d "${TMPDIR:-/tmp}/kavro2tiff-slurm-test.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
# Blanks in both folder names: the job script must pass them on intact.
in="$work/in put"
out="$work/out put"
ref=$work/reference
logs=$work/logs
reports=$work/reports
mkdir "$ref" "$logs" "$reports"

# --- the tree, and what kavro2tiff makes of it --------------------------------------------------
good=() bad=() other=()
while IFS=$'\t' read -r kind relative; do
    case $kind in
        good) good+=("$relative") ;;
        bad) bad+=("$relative") ;;
        other) other+=("$relative") ;;
    esac
done < <("$generator" "$in")
((${#good[@]} && ${#bad[@]})) || { fail "the tree generator wrote no files"; exit 1; }

tif_of() { # a relative input path -> the relative TIFF path
    local relative=$1
    [[ ${relative##*/} == ?*.* ]] && relative=${relative%.*}
    printf '%s.tif' "$relative"
}

# kavro2tiff's TIFF for every good file, and its message for every broken one (on standard
# error, or on standard output for the one it prints there).
declare -A message=() broken=()
for relative in "${bad[@]}"; do
    broken[$relative]=1
done
for relative in "${good[@]}" "${bad[@]}"; do
    tif=$ref/$(tif_of "$relative")
    mkdir -p -- "${tif%/*}"
    if "$converter" -i "$in/$relative" -o "$tif" >"$work/stdout" 2>"$work/stderr"; then
        status=0
    else
        status=$?
    fi
    text=$(cat "$work/stderr")
    [[ -n $text ]] || text=$(grep -v '^done scaling$' "$work/stdout" || true)
    message[$relative]=$text
    if [[ -n ${broken[$relative]-} ]]; then
        ((status != 0)) || fail "kavro2tiff converted the broken $relative"
    else
        ((status == 0)) || fail "kavro2tiff failed on the good $relative: $text"
    fi
done
((failures == 0)) || exit 1

# Which task is to meet a broken file: task I takes positions I, I + N, ... of the byte-wise
# sorted list. The tree must give both kinds of task, or the states below would prove nothing.
mapfile -t sorted < <(printf '%s\n' "${good[@]}" "${bad[@]}" | LC_ALL=C sort)
declare -A task_of=() failing_task=()
for i in "${!sorted[@]}"; do
    task_of[${sorted[i]}]=$((i % tasks))
done
for relative in "${bad[@]}"; do
    failing_task[${task_of[$relative]}]=1
done
if ((${#failing_task[@]} == 0 || ${#failing_task[@]} == tasks)); then
    fail "the tree puts broken files into ${#failing_task[@]} of $tasks tasks: change it"
    exit 1
fi

# --- one submission -----------------------------------------------------------------------------
# Submits the array and waits for it; sets job, status and state[RELATIVE] (from the reports).
declare -A state=()
submit() {
    local name=$1 line input output what text count=0 task relative
    job=$(KAVRO2TIFF_BATCH=$batch sbatch --parsable --wait --array="0-$((tasks - 1))" \
        --cpus-per-task=1 --time=5 --chdir="$work" --output="$logs/$name-%A_%a.log" \
        "$script" "$in" "$out" --report "$reports/$name-%a.tsv") && status=0 || status=$?
    job=${job%%;*}
    note "$name: job $job, sbatch --wait status $status"
    [[ $job =~ ^[0-9]+$ ]] || { fail "$name: no job id from sbatch"; exit 1; }
    ((status != 0)) || fail "$name: sbatch --wait ended with 0, though broken files failed"

    # One report per task (%a became the task's index), one line per file, every file once.
    state=()
    for ((task = 0; task < tasks; task++)); do
        [[ -f $reports/$name-$task.tsv ]] || fail "$name: task $task wrote no $name-$task.tsv"
    done
    while IFS=$'\t' read -r input output what text; do
        count=$((count + 1))
        relative=${input#"$in/"}
        [[ -z ${state[$relative]+set} ]] || fail "$name: $relative is in the reports twice"
        state[$relative]=$what
        [[ $output == "$out/$(tif_of "$relative")" ]] ||
            fail "$name: $relative reported as written to $output"
    done < <(cat "$reports/$name"-*.tsv)
    ((count == ${#good[@]} + ${#bad[@]})) ||
        fail "$name: $count report lines for $((${#good[@]} + ${#bad[@]})) files"
    for relative in "${other[@]}"; do
        [[ -z ${state[$relative]+set} ]] || fail "$name: $relative, not a .kavro file, was taken"
        [[ ! -e $out/$(tif_of "$relative") ]] || fail "$name: $relative got a TIFF"
    done

    # Every broken file failed, with kavro2tiff's message in the report and in a task log, and
    # left no TIFF.
    for relative in "${bad[@]}"; do
        [[ ${state[$relative]-} == failed ]] ||
            fail "$name: broken $relative is '${state[$relative]-missing}', not failed"
        [[ ! -e $out/$(tif_of "$relative") ]] || fail "$name: broken $relative left a TIFF"
        grep -qxF -- "$in/$relative: ${message[$relative]}" "$logs/$name-${job}_"*.log ||
            fail "$name: no task log lists '$in/$relative: ${message[$relative]}'"
        grep -qF -- "	failed	${message[$relative]}" "$reports/$name"-*.tsv ||
            fail "$name: no report has kavro2tiff's message for $relative"
    done

    # A task that met a broken file ended FAILED, the others COMPLETED.
    local -A job_state=()
    while read -r line; do
        [[ $line =~ ArrayTaskId=([0-9]+)\ .*JobState=([A-Z_]+) ]] &&
            job_state[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
    done < <(scontrol show job -o "$job")
    for ((task = 0; task < tasks; task++)); do
        local expected=COMPLETED
        [[ -n ${failing_task[$task]-} ]] && expected=FAILED
        [[ ${job_state[$task]-} == "$expected" ]] ||
            fail "$name: task $task is ${job_state[$task]-unknown}, not $expected"
    done
}

# The output tree as name, modification time and inode, to see what a submission rewrote;
# leaving out the TIFFs named and the batch's record of what it made.
snapshot() {
    local -A leave=()
    local name rest
    for name in "$@"; do
        leave[$name]=1
    done
    find "$out" -path "$out/.kavro2tiff-batch" -prune -o -type f -printf '%P\t%T@\t%i\n' |
        LC_ALL=C sort |
        while IFS=$'\t' read -r name rest; do
            [[ -n ${leave[$name]-} ]] || printf '%s\t%s\n' "$name" "$rest"
        done
}
expected_tree=$(for relative in "${good[@]}"; do tif_of "$relative"; echo; done | LC_ALL=C sort)

# --- first: everything ------------------------------------------------------------------------
submit first
for relative in "${good[@]}"; do
    [[ ${state[$relative]-} == converted ]] ||
        fail "first: $relative is '${state[$relative]-missing}', not converted"
    cmp -s -- "$ref/$(tif_of "$relative")" "$out/$(tif_of "$relative")" ||
        fail "first: the TIFF of $relative differs from kavro2tiff's"
done
before=$(snapshot)
[[ $(cut -f1 <<<"$before") == "$expected_tree" ]] ||
    fail "first: the output tree is not one TIFF per good file"

# --- second: nothing new ------------------------------------------------------------------------
submit second
for relative in "${good[@]}"; do
    [[ ${state[$relative]-} == skipped ]] ||
        fail "second: $relative is '${state[$relative]-missing}', not skipped"
done
[[ $(snapshot) == "$before" ]] || fail "second: TIFFs were rewritten"

# --- third: only what was deleted ---------------------------------------------------------------
deleted=("${good[0]}" "${good[7]}" "${good[${#good[@]} - 1]}")
declare -A gone=()
deleted_tifs=()
for relative in "${deleted[@]}"; do
    gone[$relative]=1
    deleted_tifs+=("$(tif_of "$relative")")
    rm -- "$out/${deleted_tifs[-1]}"
done
kept=$(snapshot)
submit third
for relative in "${good[@]}"; do
    expected=skipped
    [[ -n ${gone[$relative]-} ]] && expected=converted
    [[ ${state[$relative]-} == "$expected" ]] ||
        fail "third: $relative is '${state[$relative]-missing}', not $expected"
    cmp -s -- "$ref/$(tif_of "$relative")" "$out/$(tif_of "$relative")" ||
        fail "third: the TIFF of $relative differs from kavro2tiff's"
done
[[ $(snapshot | cut -f1) == "$expected_tree" ]] ||
    fail "third: the output tree is not one TIFF per good file"
[[ $(snapshot "${deleted_tifs[@]}") == "$kept" ]] || fail "third: TIFFs not deleted were rewritten"

# --- the README's cluster commands, as they stand -------------------------------------------------
# Until no task of the job is pending or running; then its tasks' states, one "TASK STATE" a line.
job_states() {
    local job=$1 line
    for _ in {1..600}; do
        line=$(scontrol show job -o "$job" 2>/dev/null | grep -oE 'JobState=[A-Z_]+' | sort -u)
        [[ -n $line ]] && ! grep -qE 'JobState=(PENDING|RUNNING|CONFIGURING|COMPLETING|SUSPENDED)' <<<"$line" &&
            break
        sleep 0.2
    done
    while read -r line; do
        [[ $line =~ ArrayTaskId=([0-9]+)\ .*JobState=([A-Z_]+) ]] &&
            printf '%s %s\n' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    done < <(scontrol show job -o "$job") | sort -n
}
# The job ID of a line "submit: STEP: job ID ..." of submit.sh's output.
job_of() { sed -n "s/^submit: $1: job \([0-9]*\) .*/\1/p" <<<"$2"; }

mapfile -t commands < <(awk '/<!-- the cluster commands/ { marked = 1; next }
    marked && /^```sh$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' \
    "$here/../README.md")
if ((${#commands[@]} != 3)); then
    fail "README: ${#commands[@]} cluster commands, not 3 (submit, follow, resume)"
else
    site=$work/site
    mkdir "$site"
    ln -s -- "$(cd -- "$here/.." && pwd)/scripts" "$site/scripts"
    "$generator" "$site/data" >/dev/null
    # What one machine makes with the same switches: the range line and the TIFFs.
    KAVRO2TIFF_BATCH=$batch
    export KAVRO2TIFF_BATCH
    # (status 1: the broken files fail)
    (cd "$site" && "$batch" -e --clip 2:98 data single) >/dev/null 2>"$work/single.err" || true
    single_range=$(head -n 1 "$work/single.err")
    [[ $single_range == "kavro2tiff-batch: percentiles 2 to 98 of "* ]] ||
        fail "README: the single run printed no range: $(<"$work/single.err")"

    # Submit, and cancel one conversion task while it still waits for the counts.
    submitted=$(cd "$site" && bash -c "${commands[0]}" 2>"$work/submit.err") ||
        fail "README submit: status $?: $(<"$work/submit.err")"
    note "README submit: $submitted"
    coarse=$(job_of "coarse counts" "$submitted")
    fine=$(job_of "fine counts" "$submitted")
    convert=$(job_of conversion "$submitted")
    [[ -n $coarse && -n $fine && -n $convert ]] || fail "README submit: not three job IDs"
    scancel "${convert}_1" || fail "README submit: cannot cancel task 1 of job $convert"
    for job in "$coarse" "$fine"; do
        [[ $(job_states "$job" | cut -d' ' -f2 | sort -u) == COMPLETED ]] ||
            fail "README submit: counting job $job: $(job_states "$job" | tr '\n' ' ')"
    done
    # A task cancelled while it waits leaves the array without a record: only 0, 2 and 3 ran.
    states=$(job_states "$convert" | cut -d' ' -f1 | tr '\n' ' ')
    [[ $states == "0 2 3 " ]] || fail "README submit: tasks $states ran, not 0 2 3"
    [[ ! -e $site/tiff/.kavro2tiff-batch/made.1-of-$tasks ]] ||
        fail "README submit: the cancelled task ran"

    # Follow: the queue and the last line of every log so far.
    followed=$(cd "$site" && bash -c "${commands[1]}" 2>&1) ||
        fail "README follow: status $?: $followed"
    [[ $followed == *"kavro2tiff-batch: "*" converted, "* ]] ||
        fail "README follow: no summary lines: $followed"

    # Resume: the conversion alone, since the counts are complete; then everything is there.
    resumed=$(cd "$site" && bash -c "${commands[2]}" 2>"$work/resume.err") ||
        fail "README resume: status $?: $(<"$work/resume.err")"
    note "README resume: $resumed"
    [[ $resumed != *"counts: job"* ]] || fail "README resume: counted again"
    again=$(job_of conversion "$resumed")
    [[ -n $again ]] || fail "README resume: no conversion job"
    [[ -n $again ]] && job_states "$again" >/dev/null
    [[ -f $site/tiff/.kavro2tiff-batch/made.1-of-$tasks ]] || fail "README resume: task 1 not run"
    for relative in "${good[@]}"; do
        tif=$(tif_of "$relative")
        cmp -s -- "$site/single/$tif" "$site/tiff/$tif" ||
            fail "README: the TIFF of $relative differs from a single kavro2tiff-batch run's"
    done
    [[ $(cd "$site/tiff" && find . -name '*.tif' | LC_ALL=C sort) == \
        "$(cd "$site/single" && find . -name '*.tif' | LC_ALL=C sort)" ]] ||
        fail "README: not the TIFFs of a single run"
    # Every conversion task's log starts its output with the single run's range.
    for log in "$site/kavro2tiff-${convert}"_*.log "$site/kavro2tiff-${again}"_*.log; do
        [[ -f $log ]] || continue
        [[ $(sed -n 2p "$log") == "$single_range" ]] || fail "README: ${log##*/} has another range"
    done
    # Every task of the four arrays logged to a file of its own, but the cancelled one.
    logged=$(find "$site" -maxdepth 1 -name 'kavro2tiff-*.log' | wc -l)
    ((logged == 4 * tasks - 1)) || fail "README: $logged logs for $((4 * tasks - 1)) tasks that ran"
    cp -- "$site"/kavro2tiff-*.log "$logs/"
fi

# --- submit.sh --wait without --clip ------------------------------------------------------------
waited=$(KAVRO2TIFF_BATCH=$batch bash "$here/../scripts/slurm/submit.sh" --tasks "$tasks" --wait \
    "$in" "$work/waited" 2>"$work/waited.err") && status=0 || status=$?
((status == 1)) || fail "submit --wait: status $status, though broken files failed: $(<"$work/waited.err")"
[[ $waited == *"submit: conversion: job "* && $waited != *"counts: job"* ]] ||
    fail "submit --wait: not one conversion array: $waited"
last_job=$(job_of conversion "$waited")
if [[ ! $last_job =~ ^[0-9]+$ ]] ||
    [[ -n $(squeue -h -j "$last_job" -t PENDING,RUNNING 2>/dev/null) ]]; then
    fail "submit --wait: returned before the array ended"
fi
for relative in "${good[@]}"; do
    cmp -s -- "$ref/$(tif_of "$relative")" "$work/waited/$(tif_of "$relative")" ||
        fail "submit --wait: the TIFF of $relative differs from kavro2tiff's"
done

# --- submit.sh with the switches of a layout, with and without --clip ----------------------------
# --bits, --compress and --tiles go into the plan: the tasks make the TIFFs of one
# kavro2tiff-batch run with the same switches, byte for byte, into a folder whose name holds
# quotes, a dollar sign and blanks. The printed resume line then runs as printed, and its tasks
# skip every file and rewrite nothing.
layout=(--bits 16 --compress deflate --tiles)
for clip in "" "--clip 2:98"; do
    name=layout${clip:+-clip}
    read -r -a extra <<<"$clip"
    dest="$work/o'ut \"\$HOME\" $name"
    single=$work/single-$name
    # (status 1: the broken files fail)
    "$batch" "${layout[@]}" "${extra[@]}" "$in" "$single" >/dev/null 2>"$work/$name-single.err" || true
    submitted=$(cd "$work" && KAVRO2TIFF_BATCH=$batch bash "$here/../scripts/slurm/submit.sh" \
        --tasks "$tasks" --wait "$in" "$dest" "${layout[@]}" "${extra[@]}" 2>"$work/$name.err") &&
        status=0 || status=$?
    note "submit ${layout[*]} $clip: $submitted"
    ((status == 1)) || fail "submit ${layout[*]} $clip: status $status: $(<"$work/$name.err")"
    [[ -n $clip ]] && [[ $submitted != *"fine counts: job"* ]] &&
        fail "submit ${layout[*]} $clip: no counting arrays"
    for relative in "${good[@]}"; do
        tif=$(tif_of "$relative")
        cmp -s -- "$single/$tif" "$dest/$tif" ||
            fail "submit ${layout[*]} $clip: the TIFF of $relative differs from a single run's"
    done
    [[ $(cd "$dest" && find . -name '*.tif' | LC_ALL=C sort) == \
        "$(cd "$single" && find . -name '*.tif' | LC_ALL=C sort)" ]] ||
        fail "submit ${layout[*]} $clip: not the TIFFs of a single run"
    made=$(find "$dest" -name '*.tif' -printf '%P\t%T@\t%i\n' | LC_ALL=C sort)
    resume=$(sed -n 's/^submit: resume: //p' <<<"$submitted")
    resumed=$(cd "$work" && env -u KAVRO2TIFF_BATCH bash -c "$resume" 2>"$work/$name-resume.err") ||
        fail "submit ${layout[*]} $clip: the resume line: status $?: $(<"$work/$name-resume.err")"
    again=$(job_of conversion "$resumed")
    if [[ -z $again ]]; then
        fail "submit ${layout[*]} $clip: the resume line submitted no conversion: $resumed"
    else
        [[ $(job_states "$again" | wc -l) == "$tasks" ]] ||
            fail "submit ${layout[*]} $clip: the resumed array did not run its $tasks tasks"
        [[ $resumed != *"counts: job"* ]] || fail "submit ${layout[*]} $clip: resumed counting"
        for log in "$work/kavro2tiff-${again}"_*.log; do
            [[ $(tail -n 1 "$log") == "kavro2tiff-batch: 0 converted, "* ]] ||
                fail "submit ${layout[*]} $clip: a resumed task converted: $(tail -n 1 "$log")"
        done
        [[ $(find "$dest" -name '*.tif' -printf '%P\t%T@\t%i\n' | LC_ALL=C sort) == "$made" ]] ||
            fail "submit ${layout[*]} $clip: the resumed tasks rewrote TIFFs"
    fi
done

if ((failures)); then
    note "$failures checks failed; the task logs:"
    tail -n +1 -- "$logs"/* >&2
    exit 1
fi
note "every check held: ${#good[@]} good and ${#bad[@]} broken files in $tasks tasks, three submissions, the README's commands, submit.sh --wait and submit.sh with the switches of a layout"
