#!/bin/sh
# The demo application: a console program that prints a line every second until it is asked to
# stop (the helper's close request is SIGTERM).
if [ -n "$KESTROVIA_DEMO_TASK_PIDS" ]; then
  echo $$ >> "$KESTROVIA_DEMO_TASK_PIDS"
fi
trap 'echo "Asked to stop, goodbye."; exit 0' TERM INT
echo "Demo application started with arguments: $*"
n=0
while :; do
  n=$((n + 1))
  echo "tick $n at $(date +%H:%M:%S)"
  sleep 1
done
