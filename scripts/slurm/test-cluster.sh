#!/usr/bin/env bash
# Runs a command against a one-node Slurm cluster of its own on this machine, then takes the
# cluster down again:
#
#   scripts/slurm/test-cluster.sh COMMAND [ARGUMENT...]
#
# munged, slurmctld and slurmd (Debian's munge and slurm-wlm, installed when missing) run as root
# from a fresh temporary folder that holds their configuration, key, state, spool, logs, sockets
# and PID files; COMMAND finds the cluster through SLURM_CONF, which points every Slurm command
# at the generated slurm.conf. The machine's own files under /etc, /var and /run are neither read
# for the cluster nor written. Where the kernel allows it, the cluster lives in a network and PID
# namespace of its own: its ports are on a private loopback device, and no process of it can
# outlive the run. Elsewhere it takes two free ports on the loopback address.
#
# Exit status: COMMAND's, or 77 with the reason on standard error when no cluster can be had
# here (not root, the packages missing and not installable, or the daemons do not start), or 2
# without a COMMAND.
set -euo pipefail

me=test-cluster
lib=$(dirname -- "${BASH_SOURCE[0]}")/../lib.sh
PATH=$PATH:/usr/sbin:/sbin

say() { printf '%s: %s\n' "$me" "$*" >&2; }
skip() {
    say "SKIP: $*"
    exit 77
}

if (($# == 0)); then
    echo "usage: $me COMMAND [ARGUMENT...]" >&2
    exit 2
fi
[ "$(id -u)" -eq 0 ] || skip "needs root: munged, slurmctld and slurmd run as root"

# --- packages -----------------------------------------------------------------------------------
programs=(munged mungekey slurmctld slurmd sbatch scontrol sinfo squeue scancel)
have_programs() {
    local program
    for program in "${programs[@]}"; do
        command -v "$program" >/dev/null || return 1
    done
}
if ! have_programs; then
    # On a booted systemd machine the packages' scripts start and enable munge, slurmctld and
    # slurmd as services of the machine: that is not a test's decision to take.
    [ ! -d /run/systemd/system ] ||
        skip "slurm-wlm and munge are not installed; installing them here would start them as" \
            "services of this machine, so install them yourself (apt-get install slurm-wlm munge)"
    # shellcheck source=scripts/lib.sh
    . "$lib"
    ensure_packages slurm-wlm munge >&2 || skip "slurm-wlm and munge could not be installed"
    have_programs || skip "slurm-wlm and munge are installed, but not all of: ${programs[*]}"
fi

# --- namespaces ---------------------------------------------------------------------------------
# The run goes on in a child that is PID 1 of a new PID namespace: when it exits, the kernel ends
# whatever the cluster left behind (a slurmstepd of an unfinished job, say). --kill-child sends
# it TERM if unshare itself is killed, as by a test time-out, so that it still cleans up.
if [[ -z ${KAVRO_TEST_CLUSTER_NAMESPACE:-} ]]; then
    namespaces=(--pid --fork --mount-proc --kill-child=TERM)
    mode=pid
    if command -v ip >/dev/null; then
        namespaces+=(--net)
        mode=net
    fi
    if unshare "${namespaces[@]}" true 2>/dev/null; then
        KAVRO_TEST_CLUSTER_NAMESPACE=$mode exec unshare "${namespaces[@]}" -- \
            "$BASH" "${BASH_SOURCE[0]}" "$@"
    fi
    say "no private namespaces here; the cluster runs on free ports of this machine's loopback"
fi
# A private network has only a loopback device, and that one down. Slurm resolves names with
# AI_ADDRCONFIG, for which glibc counts 127.0.0.1 as no IPv4 address at all: a second loopback
# address makes IPv4 count as configured.
if [[ ${KAVRO_TEST_CLUSTER_NAMESPACE:-} == net ]]; then
    { ip link set lo up && ip addr add 127.0.0.2/8 dev lo; } ||
        skip "cannot set up the loopback device of the private network"
fi
unset KAVRO_TEST_CLUSTER_NAMESPACE

# Settings of an allocation this runs in, or of the user's own cluster, would steer the
# commands away from this cluster.
for variable in $(compgen -e); do
    case $variable in
        SLURM_* | SBATCH_* | SRUN_* | SALLOC_* | SQUEUE_* | SINFO_* | SCANCEL_*) unset "$variable" ;;
    esac
done

# --- the folder ---------------------------------------------------------------------------------
# slurm.conf takes no quoting and a socket path has at most 107 bytes: a TMPDIR with blanks or
# a long one gives way to /tmp.
base=${TMPDIR:-/tmp}
if [[ $base == *[[:space:]#=]* || ${#base} -gt 48 || ! -d $base ]]; then
    base=/tmp
fi
dir=$(mktemp -d "$base/kavro2tiff-cluster.XXXXXX")
# munged wants every folder above its socket searchable by all.
chmod 711 "$dir"
mkdir "$dir/munge" "$dir/state" "$dir/spool" "$dir/log" "$dir/run"

daemons=()    # PIDs, in the order started
command_pid=
stop_all() {
    trap - EXIT INT TERM HUP
    set +e
    [ -n "$command_pid" ] && kill -TERM "$command_pid" 2>/dev/null
    # Jobs still queued or running would leave slurmstepd processes behind slurmd, and keep an
    # `sbatch --wait` of the command waiting.
    if ((${#daemons[@]} >= 2)) && kill -0 "${daemons[1]}" 2>/dev/null; then
        scancel --quiet --partition=debug 2>/dev/null
        for _ in {1..50}; do
            [ -z "$(squeue -h -o %i 2>/dev/null)" ] && break
            sleep 0.2
        done
    fi
    local i
    [ -n "$command_pid" ] && end "$command_pid"
    for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do
        end "${daemons[i]}"
    done
    rm -rf -- "$dir"
}
# Waits up to 10 s for a child sent TERM to exit, then kills it.
end() {
    kill -TERM "$1" 2>/dev/null
    for _ in {1..100}; do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}
trap stop_all EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Shows the end of a daemon's log and skips: a cluster that does not start is this machine's
# limit, not a fault of what COMMAND would test.
give_up() {
    local log
    say "$1; the logs end with:"
    for log in "$dir"/log/*; do
        printf '==> %s\n' "${log##*/}" >&2
        tail -n 15 -- "$log" >&2
    done
    skip "$1"
}

# --- ports --------------------------------------------------------------------------------------
# Ports below the kernel's ephemeral range that no socket of this machine uses, in any state.
used_ports() {
    local table
    for table in /proc/net/tcp /proc/net/tcp6; do
        [ -r "$table" ] || continue
        while read -r _ local _; do
            [[ $local == *:* ]] && echo $((16#${local##*:}))
        done <"$table"
    done
}
free_port() {
    local port
    for _ in {1..200}; do
        port=$((10000 + RANDOM % 22000))
        if ! grep -qx -- "$port" <<<"$(used_ports)$(printf '\n%s' "$@")"; then
            echo "$port"
            return
        fi
    done
    skip "found no free port"
}
controller_port=$(free_port) || exit
node_port=$(free_port "$controller_port") || exit

# --- munge --------------------------------------------------------------------------------------
mungekey --create --keyfile="$dir/munge/munge.key" 2>>"$dir/log/munged.log" ||
    give_up "mungekey cannot create a key"
socket=$dir/munge/socket
munged --foreground --socket="$socket" --key-file="$dir/munge/munge.key" \
    --pid-file="$dir/run/munged.pid" --log-file="$dir/log/munged.log" \
    --seed-file="$dir/munge/munged.seed" </dev/null >>"$dir/log/munged.log" 2>&1 &
daemons+=($!)
answers=0
for _ in {1..100}; do
    if munge --socket="$socket" --no-input 2>/dev/null |
        unmunge --socket="$socket" >/dev/null 2>&1; then
        answers=1
        break
    fi
    kill -0 "${daemons[0]}" 2>/dev/null || give_up "munged ended at its start"
    sleep 0.1
done
((answers)) || give_up "munged does not answer after 10 s"

# --- slurm.conf ---------------------------------------------------------------------------------
# The node is this host by name, reached on 127.0.0.1, so the name need not resolve. The cgroup
# plugins fail in containers: processes are tracked through /proc instead, tasks run unbound.
host=$(uname -n)
host=${host%%.*}
# At least four CPUs, whatever the machine has, so that a few one-CPU tasks run side by side on a
# small machine too; config_overrides makes slurmd take the count as configured.
cpus=$(nproc)
((cpus >= 4)) || cpus=4
# Job IDs from the clock (ten a second, within Slurm's limit of 67043328), so that a cluster
# started again later never hands out an ID of an earlier run and its %A_%a logs stay apart.
first_job_id=$(( $(date +%s) * 10 % 60000000 + 1000 ))
export SLURM_CONF=$dir/slurm.conf
cat >"$SLURM_CONF" <<CONF
ClusterName=kavro
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$dir/state
FirstJobId=$first_job_id
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmdPidFile=$dir/run/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerParameters=batch_sched_delay=0
SlurmdParameters=config_overrides
MpiDefault=none
ReturnToService=2
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MailProg=/bin/true
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=debug Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF

# --- slurmctld, slurmd --------------------------------------------------------------------------
slurmctld -D -f "$SLURM_CONF" </dev/null >>"$dir/log/slurmctld.out" 2>&1 &
daemons+=($!)
slurmd -D -f "$SLURM_CONF" -N "$host" </dev/null >>"$dir/log/slurmd.out" 2>&1 &
daemons+=($!)
state=
for _ in {1..150}; do
    for pid in "${daemons[@]}"; do
        kill -0 "$pid" 2>/dev/null || give_up "a daemon ended at its start"
    done
    state=$(sinfo -h -n "$host" -o %t 2>/dev/null) || state=
    [[ $state == idle ]] && break
    sleep 0.2
done
[[ $state == idle ]] || give_up "the node is not idle after 30 s (state: ${state:-none})"

# --- the command --------------------------------------------------------------------------------
# In the background, so that a signal to this script is handled at once; standard input stays
# the caller's.
set +e
"$@" 0<&0 &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=
exit "$status"
