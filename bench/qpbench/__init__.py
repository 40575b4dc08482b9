"""The console's load, resource and limit benchmarks (scripts/bench).

proc: the processes a run starts and the figures read from /proc;
fixture: the build, the run-time tree, the plans, nginx and the sandbox;
tools: the load generator, wrk, perf, the floor and valgrind, each read into figures;
runs: the measured runs; verdicts: each figure against its target;
report: the table.
"""
