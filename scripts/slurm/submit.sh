#!/usr/bin/env bash
# Submits the conversion of a KAVRO folder tree to Slurm in one command: makes the plan (the tree
# walked and the outputs checked once), then submits job arrays of convert-array.sbatch that run
# it. With --clip, the two counting passes come first, each an array of its own, and every array
# waits for the one before it (sbatch --dependency=afterok); without it, one array converts.
#
#   scripts/slurm/submit.sh [--tasks N] [--wait] INPUT_DIR OUTPUT_DIR [SWITCH...]
#   scripts/slurm/submit.sh [--tasks N] [--wait] --resume PLAN [SWITCH...]
#
# SWITCHes are kavro2tiff-batch's, each on its own (-e -h, not -eh): the settings of the outputs
# (-e, -h, -x, --files-from, --range, --clip, --db, --bits, --compress, --predictor, --tiles, --mask and --vrt) go into
# the plan, the others (-j, --report, --exclude-from, --progress, ...) to every conversion task.
# The plan is OUTPUT_DIR/.kavro2tiff-batch/plan.
# --tasks is the number of tasks per array (default 4). It prints the job IDs, how to follow
# them and how to resume. --resume submits a plan's conversion again without walking the tree
# (the counting passes too, when the counts of its --clip are not complete for N tasks): -u
# skips every file already converted. With --wait it returns when the last array has ended: 0
# when every task of it completed, 1 otherwise.
#
# The program is $KAVRO2TIFF_BATCH, else kavro2tiff-batch on PATH. sbatch takes its own
# settings from the environment as usual (SBATCH_PARTITION, SBATCH_TIMELIMIT, ...).
set -uo pipefail

me=submit
fail() {
    printf '%s: %s\n' "$me" "$1" >&2
    exit 2
}
usage="usage: $me [--tasks N] [--wait] INPUT_DIR OUTPUT_DIR [kavro2tiff-batch switch...]
       $me [--tasks N] [--wait] --resume PLAN [kavro2tiff-batch switch...]"

tasks=4
wait_for_end=
resume=
while (($#)); do
    case $1 in
        --tasks)
            (($# >= 2)) || fail "--tasks needs a number"
            tasks=$2
            shift
            ;;
        --tasks=*) tasks=${1#--tasks=} ;;
        --wait) wait_for_end=1 ;;
        --resume)
            (($# >= 2)) || fail "--resume needs the plan"
            resume=$2
            shift
            ;;
        --help)
            printf '%s\n' "$usage"
            exit 0
            ;;
        *) break ;;
    esac
    shift
done
[[ $tasks =~ ^[1-9][0-9]{0,5}$ ]] || fail "--tasks needs a whole number from 1, not '$tasks'"

if [[ -n $resume ]]; then
    plan=$resume
    [[ -f $plan ]] || fail "no plan $plan"
else
    (($# >= 2)) || fail "$usage"
    input_dir=$1
    output_dir=$2
    shift 2
fi

# The switches: those of the plan, and those of the runs; the counting passes take the runs'
# but --report (they convert nothing), and must leave out the same files as the conversion.
plan_switches=()
run_switches=()
count_switches=()
while (($#)); do
    case $1 in
        -e | -h | --db | --tiles | --mask | --vrt) plan_switches+=("$1") ;;
        -x | --files-from | --range | --clip | --bits | --compress | --predictor)
            (($# >= 2)) || fail "$1 needs a value"
            plan_switches+=("$1" "$2")
            shift
            ;;
        -x?* | --files-from=* | --range=* | --clip=* | --bits=* | --compress=* | --predictor=*)
            plan_switches+=("$1")
            ;;
        --shard | --shard=* | --plan | --plan=* | --from-plan | --from-plan=* | --count | \
            --count=* | --dry-run | --info | -u | --)
            fail "$1 is $me's to give: leave it out"
            ;;
        --json | --version) fail "$1 is no switch of a conversion" ;;
        --report)
            (($# >= 2)) || fail "$1 needs a value"
            run_switches+=("$1" "$2")
            shift
            ;;
        --report=*) run_switches+=("$1") ;;
        -j | --exclude-from | --progress-every)
            (($# >= 2)) || fail "$1 needs a value"
            run_switches+=("$1" "$2")
            count_switches+=("$1" "$2")
            shift
            ;;
        -j?*)
            run_switches+=("$1")
            count_switches+=("$1")
            ;;
        -[!-]?*) fail "give short switches one by one, not $1" ;;
        *)
            run_switches+=("$1")
            count_switches+=("$1")
            ;;
    esac
    shift
done
if [[ -n $resume ]] && ((${#plan_switches[@]})); then
    fail "${plan_switches[0]} belongs to the plan, which holds its settings: make a new plan"
fi

batch=${KAVRO2TIFF_BATCH:-}
batch_named=$batch
if [[ -z $batch ]]; then
    batch=$(command -v kavro2tiff-batch) ||
        fail "kavro2tiff-batch is not on PATH: install it, or name it in KAVRO2TIFF_BATCH"
fi
[[ -f $batch && -x $batch ]] || fail "not an executable file: $batch"
# sbatch passes the environment on: the tasks run the same program.
export KAVRO2TIFF_BATCH=$batch
script=$(dirname -- "${BASH_SOURCE[0]}")/convert-array.sbatch
command -v sbatch >/dev/null || fail "sbatch is not on PATH: is this a Slurm cluster?"

if [[ -z $resume ]]; then
    mkdir -p -- "$output_dir/.kavro2tiff-batch" || fail "cannot create $output_dir/.kavro2tiff-batch"
    plan=$output_dir/.kavro2tiff-batch/plan
    "$batch" --plan "$plan" "${plan_switches[@]}" -- "$input_dir" "$output_dir" ||
        exit $?
fi

# With --clip, the counts are needed unless every shard's are there for this plan and these
# tasks: a dry run of one shard reads them all, and says so with status 2 when they are not.
counting=
if grep -q '^# settings .*--clip ' -- "$plan"; then
    counting=1
    if [[ -n $resume ]] && "$batch" --from-plan "$plan" --shard "0/$tasks" --dry-run \
        "${run_switches[@]}" >/dev/null 2>&1; then
        counting=
    fi
fi

# Submits one array after the job `after` (if any); prints its ID.
submit_array() {
    local after=$1
    shift
    local dependency=()
    [[ -n $after ]] && dependency=(--dependency="afterok:$after" --kill-on-invalid-dep=yes)
    local id
    id=$(sbatch --parsable --array="0-$((tasks - 1))" "${dependency[@]}" "$script" "$plan" "$@") ||
        fail "sbatch refused the array"
    printf '%s' "${id%%;*}"
}

jobs=()
last=
if [[ -n $counting ]]; then
    last=$(submit_array "" --count coarse "${count_switches[@]}") || exit
    jobs+=("$last")
    printf '%s: coarse counts: job %s (%s tasks)\n' "$me" "$last" "$tasks"
    last=$(submit_array "$last" --count fine "${count_switches[@]}") || exit
    jobs+=("$last")
    printf '%s: fine counts: job %s (%s tasks, after %s)\n' "$me" "$last" "$tasks" "${jobs[0]}"
fi
after=$last
last=$(submit_array "$after" "${run_switches[@]}") || exit
jobs+=("$last")
printf '%s: conversion: job %s (%s tasks%s)\n' "$me" "$last" "$tasks" "${after:+, after $after}"
list=$(IFS=,; printf '%s' "${jobs[*]}")
printf '%s: follow: squeue -j %s; tail -qn 1 kavro2tiff-%s_*.log\n' "$me" "$list" "$last"
# The resume line, quoted for the shell: it runs as printed, from this folder, whatever the names
# hold. The program goes with it when it was named in the environment.
printf '%s: resume: ' "$me"
[[ -n $batch_named ]] && printf 'KAVRO2TIFF_BATCH=%q ' "$batch"
printf '%q --tasks %s --resume %q' "$0" "$tasks" "$plan"
((${#run_switches[@]})) && printf ' %q' "${run_switches[@]}"
printf '\n'

[[ -n $wait_for_end ]] || exit 0

# Until no task of the last array is pending or running; Slurm keeps the states of an ended job
# for a few minutes.
while :; do
    states=$(scontrol show job -o "$last" 2>/dev/null | grep -o 'JobState=[A-Z_]*') ||
        fail "Slurm no longer knows job $last"
    grep -qvE 'JobState=(COMPLETED|FAILED|CANCELLED|TIMEOUT|NODE_FAIL|OUT_OF_MEMORY|PREEMPTED|BOOT_FAIL|DEADLINE)$' \
        <<<"$states" || break
    sleep 1
done
if grep -qv 'JobState=COMPLETED$' <<<"$states"; then
    printf '%s: job %s ended with tasks not completed:%s\n' "$me" "$last" \
        "$(sort <<<"$states" | uniq -c | tr -s ' \n' ' ')" >&2
    exit 1
fi
printf '%s: job %s completed\n' "$me" "$last"
