"""Publishing an output (``tamarack.files``): whole and flushed to disk before it takes its name,
never over a file that appeared meanwhile unless asked, on file systems without hard links too."""

from __future__ import annotations

import errno
import os
from pathlib import Path

import pytest

from tamarack import files


def no_hard_links(monkeypatch: pytest.MonkeyPatch) -> None:
    def refuse(*_args: object, **_kwargs: object) -> None:
        raise OSError(errno.EPERM, "hard links are not supported here")

    monkeypatch.setattr(os, "link", refuse)


@pytest.mark.parametrize("links", [True, False], ids=["hard links", "no hard links"])
@pytest.mark.parametrize("overwrite", [False, True])
def test_publish_a_file(tmp_path: Path, monkeypatch: pytest.MonkeyPatch, links: bool, overwrite: bool) -> None:
    if not links:
        no_hard_links(monkeypatch)
    synced: list[int] = []
    real_fsync = os.fsync
    monkeypatch.setattr(os, "fsync", lambda fd: (synced.append(fd), real_fsync(fd))[1])
    temporary, final = tmp_path / ".out.part", tmp_path / "out"
    temporary.write_text("new")
    files.publish(temporary, final, overwrite=overwrite)
    assert final.read_text() == "new" and not temporary.exists() and len(synced) == 1

    # A file that appeared at the final name meanwhile is kept unless overwriting was asked for.
    temporary.write_text("newer")
    if overwrite:
        files.publish(temporary, final, overwrite=True)
        assert final.read_text() == "newer" and not temporary.exists()
    else:
        with pytest.raises(files.OutputExistsError):
            files.publish(temporary, final, overwrite=False)
        assert final.read_text() == "new" and temporary.read_text() == "newer"


def test_publish_a_directory(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    synced: list[int] = []
    real_fsync = os.fsync
    monkeypatch.setattr(os, "fsync", lambda fd: (synced.append(fd), real_fsync(fd))[1])

    def made(name: str, *contents: str) -> Path:
        directory = tmp_path / name
        directory.mkdir()
        for number, text in enumerate(contents):
            (directory / f"t{number}.csv").write_text(text)
        return directory

    final = tmp_path / "out"
    files.publish_directory(made(".a.part", "1", "2"), final, overwrite=False)
    assert sorted(p.read_text() for p in final.iterdir()) == ["1", "2"] and len(synced) == 2
    with pytest.raises(files.OutputExistsError):
        files.publish_directory(made(".b.part", "3"), final, overwrite=False)
    assert sorted(p.read_text() for p in final.iterdir()) == ["1", "2"]
    files.publish_directory(tmp_path / ".b.part", final, overwrite=True)
    assert [p.read_text() for p in final.iterdir()] == ["3"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]  # nothing set aside is left


def test_a_new_private_file_is_owner_only_from_the_start(tmp_path: Path) -> None:
    with files.open_new_file(tmp_path / "x.parquet", private=True) as out:
        assert os.stat(out.fileno()).st_mode & 0o777 == 0o600
    with pytest.raises(FileExistsError):
        files.open_new_file(tmp_path / "x.parquet", private=True)
    with files.open_new_file(tmp_path / "x.parquet", private=True, overwrite=True) as out:
        out.write(b"again")
    assert (tmp_path / "x.parquet").read_bytes() == b"again"
