#!/usr/bin/env bash
#SBATCH --job-name=kavro2tiff
#SBATCH --output=kavro2tiff-%A_%a.log
#SBATCH --cpus-per-task=4
# Converts a KAVRO folder tree into TIFFs as a Slurm job array: every task converts its share of
# the files with kavro2tiff-batch, and files whose TIFF is already there and up to date are
# skipped, so the same submission again finishes what an earlier one left undone.
#
#   sbatch --array=0-$((TASKS - 1)) convert-array.sbatch PLAN [OPTION...]
#   sbatch --array=0-$((TASKS - 1)) convert-array.sbatch INPUT_DIR OUTPUT_DIR [OPTION...]
#
# With a PLAN (made by kavro2tiff-batch --plan, as scripts/slurm/submit.sh does), task I of N
# runs `kavro2tiff-batch --from-plan PLAN -u --shard I/N -j CPUS [OPTION...]`: the tree was
# walked once, when the plan was made, and no task walks it again. With `--count coarse` or
# `--count fine` among the OPTIONs the task counts its files for the plan's --clip instead
# (without -u). With two folders, task I runs `kavro2tiff-batch -u --shard I/N -j CPUS
# [OPTION...] -- INPUT_DIR OUTPUT_DIR`, and every task walks the tree.
#
# I counts from the array's first index and CPUS is what Slurm gave the task (left out when the
# OPTIONs have a -j of their own); the task ends with kavro2tiff-batch's status: a task with a
# failed file ends FAILED. OPTIONs are kavro2tiff-batch's (-e, -h, -x PATTERN, -j JOBS, ...;
# with a plan, those a run of the plan takes). In the file name of --report, %a stands for the
# task's index and %A for the array's job id, so that every task writes a report of its own:
#
#   sbatch --array=0-9 convert-array.sbatch data tiff --report 'reports/%A_%a.tsv'
#
# The program is $KAVRO2TIFF_BATCH, else kavro2tiff-batch on PATH (both as at submission, since
# sbatch passes the environment on). The #SBATCH lines above are defaults; sbatch's own options
# (--time, --cpus-per-task, --output, ...) override them.
set -uo pipefail

me=convert-array
fail() {
    printf '%s: %s\n' "$me" "$1" >&2
    exit 2
}

# A plan is a file; two folders are the other form.
plan=
if (($# >= 1)) && [[ -f $1 ]]; then
    plan=$1
elif (($# < 2)); then
    fail "usage: sbatch --array=0-N convert-array.sbatch INPUT_DIR OUTPUT_DIR [kavro2tiff-batch option...]"
fi
if [[ -z ${SLURM_ARRAY_TASK_ID:-} ]]; then
    fail "not a task of a job array (SLURM_ARRAY_TASK_ID is not set): submit it with sbatch --array=0-N"
fi
if [[ -n $plan ]]; then
    shift
else
    input_dir=$1
    output_dir=$2
    shift 2
fi

# The shards are counted from the array's first index. An array with gaps or steps
# (--array=0,3 or 0-9:2) would leave shards out, so only one plain range is taken.
first=${SLURM_ARRAY_TASK_MIN:-}
last=${SLURM_ARRAY_TASK_MAX:-}
count=${SLURM_ARRAY_TASK_COUNT:-}
number='^[0-9]+$'
if ! [[ $first =~ $number && $last =~ $number && $count =~ $number && $SLURM_ARRAY_TASK_ID =~ $number ]]; then
    fail "Slurm did not say which tasks the array has (SLURM_ARRAY_TASK_MIN, _MAX, _COUNT)"
fi
if ((count != last - first + 1)); then
    fail "the array must be one range without gaps or steps, such as --array=0-9 or 0-9%4, not $count tasks from $first to $last"
fi
shard=$((SLURM_ARRAY_TASK_ID - first))/$count

# Substitutes %a (this task's index), %A (the array's job id) and %% (a %) in a file name.
expand() {
    local name=$1 out='' c
    while [[ -n $name ]]; do
        c=${name:0:1}
        name=${name:1}
        if [[ $c == % && -n $name ]]; then
            case ${name:0:1} in
                a) c=$SLURM_ARRAY_TASK_ID name=${name:1} ;;
                A) c=${SLURM_ARRAY_JOB_ID:-} name=${name:1} ;;
                %) name=${name:1} ;;
            esac
        fi
        out+=$c
    done
    printf '%s' "$out"
}

# The options as given, each value kept with its option, with the file name of --report
# expanded (and its folder made). kavro2tiff-batch refuses an option given twice with two
# values, so a -j of the user's stands instead of the CPU count below; --shard is the array's,
# and -- would make the folders below names of extra folders.
options=()
own_jobs=
counting=
while (($#)); do
    # -j alone, glued to its value (-j8) or in a group (-ej): the first of -j and -x in a group
    # decides, since the rest of the word is that option's value.
    [[ $1 =~ ^-[^-jx]*j ]] && own_jobs=1
    if [[ $1 == -- ]]; then
        fail "only kavro2tiff-batch options may follow the two folders, and no --"
    elif [[ $1 == --shard || $1 == --shard=* ]]; then
        fail "--shard is set by the array: leave it out"
    elif [[ $1 == --report=* ]]; then
        report=$(expand "${1#--report=}")
        options+=("--report=$report")
    elif [[ $1 == --count=* ]]; then
        counting=1
        options+=("$1")
    elif [[ $1 =~ ^(--report|--files-from|--exclude-from|--range|--clip|--bits|--compress|--predictor|--count|--progress-every|-[^-jx]*[jx])$ ]]; then
        # An option whose value is the next word (a group such as -ex ends in its letter).
        (($# >= 2)) || fail "$1 needs a value"
        value=$2
        if [[ $1 == --report ]]; then
            value=$(expand "$value")
            report=$value
        fi
        [[ $1 == --count ]] && counting=1
        options+=("$1" "$value")
        shift
    else
        options+=("$1")
    fi
    shift
done
if [[ -n ${report:-} && $report == */* ]]; then
    mkdir -p -- "${report%/*}" || fail "cannot create the folder of the report $report"
fi
# Slurm's CPUs for this task, not the node's: without a CPU binding plugin the task may run on
# every core of the node.
cpus=${SLURM_CPUS_PER_TASK:-${SLURM_CPUS_ON_NODE:-}}
if [[ -z $own_jobs && $cpus =~ ^[1-9][0-9]*$ ]]; then
    options=(-j "$cpus" "${options[@]}")
fi

batch=${KAVRO2TIFF_BATCH:-}
if [[ -z $batch ]]; then
    batch=$(command -v kavro2tiff-batch) ||
        fail "kavro2tiff-batch is not on PATH: install it, or name it in KAVRO2TIFF_BATCH"
fi
[[ -f $batch && -x $batch ]] || fail "not an executable file: $batch"

# After --, a folder whose name starts with a dash is no option. A counting task converts
# nothing, so it has nothing to skip.
if [[ -n $plan ]]; then
    command=("$batch" --from-plan "$plan")
    [[ -n $counting ]] || command+=(-u)
    command+=(--shard "$shard" "${options[@]}")
else
    command=("$batch" -u --shard "$shard" "${options[@]}" -- "$input_dir" "$output_dir")
fi
printf '%s: task %s of %s-%s on %s:' "$me" "$SLURM_ARRAY_TASK_ID" "$first" "$last" \
    "${SLURMD_NODENAME:-$(uname -n)}" >&2
printf ' %q' "${command[@]}" >&2
printf '\n' >&2
exec "${command[@]}"
