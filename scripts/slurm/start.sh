#!/usr/bin/env bash
# Start a throw-away one-node Slurm cluster (munged + slurmctld + slurmd) as root.
# Usage: start.sh [DIR]   (DIR default: a fresh mktemp dir under /tmp)
# Env knobs: SLURM_LOCAL_TIMEOUT (s, default 60), SLURM_LOCAL_CPUS (default nproc).
# Prints: the dir, the PIDs, and the stop command; writes DIR/env.sh (source it).
set -euo pipefail

need() { for c in munged mungekey munge unmunge slurmctld slurmd sbatch sinfo scancel; do command -v "$c" >/dev/null || return 1; done; }
if ! need; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends munge slurmctld slurmd slurm-client >/dev/null
fi

D=${1:-$(mktemp -d -t slurm-local.XXXXXX)}
mkdir -p "$D"/{etc,munge,run,state,spool,log}
chmod 755 "$D" "$D"/etc "$D"/run      # munged insists the socket dir is world-executable
chmod 700 "$D"/munge                  # key must not be readable by others
# on any failure: stop whatever this run already started (by its pid file)
running() { grep -qs '^State:[[:space:]]*[^Z[:space:]]' /proc/"$1"/status; }   # exists, not a zombie
cleanup() {
  for n in slurmd slurmctld munged; do
    p=$(cat "$D/run/$n.pid" 2>/dev/null) || continue
    [ "$(cat /proc/"$p"/comm 2>/dev/null)" = "$n" ] || continue
    kill "$p"; for _ in $(seq 1 50); do running "$p" || break; sleep 0.1; done
  done
  echo "slurm-local: start failed; logs in $D/log" >&2
}
trap 'rc=$?; [ $rc -eq 0 ] || cleanup' EXIT
TIMEOUT=${SLURM_LOCAL_TIMEOUT:-60}
H=$(hostname -s)
CPUS=${SLURM_LOCAL_CPUS:-$(nproc)}
MEM=$(( $(awk '/^MemTotal:/{print $2}' /proc/meminfo) / 1024 * 90 / 100 ))

port_free() { ! (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; }
P1=6817; while ! port_free $P1 || ! port_free $((P1+1)); do P1=$((P1+2)); done

# --- munge -------------------------------------------------------------
[ -f "$D/munge/munge.key" ] || mungekey -c -k "$D/munge/munge.key"
SOCK=$D/run/munge.sock
munged --key-file="$D/munge/munge.key" --socket="$SOCK" --pid-file="$D/run/munged.pid" \
       --log-file="$D/log/munged.log" --seed-file="$D/munge/munged.seed"
munge -S "$SOCK" -n | unmunge -S "$SOCK" >/dev/null

# --- slurm.conf --------------------------------------------------------
cat > "$D/etc/slurm.conf" <<EOF
ClusterName=localtest
SlurmctldHost=$H(127.0.0.1)
SlurmctldPort=$P1
SlurmdPort=$((P1+1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$SOCK
StateSaveLocation=$D/state
SlurmdSpoolDir=$D/spool
SlurmctldPidFile=$D/run/slurmctld.pid
SlurmdPidFile=$D/run/slurmd.pid
SlurmctldLogFile=$D/log/slurmctld.log
SlurmdLogFile=$D/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$D/log/jobcomp.txt
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
# sbatch --wait polls after 2 s, then backs off x4 (8 s, 32 s) while the poll
# interval is < MinJobAge/2: MinJobAge=5 keeps it at 2 s. (0 is clamped to 2 in
# 22.05, too close: a job purged before sbatch polls again makes sbatch exit 0.)
MinJobAge=5
# default batch_sched_delay=3 starts a submitted batch job only on a 3 s grid
SchedulerParameters=batch_sched_delay=0
# scancel/stop: SIGKILL 2 s after SIGTERM (default 30 s)
KillWait=2
# trust CPUs/RealMemory below even if they differ from the hardware (no DRAIN)
SlurmdParameters=config_overrides
NodeName=$H NodeAddr=127.0.0.1 CPUs=$CPUS RealMemory=$MEM State=UNKNOWN
PartitionName=debug Nodes=$H Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$D/etc/slurm.conf
echo "export SLURM_CONF=$SLURM_CONF" > "$D/env.sh"

# --- daemons (they fork and write their pid files) -----------------------
slurmctld
slurmd -N "$H"

# --- wait for the node to be idle ----------------------------------------
end=$((SECONDS + TIMEOUT)); st=""
while [ $SECONDS -lt $end ]; do
  st=$(sinfo -h -n "$H" -o %t 2>/dev/null || true)
  [ "$st" = idle ] && break
  sleep 0.5
done
PIDS="munged=$(cat "$D/run/munged.pid") slurmctld=$(cat "$D/run/slurmctld.pid") slurmd=$(cat "$D/run/slurmd.pid")"
echo "$PIDS" > "$D/pids"
if [ "$st" != idle ]; then
  echo "slurm-local: node not idle after ${TIMEOUT}s (state '$st')" >&2
  tail -n 20 "$D"/log/*.log >&2 || true
  exit 1
fi
echo "slurm-local: up in $D (node $H, $CPUS cpus, ports $P1/$((P1+1)))"
echo "slurm-local: pids $PIDS"
echo "slurm-local: use:  export SLURM_CONF=$SLURM_CONF"
echo "slurm-local: stop: $(dirname "$(readlink -f "$0")")/stop.sh $D"
