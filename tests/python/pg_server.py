"""A throw-away PostgreSQL server for the tests and the benchmark: Debian's ``postgresql`` package
(``initdb`` and ``pg_ctl``, installed by ``scripts/test_packages.sh``) run on a free loopback port with
its data directory in a temporary directory.

The server refuses to run as root, and CI runs as root: then the data directory is handed to the
unprivileged user ``nobody`` and every server command runs as that user (``setpriv``). Clients log
in over TCP with a password (SCRAM), as a migration would, never through trust authentication.
"""

from __future__ import annotations

import glob
import os
import secrets
import shutil
import socket
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import quote

SUPERUSER = "tamarack"
UNPRIVILEGED = "nobody"


def tool_environment(**extra: str) -> dict[str, str]:
    """The environment for the outside programs (server, psql, sqlite3): without the sanitizer
    runtime that the sanitized test run preloads into Python, which these programs do not need."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    return {**env, **extra}


def server_binaries() -> Path | None:
    """The directory of ``initdb`` and ``pg_ctl`` (Debian keeps them out of PATH), or None."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"), key=lambda p: int(p.split("/")[4]))
    if found:
        return Path(found[-1]).parent
    pg_ctl = shutil.which("pg_ctl")
    return Path(pg_ctl).parent if pg_ctl else None


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


@dataclass
class PostgresServer:
    directory: Path
    port: int
    password: str
    binaries: Path

    def uri(self, database: str = "postgres", *, with_password: bool = True) -> str:
        secret = f":{quote(self.password, safe='')}" if with_password else ""
        return f"postgresql://{SUPERUSER}{secret}@127.0.0.1:{self.port}/{database}"

    def psql(self, database: str, *args: str, input_text: str | None = None) -> subprocess.CompletedProcess[str]:
        """``psql`` against a database (ON_ERROR_STOP, no .psqlrc, tuples only, unaligned)."""
        return subprocess.run(
            ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-At", "-d", self.uri(database, with_password=False), *args],
            input=input_text, capture_output=True, text=True, env=tool_environment(PGPASSWORD=self.password),
            check=False,
        )

    def create_database(self, name: str) -> None:
        done = self.psql("postgres", "-c", f'CREATE DATABASE "{name}"')
        if done.returncode != 0:
            raise RuntimeError(done.stderr)

    def stop(self) -> None:
        _as_server_user([str(self.binaries / "pg_ctl"), "-D", str(self.directory / "data"), "-m", "immediate",
                         "-w", "stop"], check=False)
        shutil.rmtree(self.directory, ignore_errors=True)


def _as_server_user(command: list[str], *, check: bool = True) -> subprocess.CompletedProcess[str]:
    if os.geteuid() == 0:
        command = ["setpriv", f"--reuid={UNPRIVILEGED}", "--regid=nogroup", "--clear-groups", *command]
    return subprocess.run(command, capture_output=True, text=True, check=check, cwd="/", env=tool_environment())


def start_server() -> PostgresServer:
    """initdb + pg_ctl start in a new temporary directory; raises RuntimeError when it cannot."""
    binaries = server_binaries()
    if binaries is None:
        raise RuntimeError("PostgreSQL server programs not found (run scripts/test_packages.sh)")
    directory = Path(tempfile.mkdtemp(prefix="tamarack-pg-"))
    password = secrets.token_urlsafe(18)
    (directory / "pw").write_text(password + "\n")
    if os.geteuid() == 0:
        shutil.chown(directory, UNPRIVILEGED, "nogroup")
        shutil.chown(directory / "pw", UNPRIVILEGED, "nogroup")
    try:
        _as_server_user([str(binaries / "initdb"), "-D", str(directory / "data"), "-U", SUPERUSER, "-E", "UTF8",
                         "--locale=C", "--auth=scram-sha-256", f"--pwfile={directory / 'pw'}", "-N"])
        (directory / "pw").unlink()
        port = free_port()
        options = (f"-c listen_addresses=127.0.0.1 -c port={port} -c unix_socket_directories={directory} "
                   "-c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_wal_size=4GB")
        _as_server_user([str(binaries / "pg_ctl"), "-D", str(directory / "data"), "-l", str(directory / "log"),
                         "-o", options, "-w", "-t", "60", "start"])
    except (subprocess.CalledProcessError, OSError) as error:
        detail = getattr(error, "stderr", "") or ""
        shutil.rmtree(directory, ignore_errors=True)
        raise RuntimeError(f"could not start PostgreSQL: {error} {detail}") from error
    return PostgresServer(directory, port, password, binaries)
