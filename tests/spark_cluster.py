"""A Spark standalone cluster on this machine, for tests and CI.

A master and workers started with the launcher the pyspark package ships
(``bin/spark-class org.apache.spark.deploy.master.Master`` and
``...deploy.worker.Worker``), every server on the loopback address only, with
bounded waits, and always stopped again::

    with StandaloneCluster(workers=2) as cluster:
        spark = SparkSession.builder.master(cluster.url)...

As a script it starts a cluster, runs a command with ``IONARC_SPARK_MASTER``
set to the cluster's URL, and stops the cluster whatever the command does::

    python tests/spark_cluster.py -- python -m pytest tests/test_spark_cluster.py
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from typing import List, Optional

LOOPBACK = "127.0.0.1"


def spark_home() -> str:
    """The Spark installation inside the pyspark package."""
    import pyspark

    return os.path.dirname(os.path.abspath(pyspark.__file__))


def free_port() -> int:
    """A TCP port free on the loopback address (a short race with others remains)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((LOOPBACK, 0))
        return int(s.getsockname()[1])


class ClusterError(RuntimeError):
    """The cluster did not come up in time; the message holds the end of its logs."""


class StandaloneCluster:
    """A master and `workers` workers of `cores` cores and `memory` each, on 127.0.0.1.

    Parameters
    ----------
    workers : int
        Number of worker processes.
    cores : int
        Cores each worker offers.
    memory : str
        Memory each worker offers (``"1g"``).
    timeout : float
        Seconds to wait for the master and for every worker to register.
    """

    def __init__(self, workers: int = 2, cores: int = 1, memory: str = "1g", timeout: float = 90.0) -> None:
        self.workers = workers
        self.cores = cores
        self.memory = memory
        self.timeout = timeout
        self.url = ""
        self.web_url = ""
        self._procs: List[subprocess.Popen] = []
        self._dir: Optional[str] = None

    # -- environment of every server: loopback only, logs and scratch in our directory

    def _env(self) -> dict:
        assert self._dir is not None
        env = dict(os.environ)
        env.update(
            SPARK_HOME=spark_home(),
            SPARK_LOCAL_IP=LOOPBACK,  # every server and web UI binds here
            SPARK_LOCAL_HOSTNAME=LOOPBACK,
            SPARK_LOG_DIR=os.path.join(self._dir, "logs"),
            SPARK_LOCAL_DIRS=os.path.join(self._dir, "local"),
            SPARK_WORKER_DIR=os.path.join(self._dir, "work"),
            SPARK_NO_DAEMONIZE="1",
            PYSPARK_PYTHON=sys.executable,
            SPARK_MASTER_OPTS="-Dspark.master.rest.enabled=false",
        )
        return env

    def _launch(self, name: str, args: List[str]) -> None:
        assert self._dir is not None
        log = open(os.path.join(self._dir, f"{name}.log"), "wb")
        try:
            proc = subprocess.Popen(
                [os.path.join(spark_home(), "bin", "spark-class")] + args,
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                env=self._env(), start_new_session=True,  # its own process group: stopped with its children
            )
        finally:
            log.close()
        self._procs.append(proc)

    def _state(self) -> Optional[dict]:
        try:
            with urllib.request.urlopen(self.web_url + "/json/", timeout=2) as r:
                return json.loads(r.read().decode())  # type: ignore[no-any-return]
        except (OSError, ValueError):
            return None

    def _logs(self) -> str:
        out = []
        for name in sorted(os.listdir(self._dir or ".")):
            if name.endswith(".log"):
                with open(os.path.join(self._dir or ".", name), "rb") as f:
                    tail = f.read()[-2000:].decode(errors="replace")
                out.append(f"--- {name}\n{tail}")
        return "\n".join(out)

    def start(self) -> "StandaloneCluster":
        """Start the master and the workers; return once every worker is alive.

        Raises
        ------
        ClusterError
            Something did not come up within `timeout` seconds (the cluster is stopped).
        """
        if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
            raise ClusterError("a Spark cluster needs Java")
        self._dir = tempfile.mkdtemp(prefix="ionarc-spark-cluster-")
        for sub in ("logs", "local", "work"):
            os.makedirs(os.path.join(self._dir, sub))
        port, web = free_port(), free_port()
        self.url = f"spark://{LOOPBACK}:{port}"
        self.web_url = f"http://{LOOPBACK}:{web}"
        try:
            self._launch("master", ["org.apache.spark.deploy.master.Master", "--host", LOOPBACK,
                                    "--port", str(port), "--webui-port", str(web)])
            self._wait(lambda s: s is not None, "the master")
            for i in range(self.workers):
                self._launch(f"worker{i}", ["org.apache.spark.deploy.worker.Worker", self.url,
                                            "--host", LOOPBACK, "--cores", str(self.cores),
                                            "--memory", self.memory, "--webui-port", str(free_port()),
                                            "--work-dir", os.path.join(self._dir, "work")])
            self._wait(lambda s: s is not None and sum(w.get("state") == "ALIVE" for w in s.get("workers", []))
                       >= self.workers, f"{self.workers} workers")
        except BaseException:
            self.stop()
            raise
        return self

    def _wait(self, ready, what: str) -> None:  # type: ignore[no-untyped-def]
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            for p in self._procs:
                if p.poll() is not None:
                    raise ClusterError(f"a Spark server ended (exit {p.returncode}) while waiting for {what}\n"
                                       + self._logs())
            if ready(self._state()):
                return
            time.sleep(0.5)
        raise ClusterError(f"{what} did not come up within {self.timeout:.0f} s\n" + self._logs())

    def stop(self) -> None:
        """Stop the workers, then the master (each with its process group); remove the scratch directory."""
        for p in reversed(self._procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in reversed(self._procs):
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait(timeout=10)
        self._procs = []
        if self._dir is not None:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None

    def __enter__(self) -> "StandaloneCluster":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()


def main(argv: List[str]) -> int:
    if "--" in argv:
        argv = argv[argv.index("--") + 1:]
    if not argv:
        print("usage: python tests/spark_cluster.py -- COMMAND ...", file=sys.stderr)
        return 2
    with StandaloneCluster() as cluster:
        print(f"spark_cluster: master {cluster.url}, {cluster.workers} workers", flush=True)
        env = dict(os.environ, IONARC_SPARK_MASTER=cluster.url)
        return subprocess.call(argv, env=env)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
