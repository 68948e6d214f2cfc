"""Helpers shared by the tests that run threads at once (test_concurrency.py, test_stress.py)."""

import threading


def run_threads(*targets):
    """Runs the targets in threads at once and re-raises the first exception any of them raised."""
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as error:  # noqa: BLE001 - handed to the main thread
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(target,)) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
