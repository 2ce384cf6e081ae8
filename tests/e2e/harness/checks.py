"""Runs a test's checks in order and turns them into an exit status.

    checks.run([check_one, check_two])   # each a function; AssertionError fails it

Every check runs even after one fails; each failure is printed with its name.
Exits 0 when all pass, 1 otherwise.
"""

import sys
import traceback


def run(checks):
    failed = []
    for check in checks:
        try:
            check()
            print(f"ok   {check.__name__}", file=sys.stderr, flush=True)
        except AssertionError as e:
            failed.append(check.__name__)
            print(f"FAIL {check.__name__}: {e}", file=sys.stderr, flush=True)
        except Exception:
            failed.append(check.__name__)
            print(f"FAIL {check.__name__}:\n{traceback.format_exc()}", file=sys.stderr, flush=True)
    if failed:
        print(f"{len(failed)} failed: {', '.join(failed)}", file=sys.stderr, flush=True)
        sys.exit(1)
