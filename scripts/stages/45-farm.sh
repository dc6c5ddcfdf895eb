#!/usr/bin/env bash
# The render-farm recipe on a real Slurm cluster: munged with a key and
# socket of its own, slurmctld and three slurmd nodes (n1, n2, n3) on this
# machine, all configured in a scratch folder, run the guide's Slurm
# recipe over a 100-frame reel with the Release build's cinhost
# (cinhost/tests/e2e/e2e_farm.py): the whole reel, a reel of 4096 x 3112
# frames as written and under a tight --mem, a node killed in the middle of
# a task, and a task stopped and submitted again. The cluster enforces
# memory as a site's does: each job in a cgroup of its own (proctrack and
# task plugins cgroup, cgroup v1 where the memory controller is on v1),
# its memory limited (ConstrainRAMSpace), memory a consumable resource
# (CR_CPU_Memory). Every process of the cluster is stopped by its pid on the
# way out, whatever happens, and the slurm_<node> cgroups that slurmd leaves
# behind are removed; nothing else outside the scratch folder changes:
# every command is given the scratch folder's configuration (SLURM_CONF,
# munged's --socket and --key-file), never the system's. Needs root
# (slurmd starts the jobs and makes the cgroups).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
started=$SECONDS
if [ "$(id -u)" -ne 0 ]; then
    echo "farm stage skipped: slurmd runs as root, and this is $(id -un)"
    exit 77
fi
bash "$root/scripts/install-deps.sh" slurm-wlm munge podman debootstrap dpkg-dev build-essential debhelper
[ -x "$build/bin/cinhost" ] || { echo "no $build: run scripts/test.sh"; exit 1; }

# A short path: munged's socket name must fit a socket address. Open to
# all, as munged asks of the folders above its socket.
scratch=$(mktemp -d /tmp/cinfarm.XXXXXX)
chmod 755 "$scratch"
conf=$scratch/slurm.conf
mkdir -p "$scratch/munge" "$scratch/state" "$scratch/spool" "$scratch/log" "$scratch/pids"
daemons=()
# Records a daemon just started in the background; bash is not to report its
# end (the test kills one on purpose).
started_daemon() {
    daemons+=("$1")
    disown "$1"
}

# Stops the cluster: the jobs through Slurm first, then each daemon by the
# pid it was started with, then, by pid, any process left that carries
# this cluster's configuration in its environment (step daemons and the
# jobs' processes, which slurmd starts); each wait is bounded.
stop_cluster() {
    local status=$?
    set +e
    trap - EXIT INT TERM
    if [ ${#daemons[@]} -gt 0 ]; then
        SLURM_CONF=$conf timeout 10 squeue -h -o %A 2>/dev/null | xargs -r env SLURM_CONF="$conf" timeout 10 scancel 2>/dev/null
        for ((i = ${#daemons[@]} - 1; i >= 0; --i)); do kill -TERM "${daemons[i]}" 2>/dev/null; done
        for _ in $(seq 50); do
            alive=0
            for pid in "${daemons[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
            [ $alive -eq 0 ] && break
            sleep 0.1
        done
        for pid in "${daemons[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    fi
    python3 - "$conf" <<'PY'
import os, signal, sys
mark = ("SLURM_CONF=" + sys.argv[1]).encode()
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        with open("/proc/%s/environ" % pid, "rb") as f:
            if mark in f.read().split(b"\0"):
                os.kill(int(pid), signal.SIGKILL)
                print("farm stage: killed left-over process %s" % pid)
    except OSError:
        pass
PY
    remove_node_cgroups
    rm -rf "$scratch"
    echo "farm stage: $((SECONDS - started)) s"
    exit $status
}
# The cgroups of this cluster's nodes (slurm_n1 and so on, in every
# hierarchy), which slurmd makes and leaves behind when it stops: their
# processes, the cluster's jobs, ended by pid, then the groups removed from
# the bottom up. Also run before the cluster starts, for what a stage that
# was itself killed left.
remove_node_cgroups() {
    local group pid pids
    for group in /sys/fs/cgroup/*/slurm_n[123] /sys/fs/cgroup/slurm_n[123]; do
        [ -d "$group" ] || continue
        for _ in $(seq 50); do
            pids=$(find "$group" -name cgroup.procs -exec cat {} + 2>/dev/null || true)
            [ -z "$pids" ] && break
            for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
            sleep 0.1
        done
        find "$group" -depth -type d -exec rmdir {} + 2>/dev/null || true
        [ -d "$group" ] && echo "farm stage: could not remove the cgroup $group" >&2
    done
    return 0
}
remove_node_cgroups
trap stop_cluster EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || { echo "!!! FAILED: waited ${seconds} s for: $*" >&2; return 1; }
        sleep 0.2
    done
}

mungekey --create --keyfile="$scratch/munge/munge.key"
munged --foreground --socket="$scratch/munge/socket" --key-file="$scratch/munge/munge.key" \
    --pid-file="$scratch/munge/munged.pid" --log-file="$scratch/munge/munged.log" \
    --seed-file="$scratch/munge/munged.seed" >"$scratch/munge/munged.out" 2>&1 &
started_daemon $!
wait_for 10 test -S "$scratch/munge/socket"

# The nodes have as many processors as the recipe asks of a task, whatever
# this machine has (config_overrides).
cpus=$(sed -n 's/^ *#SBATCH --cpus-per-task=\([0-9]*\).*/\1/p' "$root/doc/guide.md" | head -n 1)
[ -n "$cpus" ] || { echo "!!! FAILED: no #SBATCH --cpus-per-task in the guide's Slurm recipe" >&2; exit 1; }
# And the memory it asks for each processor (MB), all of a node's.
mem_per_cpu=$(sed -n 's/^ *#SBATCH --mem-per-cpu=\([0-9]*\)M.*/\1/p' "$root/doc/guide.md" | head -n 1)
[ -n "$mem_per_cpu" ] || { echo "!!! FAILED: no #SBATCH --mem-per-cpu=NM in the guide's Slurm recipe" >&2; exit 1; }
memory=$((cpus * mem_per_cpu))
# Memory limits through cgroup v1 where its memory controller is (a v1 or
# hybrid host), else v2.
if [ -d /sys/fs/cgroup/memory ] && [ -f /sys/fs/cgroup/memory/memory.limit_in_bytes ]; then
    cgroup_plugin=cgroup/v1
else
    cgroup_plugin=cgroup/v2
fi
cat >"$scratch/cgroup.conf" <<EOF
CgroupPlugin=$cgroup_plugin
ConstrainRAMSpace=yes
ConstrainSwapSpace=no
EOF
host=$(hostname -s)
read -r -a ports < <(python3 -c '
import socket
held = [socket.socket() for _ in range(4)]
for s in held:
    s.bind(("", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))')
cat >"$conf" <<EOF
ClusterName=cinfarm
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=${ports[0]}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$scratch/munge/socket
CredType=cred/munge
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool/%n
SlurmctldPidFile=$scratch/slurmctld.pid
SlurmdPidFile=$scratch/slurmd.%n.pid
SlurmctldLogFile=$scratch/log/slurmctld.log
SlurmdLogFile=$scratch/log/slurmd.%n.log
PlugStackConfig=$scratch/plugstack.conf
ProctrackType=proctrack/cgroup
TaskPlugin=task/cgroup
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$scratch/log/jobcomp.txt
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU_Memory
SchedulerType=sched/builtin
MpiDefault=none
SwitchType=switch/none
MailProg=/bin/true
SlurmdParameters=config_overrides
SlurmdTimeout=10
MessageTimeout=5
KillWait=5
JobRequeue=1
ReturnToService=2
NodeName=n1 NodeHostname=$host NodeAddr=127.0.0.1 Port=${ports[1]} CPUs=$cpus RealMemory=$memory
NodeName=n2 NodeHostname=$host NodeAddr=127.0.0.1 Port=${ports[2]} CPUs=$cpus RealMemory=$memory
NodeName=n3 NodeHostname=$host NodeAddr=127.0.0.1 Port=${ports[3]} CPUs=$cpus RealMemory=$memory
PartitionName=farm Nodes=n[1-3] Default=YES MaxTime=INFINITE State=UP
EOF
: >"$scratch/plugstack.conf"

SLURM_CONF=$conf slurmctld -D -i >"$scratch/log/slurmctld.out" 2>&1 &
started_daemon $!
for node in n1 n2 n3; do
    SLURM_CONF=$conf slurmd -D -N "$node" >"$scratch/log/slurmd.$node.out" 2>&1 &
    started_daemon $!
    echo $! >"$scratch/pids/slurmd.$node"
done
all_idle() {
    [ "$(SLURM_CONF=$conf sinfo -h -N -o '%N %T' 2>/dev/null | sort | tr '\n' ' ')" = "n1 idle n2 idle n3 idle " ]
}
wait_for 30 all_idle || { tail -n 20 "$scratch"/log/*.log; exit 1; }
echo "farm stage: a cluster of 3 nodes of $cpus processors and $memory MB each ($cgroup_plugin, memory constrained), up after $((SECONDS - started)) s"

SLURM_CONF=$conf python3 "$root/cinhost/tests/e2e/e2e_farm.py" \
    --cinhost "$build/bin/cinhost" --make-chart "$build/bin/make-chart" \
    --crashing-module "$build/bin/libcrashing_module.so" --readme "$root/doc/guide.md" \
    --cluster "$scratch" -v ||
    { tail -n 30 "$scratch"/log/slurmctld.log; exit 1; }

# The Kubernetes recipe's image (cinhost/tests/e2e/e2e_image.py): the
# guide's Containerfile done over a Debian 12 base that debootstrap makes,
# with the project's Debian packages built here, then the Indexed Job's
# command line run from it in the manifest's limits. Skipped, saying why,
# where no Debian 12 base can be made (no mirror within reach).
echo "=== the image of the Kubernetes recipe"
source=$scratch/debs/cinfilter
mkdir -p "$source"
git -C "$root" ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' file; do
    [ -e "$root/$file" ] || [ -L "$root/$file" ] && printf '%s\0' "$file"
done | (cd "$root" && xargs -0 cp -P --parents -t "$source")
(cd "$source" && DEB_BUILD_OPTIONS="parallel=4 nocheck" dpkg-buildpackage -b -us -uc) >"$scratch/debs/build.log" 2>&1 ||
    { tail -n 40 "$scratch/debs/build.log"; echo "!!! FAILED: dpkg-buildpackage" >&2; exit 1; }
if ! timeout 600 debootstrap --variant=minbase bookworm "$scratch/base" >"$scratch/debootstrap.log" 2>&1; then
    echo "image test skipped: debootstrap could not make a Debian 12 base: $(tail -n 1 "$scratch/debootstrap.log")"
else
    python3 "$root/cinhost/tests/e2e/e2e_image.py" \
        --cinhost "$build/bin/cinhost" --make-chart "$build/bin/make-chart" --readme "$root/doc/guide.md" \
        --base "$scratch/base" --debs "$scratch/debs" -v
fi
