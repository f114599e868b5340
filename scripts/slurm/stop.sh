#!/usr/bin/env bash
# Stop a cluster started by start.sh and delete its dir.
# Usage: stop.sh DIR [--keep]   (--keep: leave DIR, e.g. to read logs)
set -uo pipefail
D=${1:?usage: stop.sh DIR [--keep]}
[ -f "$D/pids" ] || { echo "slurm-local: no $D/pids" >&2; exit 1; }
export SLURM_CONF=$D/etc/slurm.conf
pid_of() { tr ' ' '\n' < "$D/pids" | sed -n "s/^$1=//p"; }
# alive NAME PID: PID is still that daemon (and not a zombie waiting to be reaped)
alive() { [ "$(cat /proc/"$2"/comm 2>/dev/null)" = "$1" ] && grep -qs '^State:[[:space:]]*[^Z[:space:]]' /proc/"$2"/status; }

# 1. cancel jobs so that no job (or its slurmstepd) outlives the daemons
ids=$(squeue -h -o %A 2>/dev/null || true)
if [ -n "$ids" ]; then
  scancel $ids 2>/dev/null || true
  for _ in $(seq 1 40); do [ -z "$(squeue -h -o %A 2>/dev/null)" ] && break; sleep 0.25; done
fi

# 2. SIGTERM the daemons by the PIDs recorded at start (slurm ones first, munged last),
#    SIGKILL after 10 s. Each takes ~2 s to exit.
rc=0
stop() {
  local n p todo=()
  for n in "$@"; do p=$(pid_of "$n"); [ -n "$p" ] && alive "$n" "$p" && kill -TERM "$p" && todo+=("$n:$p"); done
  for _ in $(seq 1 100); do
    local left=0; for t in "${todo[@]}"; do alive "${t%%:*}" "${t#*:}" && left=1; done
    [ $left -eq 0 ] && return; sleep 0.1
  done
  for t in "${todo[@]}"; do alive "${t%%:*}" "${t#*:}" && { kill -KILL "${t#*:}"; echo "slurm-local: killed $t" >&2; }; done
  sleep 0.2
  for t in "${todo[@]}"; do alive "${t%%:*}" "${t#*:}" && { echo "slurm-local: $t still running" >&2; rc=1; }; done
}
stop slurmd slurmctld
stop munged

# 3. any slurmstepd of this cluster still alive (a job that ignored the cancel)
for e in /proc/[0-9]*/environ; do
  p=${e#/proc/}; p=${p%/environ}
  [ "$(cat /proc/"$p"/comm 2>/dev/null)" = slurmstepd ] || continue
  tr '\0' '\n' < "$e" 2>/dev/null | grep -qxF "SLURM_CONF=$SLURM_CONF" && kill -KILL "$p" 2>/dev/null
done
echo "slurm-local: stopped $(cat "$D/pids")"
if [ "${2:-}" != --keep ] && [ $rc -eq 0 ]; then rm -rf "$D"; fi
exit $rc
