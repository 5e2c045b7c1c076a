"""GitRepoOperator on real repositories: a bare remote in a temp dir reached by path,
file:// URL and a loopback HTTPS git server behind basic auth."""

import base64
import glob
import hashlib
import io
import os
import re
import shutil
import subprocess
import socketserver
import struct
import subprocess
import sys
import threading
import traceback
import types
import zlib
from datetime import datetime
from pathlib import Path
from urllib.parse import quote, quote_plus
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

import dulwich.diff_tree
import dulwich.index
import dulwich.objects
import pytest
from dulwich import porcelain
from dulwich.object_store import tree_lookup_path
from dulwich.repo import Repo
from dulwich.server import DictBackend
from dulwich.web import make_wsgi_chain

import tamareltools.tamarels as tamarels
from helpers import Log, operator_maker, outcome
from leakcheck import assert_no_leaks
from reference import git as plain

G = tamarels.GitRepoOperator
QUIET = {"errstream": io.BytesIO()}
# File names there are UTF-16: no name can fail to decode as UTF-8.
NOT_UTF8_NAMES = pytest.mark.skipif(sys.platform == "win32", reason="every Windows file name is valid Unicode")


@pytest.fixture(autouse=True)
def git_identity(tmp_path, monkeypatch, tls_context):
    """Commits get a fixed identity; HTTPS trusts the test certificate."""
    config = tmp_path / "gitconfig"
    config.write_text(f"[user]\n\tname = Tester\n\temail = t@example.org\n"
                      f"[http]\n\tsslCAInfo = {Path(tls_context.cafile).as_posix()}\n")
    monkeypatch.setenv("GIT_CONFIG_GLOBAL", str(config))
    monkeypatch.setenv("GIT_CONFIG_NOSYSTEM", "1")


def write(folder, files):
    for name, content in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content.encode("utf-8"))


class Remote:
    """A bare repository and a second working copy that pushes to it."""

    def __init__(self, root):
        self.path = str(root / "remote.git")
        Repo.init_bare(self.path, mkdir=True).close()
        self.seed = str(root / "seed")
        porcelain.clone(self.path, self.seed, checkout=True, **QUIET).close()

    def commit(self, files, message="change", branch="master"):
        with Repo(self.seed) as seed:
            if branch != "master":
                seed.refs.set_symbolic_ref(b"HEAD", b"refs/heads/" + branch.encode())
            write(self.seed, files)
            porcelain.add(seed, paths=[os.path.join(self.seed, n) for n in files])
            sha = porcelain.commit(seed, message=message)
            porcelain.push(seed, self.path, f"refs/heads/{branch}:refs/heads/{branch}", **QUIET)
            seed.refs.set_symbolic_ref(b"HEAD", b"refs/heads/master")
        return sha.decode()

    def head(self, branch="master"):
        with Repo(self.path) as r:
            return r.refs[b"refs/heads/" + branch.encode()].decode()

    def read(self, name, branch="master"):
        with Repo(self.path) as r:
            tree = r[r.refs[b"refs/heads/" + branch.encode()]].tree
            _, sha = tree_lookup_path(r.__getitem__, tree, name.encode())
            return r[sha].data.decode()


@pytest.fixture
def remote(tmp_path):
    r = Remote(tmp_path)
    r.first = r.commit({"a.txt": "one\n", "sub/b.txt": "bee\n"}, "first")
    r.commit({"d.txt": "dev\n"}, "on dev", branch="dev")
    return r


@pytest.fixture
def make(tmp_path):
    yield from operator_maker(tmp_path)


def bare(**attrs):
    """An operator without the constructor's clone, for the pure methods."""
    op = G.__new__(G)
    op.__dict__.update({"log": Log(), "username": None, "password": None}, **attrs)
    return op


# ---- the class as callers see it -------------------------------------------------


def test_methods_and_docstrings():
    assert [k for k in vars(G) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "pull", "clone", "push", "get_file_last_commit_time",
        "_GitRepoOperator__is_current_repo", "_GitRepoOperator__get_auth_url",
        "_GitRepoOperator__clone_repository", "_GitRepoOperator__update_repository",
        "get_repo_info", "_GitRepoOperator__check_if_dirty", "close", "lock_timeout"]
    assert G.__init__.__doc__ is None
    assert G.pull.__doc__ == ("拉取远程仓库更新\n\n        Args:\n            commit_hash: 指定要拉取的提交哈希，"
                              "None表示拉取最新\n            accept_remote: 是否接受远程更改，放弃本地冲突文件，默认True\n        ")
    assert G.push.__doc__.startswith("\n        提交更改并推送到远程仓库\n\n        Args:\n"
                                     "            message (str): 提交信息，默认为\"Tamarel测试平台提交\"\n")
    assert G._GitRepoOperator__is_current_repo.__qualname__ == "GitRepoOperator.__is_current_repo"
    assert G.push.__defaults__ == ("Tamarel测试平台提交", "origin", "master", True)
    with pytest.raises(TypeError, match=r"push\(\) got an unexpected keyword argument 'forse'"):
        bare().push(forse=False)


# ---- the authenticated URL ----------------------------------------------------------


@pytest.mark.parametrize("username, password, url, expected", [
    (None, "pw", "https://h/r.git", "https://h/r.git"),
    ("u", "", "https://h/r.git", "https://h/r.git"),
    ("u", "pw", "https://h/r.git", "https://u:pw@h/r.git"),
    ("u", "pw", "http://h/r.git", "http://h/r.git"),
    ("u", "pw", "ssh://git@h/r.git", "ssh://git@h/r.git"),
    # reserved characters are percent-encoded, so they stay inside the user information
    ("a@b", "p@ss:w/rd%", "https://h/r.git", "https://a%40b:p%40ss%3Aw%2Frd%25@h/r.git"),
    ("ü", "密码", "https://h/r", "https://%C3%BC:%E5%AF%86%E7%A0%81@h/r"),
    # only the leading scheme gets the credentials
    ("u", "pw", "https://h/mirror?of=https://x", "https://u:pw@h/mirror?of=https://x"),
])
def test_auth_url(username, password, url, expected):
    assert bare(username=username, password=password, repo_url=url)._GitRepoOperator__get_auth_url() == expected


def test_auth_url_errors_propagate():
    with pytest.raises(AttributeError):
        bare(username="u", password="p", repo_url=42)._GitRepoOperator__get_auth_url()


# ---- the identity test -----------------------------------------------------------------


def origin_config(url, before="", after=""):
    return (f"[core]\n\tbare = false\n{before}[remote \"origin\"]\n{after}\turl = {url}\n"
            "\tfetch = +refs/heads/*:refs/remotes/origin/*\n")


@pytest.mark.parametrize("config, repo_url, expected", [
    (origin_config("https://h/Team/Repo.git"), "http://h/team/repo", True),
    (origin_config("https://u:p%40ss@h/r.git"), "https://h/r.git", True),
    (origin_config("https://h.github.example/r"), "https://h.githubexample/r.git", False),
    (origin_config("https://h.gitx/r"), "https://hx/r", True),
    (origin_config("git@h:team/r.git"), "https://h/team/r.git", False),
    (origin_config("https://h/r/"), "https://h/r", False),
    (origin_config("https://h/r").replace("url = ", "url="), "https://h/r", False),
    (origin_config("https://h/r").replace("\turl", "    url"), "https://h/r", True),
    (origin_config("https://h/r", after="[branch \"master\"]\n"), "https://h/r", False),
    ("[core]\n\tbare = false\n", "https://h/r", False),
    (origin_config(""), "https://h/r", False),
])
def test_identity(tmp_path, config, repo_url, expected):
    (tmp_path / ".git").mkdir()
    (tmp_path / ".git" / "config").write_bytes(config.encode("utf-8"))
    op = bare(local_dir=str(tmp_path), repo_url=repo_url)
    assert op._GitRepoOperator__is_current_repo() is expected
    assert op.log.lines == []


@pytest.mark.parametrize("layout", ["no dir", "no .git", "no config"])
def test_identity_without_clone(tmp_path, layout):
    if layout != "no dir":
        (tmp_path / "w").mkdir()
    if layout == "no config":
        (tmp_path / "w" / ".git").mkdir()
    op = bare(local_dir=str(tmp_path / "w"), repo_url="https://h/r")
    assert op._GitRepoOperator__is_current_repo() is False
    assert op.log.lines == []


def test_identity_failures(tmp_path, capsys):
    (tmp_path / ".git").mkdir()
    (tmp_path / ".git" / "config").write_bytes(b'[remote "origin"]\n\turl = \xff\n')
    op = bare(local_dir=str(tmp_path), repo_url="https://h/r")
    assert op._GitRepoOperator__is_current_repo() is False
    (line,) = op.log.lines
    assert line[0] == "error" and line[1].startswith("读取config文件失败: 'utf-8' codec can't decode")
    assert line[1].endswith(", None")
    assert "UnicodeDecodeError" in capsys.readouterr().err

    with pytest.raises(TypeError) as exists_error:  # the text differs between platforms
        os.path.exists(object())
    op = bare(local_dir=object(), repo_url="https://h/r")
    assert op._GitRepoOperator__is_current_repo() is False
    assert op.log.texts("error")[0].startswith(f"检查仓库时出错: {exists_error.value}")
    assert f"TypeError: {exists_error.value}" in capsys.readouterr().err  # the printed traceback

    class Stop(BaseException):
        pass

    class Rude:
        def __fspath__(self):
            raise Stop

    with pytest.raises(Stop):
        bare(local_dir=Rude(), repo_url="x")._GitRepoOperator__is_current_repo()


# ---- clone ------------------------------------------------------------------------------


@pytest.mark.parametrize("form", ["path", "file"])
def test_construction_clones_then_keeps(remote, make, tmp_path, form):
    url = remote.path if form == "path" else Path(remote.path).as_uri()
    op = make(url)
    assert op.local_dir == str(tmp_path / "work" / "tamarel_pytest")
    assert op.log.texts() == ["开始克隆仓库: " + url, "目标目录: " + op.local_dir, "仓库克隆成功!"]
    assert open(os.path.join(op.local_dir, "sub", "b.txt")).read() == "bee\n"
    assert isinstance(op.repo, Repo)
    write(op.local_dir, {"local.txt": "mine"})

    again = make(url)
    assert again.log.texts() == ["目录已经是当前仓库，无需重新克隆"]
    assert os.path.exists(os.path.join(op.local_dir, "local.txt"))
    assert again.clone() is True

    assert again.clone(force_clone=True) is True
    assert again.log.texts()[2] == "⚠目录存在，删除后重新克隆..."
    assert not os.path.exists(os.path.join(op.local_dir, "local.txt"))


@pytest.mark.parametrize("existing", ["plain dir", "other remote"])
def test_clone_replaces_what_is_not_this_remote(remote, make, tmp_path, existing):
    target = tmp_path / "work" / "tamarel_pytest"
    if existing == "plain dir":
        target.mkdir(parents=True)
        (target / "junk").write_text("x")
    else:
        (tmp_path / "o").mkdir()
        other = Remote(tmp_path / "o")
        other.commit({"z": "z"})
        target.parent.mkdir()
        porcelain.clone(other.path, str(target), checkout=True, **QUIET).close()
    op = make(remote.path, warehouse_name="tamarel_pytest")
    assert op.log.texts()[0] == "⚠目录存在，删除后重新克隆..."
    assert sorted(os.listdir(target)) == [".git", "a.txt", "sub"]


def test_clone_failure_propagates(tmp_path):
    with pytest.raises(Exception):
        G(str(tmp_path / "missing.git"), str(tmp_path / "w"), Log())


# ---- pull -------------------------------------------------------------------------------


def test_pull_on_missing_dir_clones(remote, make):
    op = make(remote.path)
    op.repo.close()
    shutil.rmtree(op.local_dir)
    op.log.lines.clear()
    assert op.pull() is True
    assert op.log.texts()[0] == "目录不存在，开始克隆仓库..."
    assert os.path.exists(os.path.join(op.local_dir, "a.txt"))


def test_pull_at_named_commit_does_nothing(remote, make):
    op = make(remote.path)
    op.log.lines.clear()
    assert op.pull(commit_hash=remote.first[:8]) is None
    assert op.log.lines == []
    assert op.pull(commit_hash=remote.first[:4]) is True


def test_pull_behind_takes_remote(remote, make):
    op = make(remote.path)
    second = remote.commit({"a.txt": "two\n", "c.txt": "new\n"}, "second")
    write(op.local_dir, {"a.txt": "local edit\n"})
    op.log.lines.clear()
    assert op.pull() is True
    (kept,) = op.log.texts("warning")  # the overwritten edit, kept under a ref of its own
    assert [t for t in op.log.texts() if t != kept] == [
        "目录已存在并且本地不是最新的，开始拉取更新...", "当前分支: master", "开始拉取远程更新...",
        "成功拉取更新", "获取到的对象: 3", "将强制接受远程更改，放弃本地冲突文件", "已强制合并远程更改"]
    assert open(os.path.join(op.local_dir, "a.txt")).read() == "two\n"
    assert open(os.path.join(op.local_dir, "c.txt")).read() == "new\n"
    assert op.get_repo_info()["commit_hash"] == second[:8]


def diverge(remote, op):
    remote.commit({"a.txt": "remote\n"}, "remote side")
    write(op.local_dir, {"a.txt": "local\n"})
    porcelain.add(op.repo, paths=[os.path.join(op.local_dir, "a.txt")])
    porcelain.commit(op.repo, message="local side")


def test_pull_diverged_without_accept_remote_fails(remote, make):
    op = make(remote.path)
    diverge(remote, op)
    op.log.lines.clear()
    assert op.pull(accept_remote=False) is False
    assert op.log.lines[-2:] == [
        ("debug", "分支已分叉，需要手动解决冲突"),
        ("error", "更新仓库失败: 分支已分叉，需要手动解决冲突。如需强制接受远程更改，请设置 accept_remote=True")]
    assert open(os.path.join(op.local_dir, "a.txt")).read() == "local\n"


def test_pull_diverged_with_accept_remote_takes_remote(remote, make):
    op = make(remote.path)
    diverge(remote, op)
    write(op.local_dir, {"a.txt": "dirty too\n"})
    assert op.pull() is True
    assert open(os.path.join(op.local_dir, "a.txt")).read() == "remote\n"
    assert op.get_repo_info()["commit_hash"] == remote.head()[:8]
    assert op.get_repo_info()["is_dirty"] is False


def test_pull_fast_forward_without_force(remote, make):
    op = make(remote.path)
    remote.commit({"c.txt": "c\n"})
    op.log.lines.clear()
    assert op.pull(accept_remote=False) is True
    assert op.log.texts()[-1] == "成功合并更新"
    assert os.path.exists(os.path.join(op.local_dir, "c.txt"))


def test_pull_from_empty_remote(tmp_path, make):
    empty = Remote(tmp_path)
    op = make(empty.path)
    assert op.get_repo_info()["commit_hash"] == "unknown"
    op.log.lines.clear()
    assert op.pull() is True
    assert op.log.texts() == ["目录已存在并且本地不是最新的，开始拉取更新...", "当前分支: master",
                              "开始拉取远程更新...", "仓库已经是最新版本，无需更新"]


def test_pull_unreachable_remote(remote, make, tmp_path):
    op = make(remote.path)
    os.rename(remote.path, str(tmp_path / "gone.git"))
    assert op.pull() is False
    assert op.log.texts("error")[0].startswith("更新仓库失败: ")


def test_pull_other_merge_error_text(remote, make, monkeypatch):
    op = make(remote.path)
    remote.commit({"c.txt": "c\n"})

    def refuse(*args, **kwargs):
        raise ValueError("disk full")

    monkeypatch.setattr(dulwich.diff_tree, "tree_changes", refuse)  # the merge's comparison of trees
    assert op.pull(accept_remote=False) is False
    assert op.log.lines[-1] == ("error", "更新仓库失败: disk full")


def test_pull_branch_with_slash_and_detached(remote, make):
    op = make(remote.path)
    op.repo.refs[b"refs/heads/feature/x"] = op.repo.refs[b"refs/heads/master"]
    op.repo.refs.set_symbolic_ref(b"HEAD", b"refs/heads/feature/x")
    op.log.lines.clear()
    op.pull()
    assert "当前分支: feature/x" in op.log.texts()
    with open(os.path.join(op.local_dir, ".git", "HEAD"), "wb") as f:
        f.write(remote.first.encode() + b"\n")
    op.log.lines.clear()
    op.pull()
    assert "当前分支: " + remote.first in op.log.texts()


# ---- commit and push ----------------------------------------------------------------------


def test_push_nothing_to_commit(remote, make):
    op = make(remote.path)
    write(op.local_dir, {"build/out.log": "u", ".git/info/exclude": "build/\n"})
    op.log.lines.clear()
    assert op.push() is None
    assert op.log.texts() == ["没有需要提交的更改"]
    assert remote.head() == remote.first


def test_push_modified_new_and_deleted(remote, make, capsys):
    op = make(remote.path)
    write(op.local_dir, {"a.txt": "edited\n", "new.txt": "fresh\n"})
    os.remove(os.path.join(op.local_dir, "sub", "b.txt"))
    op.log.lines.clear()
    assert op.push(message="平台提交") is None
    printed = capsys.readouterr().out.splitlines()
    assert sorted(printed) == sorted(f"{op.local_dir} {p}" for p in ("a.txt", "new.txt", os.path.join("sub", "b.txt")))
    assert op.log.texts() == ["提交成功: 平台提交", "推送成功到 origin/master"]
    assert remote.read("a.txt") == "edited\n" and remote.read("new.txt") == "fresh\n"
    assert remote.read("sub/b.txt") == "bee\n"  # the deletion is not staged
    with Repo(remote.path) as r:
        assert r[r.head()].message == "平台提交".encode()


def test_push_staged_only_to_other_branch(remote, make):
    op = make(remote.path)
    op.repo.refs[b"refs/heads/dev"] = op.repo.refs[b"refs/heads/master"]
    op.repo.refs.set_symbolic_ref(b"HEAD", b"refs/heads/dev")
    write(op.local_dir, {"s.txt": "staged\n"})
    porcelain.add(op.repo, paths=[os.path.join(op.local_dir, "s.txt")])
    before_dev = remote.head("dev")
    op.log.lines.clear()
    op.push(remote_name="upstream", branch="dev")
    assert op.log.texts()[-1] == "推送成功到 upstream/dev"
    assert remote.head("dev") != before_dev and remote.read("s.txt", "dev") == "staged\n"
    assert remote.head() == remote.first


def test_push_refused(remote, make):
    op = make(remote.path)
    diverge(remote, op)
    write(op.local_dir, {"a.txt": "again\n"})
    with pytest.raises(Exception, match=r"^\(b'[0-9a-f]{40}', b'[0-9a-f]{40}'\)$"):  # diverged
        op.push(force=False)
    write(op.local_dir, {"a.txt": "forced\n"})
    op.push()  # forced: the local history replaces the remote's
    assert remote.read("a.txt") == "forced\n"


@NOT_UTF8_NAMES
def test_push_undecodable_path(remote, make, capsys):
    op = make(remote.path)
    write(op.local_dir, {"ok.txt": "fine"})
    with open(os.path.join(os.fsencode(op.local_dir), b"bad\xff.txt"), "wb") as f:
        f.write(b"x")
    write(op.local_dir, {"a.txt": "changed"})
    op.log.lines.clear()
    op.push()
    warning = op.log.texts("warning")
    assert len(warning) == 1 and warning[0].startswith("无法解码文件路径: 'utf-8' codec can't decode byte 0xff")
    assert remote.read("ok.txt") == "fine"


@NOT_UTF8_NAMES
def test_push_str_status_entries(remote, make, monkeypatch):
    op = make(remote.path)
    write(op.local_dir, {"a.txt": "changed", "新.txt": "new"})
    with open(os.path.join(os.fsencode(op.local_dir), b"bad\xff.txt"), "wb") as f:
        f.write(b"x")

    def status(repo):
        st = porcelain.status(repo)
        return st._replace(unstaged=[os.fsdecode(p) for p in st.unstaged],
                           untracked=[os.fsdecode(p) for p in st.untracked])

    monkeypatch.setattr(tamarels, "porcelain", types.SimpleNamespace(**{**vars(porcelain), "status": status}))
    op.push()
    assert remote.read("a.txt") == "changed" and remote.read("新.txt") == "new"
    assert op.log.texts("warning")[0].startswith("无法解码文件路径: 'utf-8' codec can't decode byte 0xff")


def test_push_without_working_copy():
    with pytest.raises(FileNotFoundError, match="^本地仓库目录不存在: /nowhere$"):
        bare(local_dir="/nowhere").push()


# ---- repository information -----------------------------------------------------------------


def test_repo_info_states(remote, make):
    op = make(remote.path)
    assert op.get_repo_info() == {"active_branch": "master", "commit_hash": remote.first[:8],
                                  "is_dirty": False, "remote_url": remote.path}
    write(op.local_dir, {"untracked.txt": "u"})
    assert op.get_repo_info()["is_dirty"] is False
    write(op.local_dir, {"a.txt": "edited"})
    assert op.get_repo_info()["is_dirty"] is True
    porcelain.add(op.repo, paths=[os.path.join(op.local_dir, "a.txt")])
    assert op._GitRepoOperator__check_if_dirty(op.repo) is True

    op.repo.refs.set_symbolic_ref(b"HEAD", b"refs/heads/feature/new")
    info = op.get_repo_info()
    assert (info["active_branch"], info["commit_hash"]) == ("feature/new", "unknown")
    op.repo.refs[b"refs/heads/feature/new"] = remote.first.encode()
    assert op.get_repo_info()["commit_hash"] == remote.first[:8]

    with open(os.path.join(op.local_dir, ".git", "HEAD"), "wb") as f:
        f.write(remote.first.encode() + b"\n")
    info = op.get_repo_info()
    assert (info["active_branch"], info["commit_hash"]) == ("unknown", remote.first[:8])


def test_repo_info_without_working_copy():
    assert bare(local_dir="/nowhere").get_repo_info() is None


def test_last_commit_time(remote, make):
    op = make(remote.path)
    with Repo(remote.path) as r:
        expected = datetime.fromtimestamp(r[remote.first.encode()].commit_time)
    assert op.get_file_last_commit_time("sub/b.txt") == expected
    if os.sep == "/":  # the existence check sees a file with a backslash in its name
        write(op.local_dir, {"sub\\b.txt": "literal"})
    assert op.get_file_last_commit_time("sub\\b.txt") == expected
    assert op.get_file_last_commit_time(os.path.join(op.local_dir, "sub", "b.txt")) == expected
    write(op.local_dir, {"never.txt": "n"})
    op.log.lines.clear()
    assert op.get_file_last_commit_time("never.txt") is None
    assert op.log.lines == []
    assert op.get_file_last_commit_time("missing.txt") is None
    assert op.log.lines[-1] == ("error", "文件不存在: missing.txt")
    gone = bare(local_dir="/nowhere")
    assert gone.get_file_last_commit_time("a.txt") is None
    assert gone.log.lines == [("error", "本地仓库目录不存在: /nowhere")]


# ---- credentials over HTTPS ------------------------------------------------------------------


USER, PASSWORD = "tester", "p@ss:w/rd%?#"


@pytest.fixture
def https_remote(remote, tls_context):
    """remote served by dulwich's WSGI application behind basic auth on 127.0.0.1."""
    remote.served = Repo(remote.path)
    app = make_wsgi_chain(DictBackend({"/repo.git": remote.served}))
    expected = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()

    def guarded(environ, start_response):
        if environ.get("HTTP_AUTHORIZATION") != expected:
            start_response("401 Unauthorized", [("WWW-Authenticate", 'Basic realm="git"')])
            return [b"denied"]
        return app(environ, start_response)

    class Server(socketserver.ThreadingMixIn, WSGIServer):
        daemon_threads = True

    class Quiet(WSGIRequestHandler):
        def log_message(self, *args):
            pass

    server = make_server("127.0.0.1", 0, guarded, server_class=Server, handler_class=Quiet)
    server.socket = tls_context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    remote.url = f"https://127.0.0.1:{server.server_address[1]}/repo.git"
    yield remote
    server.shutdown()
    server.server_close()
    remote.served.close()


def no_secret(op, capfd):
    out, err = capfd.readouterr()
    seen = "\n".join(op.log.texts()) + out + err
    for secret in (PASSWORD, "p%40ss%3Aw%2Frd%25%3F%23"):
        assert secret not in seen


def test_https_clone_pull_push(https_remote, make, capfd, monkeypatch):
    op = make(https_remote.url, username=USER, password=PASSWORD)
    assert os.path.exists(os.path.join(op.local_dir, "a.txt"))
    assert op.log.texts()[0] == "开始克隆仓库: " + https_remote.url

    again = make(https_remote.url, username=USER, password=PASSWORD)
    assert again.log.texts() == ["目录已经是当前仓库，无需重新克隆"]

    https_remote.commit({"a.txt": "from the server\n"})
    assert op.pull() is True
    assert open(os.path.join(op.local_dir, "a.txt")).read() == "from the server\n"

    write(op.local_dir, {"pushed.txt": "over https\n", "a.txt": "edited\n"})
    dulwich_output = io.BytesIO()
    monkeypatch.setattr(porcelain, "default_bytes_err_stream", dulwich_output, raising=False)
    op.push()
    assert https_remote.read("pushed.txt") == "over https\n"
    assert f"Push to {https_remote.url} successful.".encode() in dulwich_output.getvalue()
    no_secret(op, capfd)

    # the server refuses to update its ref: a failure, not a success
    def read_only(*args, **kwargs):
        raise OSError("read-only file system")

    https_remote.served.refs.set_if_equals = read_only
    write(op.local_dir, {"a.txt": "refused\n"})
    op.log.lines.clear()
    with pytest.raises(porcelain.Error, match="^Push of ref refs/heads/master failed: failed to write$"):
        op.push()
    assert op.log.texts() == ["提交成功: Tamarel测试平台提交"]
    assert https_remote.read("a.txt") == "edited\n"
    no_secret(op, capfd)


def test_https_wrong_credentials(https_remote, make, tmp_path, capfd):
    with pytest.raises(Exception) as raised:
        G(https_remote.url, str(tmp_path / "w"), Log(), username=USER, password=PASSWORD + "x")
    assert PASSWORD not in str(raised.value)

    op = make(https_remote.url, username=USER, password=PASSWORD)
    op.password = "wrong"
    assert op.pull() is False
    assert op.log.texts("error")[0].startswith("更新仓库失败: ")
    no_secret(op, capfd)


def test_credentials_scrubbed_from_dulwich_errors(https_remote, make, monkeypatch, capfd):
    op = make(https_remote.url, username=USER, password=PASSWORD)

    def failing(repo, remote_location=None, **kwargs):
        raise RuntimeError(f"cannot reach {remote_location} as {USER}:{PASSWORD}@")

    monkeypatch.setattr(tamarels, "porcelain", types.SimpleNamespace(
        **{**vars(porcelain), "fetch": failing, "push": failing, "clone": failing}))
    assert op.pull() is False
    assert op.log.texts("error")[-1] == f"更新仓库失败: cannot reach {https_remote.url} as "
    write(op.local_dir, {"a.txt": "n"})
    with pytest.raises(RuntimeError) as raised:
        op.push()
    assert str(raised.value) == f"cannot reach {https_remote.url} as "
    with pytest.raises(RuntimeError) as raised:
        op.clone(force_clone=True)
    assert PASSWORD not in str(raised.value)
    no_secret(op, capfd)


def test_credentials_inside_repo_url(https_remote, make, capfd):
    encoded = f"{USER}:p%40ss%3Aw%2Frd%25%3F%23@"
    url = https_remote.url.replace("https://", "https://" + encoded)
    op = make(url)
    assert op.log.texts()[0] == "开始克隆仓库: " + https_remote.url
    https_remote.commit({"a.txt": "served\n"})
    assert op.pull() is True
    write(op.local_dir, {"a.txt": "pushed\n"})
    op.push()
    assert https_remote.read("a.txt") == "pushed\n"
    assert op.get_repo_info()["remote_url"] == url  # the configured URL, as given
    no_secret(op, capfd)


def test_credentials_of_other_urls_in_errors(https_remote, make, monkeypatch, capfd):
    op = make(https_remote.url, username=USER, password=PASSWORD)
    other = "mirror https://other:t0ken@mirror.example/x refused"

    def failing(repo, remote_location=None, **kwargs):
        try:
            raise OSError(other)
        except OSError as context:
            raise RuntimeError(other, b"at git://u:t0ken@h/r") from context

    monkeypatch.setattr(tamarels, "porcelain", types.SimpleNamespace(
        **{**vars(porcelain), "fetch": failing, "push": failing}))
    assert op.pull() is False
    assert op.log.texts("error")[-1] == "更新仓库失败: ('mirror https://mirror.example/x refused', b'at git://h/r')"
    write(op.local_dir, {"a.txt": "n"})
    with pytest.raises(RuntimeError) as raised:
        op.push()
    error = raised.value
    assert error.args == ("mirror https://mirror.example/x refused", b"at git://h/r")
    assert error.__cause__.args == ("mirror https://mirror.example/x refused",)
    assert "t0ken" not in "".join(op.log.texts()) + capfd.readouterr().err


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


# (user name, password) of the operator
CREDENTIALS = {"none": (None, None), "plain": ("u", "S3CRp"), "colon": ("u", ":"), "slash": ("u", "/"),
               "str() fails": ("u", Unprintable()), "lone surrogate": ("u", "S3CR\ud800"),
               "space and é": ("u", "S3CR p/é")}

# A text that quotes URLs, and what is shown of it; every credential in it holds "S3CR".
HOSTILE = [
    ("fetch https://alice:it'sS3CR@host/r failed", "fetch https://host/r failed"),
    (repr(("https://u:S3CR\"'@h/r", 1)), "('https://h/r', 1)"),
    (str(b"https://u:S3CR\xc3\xa9@h/r"), "b'https://h/r'"),
    ("http://https://u:S3CR@h/r", "http://https://h/r"),
    ("<https://u:<S3CR>\\@h>", "<https://h>"),
    ("https://u:S3CR@h?https://v:S3CR@w#https://x:S3CR@y", "https://h?https://w#https://y"),
    ("git://S3CR@h/r, ssh://git:S3CR@h:22/r", "git://h/r, ssh://h:22/r"),
    ("https://u:S3CR\udcff@h/r", "https://h/r"),
]


CONFIG_NAME = "https://v:S3CR@h/c"


def written_forms(credentials):
    """A line with the operator's password as other code writes it outside a URL:
    percent-encoded in lower case, as quote_plus writes it, and in an Authorization
    header (the base64 of "user:password", padded and not); and those base64 texts."""
    username, password = CREDENTIALS[credentials]
    if not isinstance(password, str):
        return "", []
    raw = password.encode("utf-8", "surrogatepass")
    lower = re.sub("%..", lambda m: m[0].lower(), quote(raw, safe=""))
    basic = base64.b64encode(f"{username}:".encode() + raw).decode()
    return f"\n{lower} {quote_plus(raw, safe='')} Authorization: Basic {basic} {basic.rstrip('=')}", [basic]


def raised_error(text):
    """An OSError quoting `text` in its arguments, file names and notes (a tuple),
    caused by a chain of 100 errors that starts at an exception group whose message
    quotes it, as do its members: where str() does not show the arguments (the message,
    file name and line of a SyntaxError, the message of an ImportError, the reason of a
    UnicodeDecodeError) and in arguments that are no text (a list and a tuple)."""
    error = ExceptionGroup(text, [SyntaxError(text, (text, 1, 1, text, 1, 2)), ImportError(text),
                                  UnicodeDecodeError("utf-8", b"\xff", 0, 1, text), RuntimeError([text], (1, text))])
    for level in range(100):
        cause, error = error, RuntimeError(level)
        error.__cause__ = cause
    top = OSError(13, text, "https://v:S3CR@h/f", None, "https://w:S3CR@h/g")
    top.__cause__, top.__notes__ = error, (text,)
    return top


def hostile_porcelain(text, sink):
    """dulwich failing with `text`: fetch (quoting the URL it was given) and push (the
    error of raised_error, after writing `text` to its error stream three bytes at a
    time, the last one `last_error`)."""

    def fetch(repo, remote_location=None, **kwargs):
        raise RuntimeError(f"{text} from {remote_location}")

    def push(repo, remote_location=None, errstream=None, **kwargs):
        data = text.encode("utf-8", "surrogatepass")
        for at in range(0, len(data), 3) if errstream is not None else ():
            errstream.write(data[at:at + 3])
        fake.last_error = raised_error(text)
        raise fake.last_error

    status = types.SimpleNamespace(staged={"add": [b"a.txt"]}, unstaged=[], untracked=[])
    fake = types.SimpleNamespace(status=lambda repo: status, commit=lambda repo, message: b"", fetch=fetch,
                                 push=push, default_bytes_err_stream=sink)
    return fake


def both_operators(tmp_path, credentials):
    """The native and the plain operator on one fake repository, without a clone."""
    (tmp_path / ".git").mkdir(exist_ok=True)
    (tmp_path / ".git" / "config").write_text(origin_config("https://h/r"))
    username, password = CREDENTIALS[credentials]
    repo = types.SimpleNamespace(refs=FakeRefs(b"ref: refs/heads/master"))
    made = []
    for cls in (G, plain.GitRepoOperator):
        op = cls.__new__(cls)
        op.__dict__.update(repo_url="https://h/r", local_dir=str(tmp_path), username=username, password=password,
                           log=Log(), repo=repo)
        made.append(op)
    return made


@pytest.mark.parametrize("text, expected", HOSTILE)
@pytest.mark.parametrize("credentials", CREDENTIALS)
def test_no_credential_in_any_text(tmp_path, monkeypatch, capsys, text, expected, credentials):
    """Log lines, raised errors (every text their traceback shows) and dulwich's error
    stream (cleaned line by line) show what the plain code shows, without credentials:
    those of URLs and the operator's own, also as other code writes them."""
    assert plain.shown(text) == expected
    forms, hidden = written_forms(credentials)
    text += forms
    sink = io.BytesIO()
    fake = hostile_porcelain(text, sink)
    for module in (tamarels, plain):
        monkeypatch.setattr(module, "porcelain", fake)
    native, reference = both_operators(tmp_path, credentials)

    def same_outcome(call):
        got, plain_got = outcome(call, native), outcome(call, reference)
        assert got[:2] == plain_got[:2]
        assert native.log.lines == [(level, plain.shown(line, native)) for level, line in reference.log.lines]
        native.log.lines.clear()
        reference.log.lines.clear()

    same_outcome(lambda op: op.pull())
    with pytest.raises(Exception) as raised:
        native.push()
    fake_error = getattr(fake, "last_error", None)
    with pytest.raises(Exception) as plain_raised:
        reference.push()
    assert type(raised.value) is type(plain_raised.value)
    native_error = "".join(traceback.format_exception(raised.value))
    if isinstance(raised.value, OSError):
        assert raised.value is fake_error  # cleaned, not replaced
        assert raised.value.args == tuple(plain.shown(a, native) for a in plain_raised.value.args)
        for name in ("filename", "filename2"):
            assert getattr(raised.value, name) == plain.shown(getattr(plain_raised.value, name), native)
        assert native_error.count("RuntimeError") == 101 and "S3CR" in "".join(
            traceback.format_exception(plain_raised.value))
        written = text.encode("utf-8", "surrogatepass").splitlines(keepends=True)
        assert sink.getvalue() == b"".join(plain.shown(line, native) for line in written) * (
            credentials != "none")

    def unreadable(*args, **kwargs):
        raise OSError(2, text, CONFIG_NAME)

    for module in (tamarels, plain):
        monkeypatch.setattr(module, "open", unreadable, raising=False)
    monkeypatch.setattr(sys, "stderr", io.StringIO())  # as a console shows them: any text
    same_outcome(lambda op: op._GitRepoOperator__is_current_repo())
    shown = "".join(native.log.texts()) + native_error + repr(sink.getvalue()) + capsys.readouterr().out
    assert not [secret for secret in ["S3CR"] + hidden if secret in shown]
    native_traceback, plain_traceback = sys.stderr.getvalue().split("Traceback (most recent call last):")[1:]
    assert "S3CR" not in native_traceback and "S3CR" in plain_traceback


@pytest.mark.parametrize("credentials", CREDENTIALS)
def test_filtering_never_raises_where_the_plain_code_logs(tmp_path, monkeypatch, credentials):
    native, reference = both_operators(tmp_path, credentials)
    status = types.SimpleNamespace(staged={}, unstaged=[], untracked=[])
    for module in (tamarels, plain):
        monkeypatch.setattr(module, "porcelain", types.SimpleNamespace(status=lambda repo: status))
    for call in (lambda op: op.push(), lambda op: op.get_file_last_commit_time("https://x:S3CR@h/missing")):
        assert outcome(call, native) == outcome(call, reference) == ("ok", None)
    assert native.log.lines == [(level, plain.shown(line, native)) for level, line in reference.log.lines]
    if credentials not in ("colon", "slash"):  # those mask every ":" or "/"
        assert native.log.lines[-1] == ("error", "文件不存在: https://h/missing")
    native.local_dir = reference.local_dir = f"{tmp_path}/https://u:S3CR@h/gone"
    assert outcome(lambda op: op.push(), native) == (
        "raised", "FileNotFoundError", plain.shown(outcome(lambda op: op.push(), reference)[2], native))


class Recorded:
    """A credential that records when it is asked for its truth and its text."""

    def __init__(self, name, record):
        self.name, self.record = name, record

    def __bool__(self):
        self.record.append("bool " + self.name)
        return True

    def __str__(self):
        self.record.append("str " + self.name)
        return self.name


@pytest.mark.parametrize("with_password", [True, False])
def test_credentials_are_read_as_the_plain_code_reads_them(tmp_path, with_password):
    records = []
    for cls in (G, plain.GitRepoOperator):
        record = []
        op = cls.__new__(cls)
        op.__dict__.update(repo_url="https://h/r", local_dir=str(tmp_path), log=Log(),
                           username=Recorded("u", record))
        if with_password:
            op.password = Recorded("p", record)
        auth = outcome(op._GitRepoOperator__get_auth_url)
        record.append("--")
        op.get_file_last_commit_time("missing")  # a line the filter reads them for
        records.append((auth[0], record))
    native, reference = records
    assert native[1][:native[1].index("--")] == reference[1][:-1]
    assert native[1][native[1].index("--") + 1:] == reference[1][:-1]
    assert native[0] == reference[0] == ("ok" if with_password else "raised")


def test_empty_error_texts_name_the_error(https_remote, make, capfd):
    op = make(https_remote.url, username=USER, password=PASSWORD)
    op.repo_url = https_remote.url.replace("repo.git", "missing.git")  # 404
    assert op.pull() is False
    assert op.log.texts("error") == ["更新仓库失败: NotGitRepository"]
    no_secret(op, capfd)


@pytest.mark.skipif(sys.platform == "win32", reason="a backslash separates directories there")
def test_remote_path_with_a_backslash(tmp_path, make):
    (tmp_path / "odd\\name").mkdir()
    remote = Remote(tmp_path / "odd\\name")
    remote.commit({"a.txt": "one\n"})
    op = make(remote.path)
    with open(os.path.join(op.local_dir, ".git", "config"), "rb") as f:
        assert b"odd\\\\name" in f.read()  # stored escaped
    op.repo.close()
    write(op.local_dir, {"a.txt": "local edit\n"})
    again = make(remote.path)
    assert again.log.texts() == ["目录已经是当前仓库，无需重新克隆"]
    assert open(os.path.join(again.local_dir, "a.txt")).read() == "local edit\n"


def open_files_below(folder):
    fd_dir = "/proc/self/fd"
    names = (os.path.realpath(os.path.join(fd_dir, fd)) for fd in os.listdir(fd_dir))
    return [n for n in names if n.startswith(str(folder))]


@pytest.mark.skipif(sys.platform != "linux", reason="lists open files through Linux's /proc/self/fd")
def test_force_clone_reopens_the_working_copy(remote, make, monkeypatch):
    op = make(remote.path)
    op.repo[op.repo[op.repo.head()].tree]  # reading objects opens the pack files
    old_repo = op.repo
    assert any(n.endswith(".pack") for n in open_files_below(op.local_dir))
    op.clone(force_clone=True)
    assert op.repo is not old_repo
    assert not any(n.endswith("(deleted)") for n in open_files_below(op.local_dir))
    write(op.local_dir, {"a.txt": "after the new clone\n"})
    op.push()
    assert remote.read("a.txt") == "after the new clone\n"
    shutil.rmtree(op.local_dir)  # and a clone by pull() when the directory is gone
    assert op.pull() is True and op.repo.path == op.local_dir
    assert op.get_repo_info()["commit_hash"] == remote.head()[:8]


@pytest.mark.parametrize("history", ["diverged", "behind", "ahead", "up to date", "adds an untracked path"])
def test_remote_wins(remote, make, history):
    op = make(remote.path)
    if history == "diverged":
        diverge(remote, op)
        write(op.local_dir, {"a.txt": "dirty\n"})
    elif history == "behind":
        remote.commit({"a.txt": "remote\n"})
        write(op.local_dir, {"a.txt": "dirty\n"})
    elif history == "ahead":
        write(op.local_dir, {"a.txt": "local\n"})
        porcelain.add(op.repo, paths=[os.path.join(op.local_dir, "a.txt")])
        porcelain.commit(op.repo, message="local only")
    elif history == "up to date":
        write(op.local_dir, {"a.txt": "dirty\n"})
    else:
        write(op.local_dir, {"n.txt": "mine\n"})
        remote.commit({"n.txt": "theirs\n"})
    write(op.local_dir, {"untracked.txt": "kept\n"})
    local = op.repo.head().decode()
    assert op.pull() is True
    # a branch that already contains the remote's commit has nothing to merge
    assert op.get_repo_info()["commit_hash"] == (local if history == "ahead" else remote.head())[:8]
    expected = {"up to date": "dirty\n", "ahead": "local\n"}.get(history, remote.read("a.txt"))  # nothing to merge: kept
    assert open(os.path.join(op.local_dir, "a.txt")).read() == expected
    assert open(os.path.join(op.local_dir, "untracked.txt")).read() == "kept\n"
    if history == "adds an untracked path":
        assert open(os.path.join(op.local_dir, "n.txt")).read() == "theirs\n"


def test_file_on_another_drive(remote, make, monkeypatch):
    import ntpath
    op = make(remote.path)
    monkeypatch.setattr(tamarels, "os", types.SimpleNamespace(path=ntpath, makedirs=os.makedirs))
    op.log.lines.clear()
    assert op.get_file_last_commit_time("Z:\\elsewhere\\a.txt") is None
    assert op.log.lines == [("error", "文件不存在: Z:\\elsewhere\\a.txt")]


def test_push_to_a_console_that_cannot_show_the_name(remote, make, monkeypatch):
    op = make(remote.path)
    write(op.local_dir, {"新.txt": "new\n", "a.txt": "changed\n"})
    console = io.TextIOWrapper(io.BytesIO(), encoding="ascii")
    monkeypatch.setattr(sys, "stdout", console)
    op.log.lines.clear()
    op.push()
    warnings = op.log.texts("warning")
    assert len(warnings) == 1 and warnings[0].startswith("无法解码文件路径: 'ascii' codec can't encode")
    assert remote.read("新.txt") == "new\n" and remote.read("a.txt") == "changed\n"


# ---- received packs, of any shape --------------------------------------------------------
# The pack a fetch receives is read here a piece at a time; these are handed to the
# working copy's object store the way dulwich's fetch hands them over.

TYPES = {"blob": 3, "ofs": 6, "ofs back": 6, "ref": 7, "five": 5}


def pack_object(kind, data, base=None, size=None):
    """One object of a pack: its header (type, inflated size, a delta's base) and its
    zlib stream."""
    size = len(data) if size is None else size
    byte, size = TYPES[kind] << 4 | size & 15, size >> 4
    out = bytearray()
    while size:
        out.append(byte | 0x80)
        byte, size = size & 0x7F, size >> 7
    out.append(byte)
    if kind.startswith("ofs"):
        encoded = [base & 0x7F]
        base >>= 7
        while base:
            base -= 1
            encoded.insert(0, 0x80 | base & 0x7F)
            base >>= 7
        out += bytes(encoded)
    elif kind == "ref":
        out += bytes.fromhex(base)
    return bytes(out) + zlib.compress(data)


def build_pack(objects, checksum=True):
    """A pack of (kind, data, base) objects: an "ofs" base is the index of an earlier
    object, an "ofs back" base the distance back to it, a "ref" base a name;
    (kind, data, base, size) declares another size."""
    body = b"PACK" + struct.pack(">II", 2, len(objects))
    offsets = []
    for kind, data, base, *size in objects:
        offsets.append(len(body))
        body += pack_object(kind, data, offsets[-1] - offsets[base] if kind == "ofs" else base, *size)
    return body + (hashlib.sha1(body).digest() if checksum else b"\0" * 20)


def varint(n):
    out = bytearray()
    while True:
        out.append(n & 0x7F | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


def delta(base_size, result, *ops):
    """A delta: the sizes, then `ops` (default: the result inserted whole)."""
    if not ops:
        ops = [bytes([len(result[i:i + 127])]) + result[i:i + 127] for i in range(0, len(result), 127)]
    return varint(base_size) + varint(len(result)) + b"".join(ops)


def copy_op(offset, size):
    return bytes([0x80 | 0x01 | 0x10, offset, size])


def blob_id(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


BASE = b"the base text\n" * 20
KNOWN = b"one\n"  # a.txt of the remote fixture: in the working copy before the fetch
RECEIVED = {
    # deltas on a base in the pack (by offset and by name) and on one outside it
    "whole": ([("blob", BASE, None), ("ofs", delta(len(BASE), BASE[:14] + b"!", copy_op(0, 14), b"\x01!"), 0),
               ("ref", delta(len(BASE), b"by name"), blob_id(BASE)),
               ("ref", delta(len(KNOWN), KNOWN + b"two\n", copy_op(0, 4), b"\x04two\n"), blob_id(KNOWN))],
              [BASE, BASE[:14] + b"!", b"by name", KNOWN + b"two\n"]),
    "checksum": "Checksum mismatch",
    "truncated": "truncated",
    "copy past the base": ([("blob", BASE, None), ("ofs", delta(len(BASE), b"x", copy_op(250, 100)), 0)], "delta copy"),
    "base of another size": ([("blob", BASE, None), ("ofs", delta(3, b"x"), 0)], "delta for a base of another size"),
    "base missing": ([("ref", delta(3, b"x"), "ab" * 20)], "a delta's base is missing"),
    "bases in a circle": ([("ref", delta(1, b"x"), blob_id(b"y")), ("ref", delta(1, b"y"), blob_id(b"x"))],
                          "a delta's base is missing"),
    "offset not an object": ([("blob", BASE, None), ("ofs back", delta(len(BASE), b"x"), 5)], "delta base offset"),
    "size not as declared": ([("blob", BASE, None, len(BASE) + 1)], "object smaller than its header says"),
    "object type 5": ([("five", b"x", None)], "object type"),
    "huge result": ([("blob", BASE, None), ("ofs", varint(len(BASE)) + varint(1 << 62), 0)], "MemoryError"),
}


@pytest.mark.parametrize("case", RECEIVED)
def test_received_packs(remote, make, monkeypatch, case):
    op = make(remote.path)
    pack_dir = os.path.join(op.local_dir, ".git", "objects", "pack")
    before = sorted(os.listdir(pack_dir))
    objects, expected = RECEIVED[case] if isinstance(RECEIVED[case], tuple) else (RECEIVED["whole"][0], RECEIVED[case])
    data = build_pack(objects, checksum=case != "checksum")
    if case == "truncated":
        data = data[:len(data) // 2]

    def fetch(repo, remote_location=None, **kwargs):
        repo.object_store.add_thin_pack(io.BytesIO(data).read, None)
        return types.SimpleNamespace(refs={})

    monkeypatch.setattr(tamarels, "porcelain", types.SimpleNamespace(**{**vars(porcelain), "fetch": fetch}))
    result = op.pull()
    if isinstance(expected, str):
        assert result is False
        assert expected in op.log.texts("error")[0]
        assert sorted(os.listdir(pack_dir)) == before  # nothing half written stays
        return
    assert result is True
    assert not [n for n in os.listdir(pack_dir) if n.startswith("tmp_")]
    with Repo(op.local_dir) as repo:
        assert [repo[blob_id(content).encode()].data for content in expected] == expected
    if shutil.which("git") and sys.platform != "win32":
        fsck = subprocess.run(["git", "fsck", "--full"], cwd=op.local_dir, capture_output=True, text=True,
                              env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
        assert fsck.returncode == 0, fsck.stderr


# ---- leaks, with dulwich replaced by cheap fakes -----------------------------------------


class FakeRefs:
    def __init__(self, head):
        self.head = head

    value = b"0123456789abcdef0123456789abcdef01234567"

    def read_ref(self, name):
        return self.head if name == b"HEAD" else self.value


def test_no_leaks(tmp_path, monkeypatch):
    os.makedirs(tmp_path / ".git")
    (tmp_path / ".git" / "config").write_text(origin_config("https://u:p@h/r.git"))
    (tmp_path / "f.txt").write_text("f")
    status = types.SimpleNamespace(staged={"add": [], "delete": [], "modify": [b"m"]},
                                   unstaged=[b"f.txt", "g.txt"], untracked=[b"\xff"])

    # the fetched HEAD is the local one: up to date, nothing to merge
    fetched = {b"HEAD": FakeRefs.value, b"refs/heads/feature/x": FakeRefs.value}
    monkeypatch.setattr(tamarels, "porcelain", types.SimpleNamespace(
        status=lambda repo: status, add=lambda repo, paths: None, commit=lambda repo, message: b"",
        push=lambda repo, **kw: None, fetch=lambda repo, **kw: types.SimpleNamespace(refs=fetched)))
    walker = [types.SimpleNamespace(commit=types.SimpleNamespace(commit_time=1_700_000_000))]
    repo = types.SimpleNamespace(refs=FakeRefs(b"ref: refs/heads/feature/x"),
                                 get_walker=lambda paths, max_entries: iter(walker))
    op = bare(local_dir=str(tmp_path), repo_url="https://h/r", username="u", password="p:@", repo=repo)
    op.log = types.SimpleNamespace(debug=len, info=len, warning=len, error=len)
    monkeypatch.setattr(tamarels, "print", lambda *a: None, raising=False)
    assert op.push() is None and op.pull("ffffffff") is True and op.pull("01234567") is None
    assert op._GitRepoOperator__update_repository(False) is True
    assert op.get_repo_info()["active_branch"] == "feature/x"
    for method, args in [("get_repo_info", ()), ("_GitRepoOperator__is_current_repo", ()),
                         ("_GitRepoOperator__get_auth_url", ()), ("push", ()),
                         ("_GitRepoOperator__update_repository", (False,)),
                         ("_GitRepoOperator__update_repository", (True,)),
                         ("get_file_last_commit_time", ("f.txt",)), ("pull", ("ffffffff",))]:
        assert_no_leaks(getattr(op, method), *args, repeat=500)
    monkeypatch.setattr(tamarels, "porcelain", hostile_porcelain(HOSTILE[4][0], io.BytesIO()))
    for method, args in [("push", ()), ("pull", ()), ("get_file_last_commit_time", ("https://u:S3CR@h/x",))]:
        assert_no_leaks(getattr(op, method), *args, repeat=300)
    op.password = Unprintable()
    assert_no_leaks(op.get_file_last_commit_time, "https://u:S3CR@h/x", repeat=300)
    op.local_dir = 1.5  # the failure path, its traceback printed to a sink
    with open(os.devnull, "w") as sink:
        monkeypatch.setattr(sys, "stderr", sink)
        assert_no_leaks(op._GitRepoOperator__is_current_repo, repeat=300)


# ---- the working copy's status as git computes it (the git CLI judges) ------------------------------

needs_git = pytest.mark.skipif(shutil.which("git") is None, reason="needs the git CLI")


def cli(*args, cwd):
    import subprocess

    return subprocess.run(["git", *args], cwd=cwd, capture_output=True, check=True,
                          stdin=subprocess.DEVNULL).stdout


@pytest.fixture
def worktree(tmp_path):
    """A working copy made by the git CLI (t.txt, sub/t.txt committed) and an operator on it."""
    folder = str(tmp_path / "wt")
    cli("init", "-q", folder, cwd=str(tmp_path))
    write(folder, {"t.txt": "t\n", "sub/t.txt": "s\n"})
    cli("add", "-A", cwd=folder)
    cli("commit", "-qm", "first", cwd=folder)
    op = bare(local_dir=folder, repo=Repo(folder))
    yield op
    op.repo.close()


def git_listing(folder):
    out = cli("status", "--porcelain", "-z", cwd=folder)
    return sorted(os.fsdecode(record[3:]) for record in out.split(b"\0") if record)


def pushed_paths(op, monkeypatch, capsys):
    """What push() would stage, in its order: the paths it prints before the staging call
    (made to fail here, so that nothing changes)."""
    class Stop(Exception):
        pass

    def add(*args, **kwargs):
        raise Stop

    monkeypatch.setattr(porcelain, "add", add)
    capsys.readouterr()
    try:
        op.push()
    except Stop:
        pass
    monkeypatch.undo()
    return [line.split(" ", 1)[1] for line in capsys.readouterr().out.splitlines()]


IGNORES = {
    "negation": ({".gitignore": "*.log\n!keep.log\n"}, ["a.log", "keep.log", "sub/b.log", "b.txt"]),
    "anchored": ({".gitignore": "/top.txt\nsub/deep.txt\n"}, ["top.txt", "sub/top.txt", "sub/deep.txt", "x/sub/deep.txt"]),
    "folders only": ({".gitignore": "build/\n"}, ["build/x", "sub/build/y", "sub/build.txt"]),
    "double star": ({".gitignore": "**/gen/**\na/**/z.txt\n"}, ["gen/a", "sub/gen/b", "sub/gen.txt", "a/z.txt", "a/b/c/z.txt", "a/y.txt"]),
    "classes and escapes": ({".gitignore": "[a-c]*.tmp\n[!x]?.o\n\\#hash\nspace\\ \ntrail   \n"},
                            ["a1.tmp", "d1.tmp", "y1.o", "x1.o", "#hash", "space ", "trail"]),
    "nested files": ({".gitignore": "*.dat\n", "sub/.gitignore": "!keep.dat\n/local.txt\n"},
                     ["x.dat", "sub/keep.dat", "sub/y.dat", "sub/local.txt", "local.txt"]),
    "excluded folder stays excluded": ({".gitignore": "logs/\n!logs/keep.txt\n"}, ["logs/keep.txt", "sub/t2.txt"]),
    "contents re-included": ({".gitignore": "sub/*\n!sub/keep.txt\n"}, ["sub/keep.txt", "sub/drop.txt"]),
    "info/exclude and core.excludesFile": ({".git/info/exclude": "secret*\n", "../user-ignore": "*.bak\n"},
                                           ["secret.txt", "a.bak", "sub/c.bak", "c.txt"]),
    "folder of ignored files only": ({".gitignore": "*.o\n"}, ["objs/a.o", "objs/deep/b.o", "sub/objs/c.o"]),
    "class names": ({".gitignore": "[[:digit:]]*.bin\n[[:upper:]]?.c\n"}, ["1a.bin", "a1.bin", "Ab.c", "ab.c"]),
    "star stays in its folder": ({".gitignore": "sub/*.txt\n"}, ["sub/x.txt", "sub/deep/y.txt", "x.txt"]),
    "trailing and leading double star": ({".gitignore": "out/**\n**/cache\n"},
                                         ["out/a", "out/b/c", "out.txt", "cache/x", "sub/cache/y", "sub/cache.txt"]),
    "escaped bang and blank lines": ({".gitignore": "\n\\!important\n# comment\n\n"}, ["!important", "important", "# comment"]),
    "deeper rule wins": ({".gitignore": "!*.keep\n", "sub/.gitignore": "*.keep\n", "a/.gitignore": "*.log\n"},
                         ["top.keep", "sub/x.keep", "a/b/c.log", "a/b/c.keep"]),
}


@needs_git
@pytest.mark.parametrize("case", list(IGNORES))
def test_untracked_files_as_git_lists_them(worktree, monkeypatch, capsys, case):
    rules, files = IGNORES[case]
    folder = worktree.local_dir
    write(folder, rules)
    write(folder, {name: "x\n" for name in files})
    cli("config", "core.excludesFile", os.path.join(folder, "..", "user-ignore"), cwd=folder)
    assert sorted(pushed_paths(worktree, monkeypatch, capsys)) == git_listing(folder)


ATTRIBUTES = {  # .gitattributes, config, contents
    "text=auto, CRLF": ("* text=auto\n", {}, b"a\r\nb\r\n"),
    "text, CRLF": ("* text\n", {}, b"a\r\nb\r\n"),
    "eol=crlf": ("*.txt eol=crlf\n", {}, b"a\r\nb\r\n"),
    "-text keeps CRLF": ("* -text\n", {}, b"a\r\nb\r\n"),
    "binary macro": ("* binary\n", {}, b"a\r\nb\r\n"),
    "legacy crlf": ("* crlf\n", {}, b"a\r\nb\r\n"),
    "text=auto, binary contents": ("* text=auto\n", {}, b"a\r\n\0b\r\n"),
    "text=auto, lone CR": ("* text=auto\n", {}, b"a\rb\r\n"),
    "core.autocrlf": ("", {"core.autocrlf": "true"}, b"a\r\nb\r\n"),
    "CR already in the index": (None, {}, b"a\r\nb\r\n"),
    "eol=lf": ("*.txt eol=lf\n", {}, b"a\r\nb\r\n"),
    "text=auto eol=crlf": ("* text=auto eol=crlf\n", {}, b"a\r\nb\r\n"),
    "later line wins": ("* binary\n*.txt text\n", {}, b"a\r\nb\r\n"),
    "own macro": ("[attr]lines text eol=lf\n*.txt lines\n", {}, b"a\r\nb\r\n"),
    "other files only": ("*.md text\n", {}, b"a\r\nb\r\n"),
    "text=auto, a large file": ("* text=auto\n", {}, b"line b\r\n" * 30_000),
}


@needs_git
@pytest.mark.parametrize("case", list(ATTRIBUTES))
def test_line_endings_as_git_hashes_them(worktree, case):
    attributes, config, contents = ATTRIBUTES[case]
    folder = worktree.local_dir
    for key, value in config.items():
        cli("config", key, value, cwd=folder)
    path = os.path.join(folder, "f.txt")
    with open(path, "wb") as f:
        f.write(contents)
    if attributes is None:  # committed with its CRs, then text=auto
        cli("add", "-A", cwd=folder)
        cli("commit", "-qm", "crlf", cwd=folder)
        attributes = "* text=auto\n"
    write(folder, {".gitattributes": attributes})
    cli("add", "-A", cwd=folder)
    cli("commit", "-qm", "attributes", cwd=folder)
    # Same size, another time: the file is hashed after the conversion git applies.
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 5_000_000_000))
    assert worktree._GitRepoOperator__check_if_dirty(worktree.repo) is bool(git_listing(folder))
    with open(path, "wb") as f:
        f.write(contents.replace(b"b", b"c"))
    assert worktree._GitRepoOperator__check_if_dirty(worktree.repo) is True


@needs_git
@pytest.mark.parametrize("index", ["version 2", "version 3", "version 4", "untracked cache", "skip-worktree"])
def test_index_read_and_refreshed_as_git_reads_it(worktree, index):
    folder = worktree.local_dir
    write(folder, {f"d{i % 3}/f{i}.txt": f"{i}\n" for i in range(40)})
    cli("add", "-A", cwd=folder)
    cli("commit", "-qm", "more", cwd=folder)
    if index.startswith("version"):
        cli("update-index", "--index-version", index[-1], cwd=folder)
    elif index == "untracked cache":
        cli("update-index", "--untracked-cache", cwd=folder)
        cli("status", cwd=folder)
    else:
        cli("update-index", "--skip-worktree", "d0/f0.txt", cwd=folder)
        os.remove(os.path.join(folder, "d0", "f0.txt"))
    index_path = os.path.join(folder, ".git", "index")
    version = open(index_path, "rb").read()[4:8]
    for name in glob.glob(os.path.join(folder, "d*", "*.txt")):  # stat data stale, contents the same
        os.utime(name, (1_600_000_000, 1_600_000_000))
    write(folder, {"d1/f1.txt": "changed\n"})
    assert worktree._GitRepoOperator__check_if_dirty(worktree.repo) is True
    # Written back as git would: only the edited file differs by its stat data now.
    assert cli("diff-files", "--name-only", cwd=folder).split() == [b"d1/f1.txt"]
    assert open(index_path, "rb").read()[4:8] == version
    assert git_listing(folder) == ["d1/f1.txt"]
    cli("fsck", "--no-progress", cwd=folder)


@needs_git
@pytest.mark.parametrize("damage", ["header", "mid-entry", "checksum", "entry order", "path length", "extension"])
def test_a_corrupt_index_raises(worktree, damage):
    import hashlib

    path = os.path.join(worktree.local_dir, ".git", "index")
    data = bytearray(open(path, "rb").read())
    body = data[:-20]
    if damage == "header":
        data = data[:10]
    elif damage == "mid-entry":
        data = data[:40]
    elif damage == "checksum":
        data[-1] ^= 1
    else:
        if damage == "entry order":  # "sub/t.txt" before "t.txt" no longer
            body = body.replace(b"sub/t.txt", b"zzz/t.txt")
        elif damage == "path length":
            body[12 + 61] += 1
        else:
            body += b"TREE\xff\xff\xff\xff"
        data = body + hashlib.sha1(body).digest()
    open(path, "wb").write(bytes(data))
    with pytest.raises(ValueError, match="index file corrupt"):
        worktree._GitRepoOperator__check_if_dirty(worktree.repo)


@needs_git
def test_an_index_another_writer_holds_is_left_alone(worktree, monkeypatch, capsys):
    folder = worktree.local_dir
    for name in ("t.txt", "sub/t.txt"):
        os.utime(os.path.join(folder, name), (1_600_000_000, 1_600_000_000))
    write(folder, {"t.txt": "T\n", "new.txt": "n\n"})
    index = os.path.join(folder, ".git", "index")
    before = open(index, "rb").read()
    open(index + ".lock", "wb").close()
    assert worktree._GitRepoOperator__check_if_dirty(worktree.repo) is True
    assert open(index, "rb").read() == before  # stat data not written back
    with pytest.raises(Exception) as raised:  # the staging fails as dulwich's does
        worktree.push()
    assert "lock" in f"{type(raised.value).__name__} {raised.value}".lower()
    assert open(index, "rb").read() == before and os.path.exists(index + ".lock")


# ---- clone and pull check out natively ------------------------------------------------------------


def test_checkouts_leak_nothing(remote, make):
    """A clone's checkout, and one refused for a tree holding ".git/config"."""
    remote.commit({"run.sh": "#!/bin/sh\n", "deep/er/f.txt": "f\n", ".gitattributes": "*.txt eol=crlf\n"}, "more")
    op = make(remote.path, log=types.SimpleNamespace(debug=len, info=len, warning=len, error=len))
    assert_no_leaks(op.clone, True, repeat=30)
    assert Path(op.local_dir, "deep/er/f.txt").read_bytes() == b"f\r\n"
    with Repo(remote.path) as bare_repo:  # a tree git would refuse, committed on top
        blob = dulwich.objects.Blob.from_string(b"[core]\n")
        inner, outer = dulwich.objects.Tree(), dulwich.objects.Tree()
        inner.add(b"config", 0o100644, blob.id)
        outer.add(b".git", 0o040000, inner.id)
        commit = dulwich.objects.Commit()
        commit.tree, commit.parents, commit.message = outer.id, [remote.head().encode()], b"hostile"
        commit.author = commit.committer = b"T <t@example.org>"
        commit.commit_time = commit.author_time = 1_700_000_000
        commit.commit_timezone = commit.author_timezone = 0
        for obj in (blob, inner, outer, commit):
            bare_repo.object_store.add_object(obj)
        bare_repo.refs[b"refs/heads/master"] = commit.id
    assert_no_leaks(op.clone, True, repeat=30)
    assert os.listdir(op.local_dir) == []  # refused before a file was written, the clone removed


def loose_object(repo_path, kind, data):
    """An object written as it is into the repository's objects folder: a tree git would
    refuse to make (duplicates, ".." and all) included."""
    raw = b"%s %d\0" % (kind, len(data)) + data
    sha = hashlib.sha1(raw).hexdigest()
    path = os.path.join(repo_path, "objects", sha[:2], sha[2:])
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(zlib.compress(raw))
    return sha


def raw_commit(remote, entries):
    """A commit on the remote's master whose tree holds `entries`: (name, mode, content),
    content bytes for a blob or a list of entries for a tree."""
    def tree(items):
        raw = b""
        for name, mode, content in items:
            sha = loose_object(remote.path, b"tree", tree(content)) if isinstance(content, list) else \
                loose_object(remote.path, b"blob", content)
            raw += b"%o %s\0" % (mode, name) + bytes.fromhex(sha)
        return raw
    top = loose_object(remote.path, b"tree", tree(entries))
    who = b"T <t@example.org> 1700000000 +0000"
    commit = loose_object(remote.path, b"commit", b"tree %s\nparent %s\nauthor %s\ncommitter %s\n\nhostile\n" % (
        top.encode(), remote.head().encode(), who, who))
    with Repo(remote.path) as bare_repo:
        bare_repo.refs[b"refs/heads/master"] = commit.encode()


HOSTILE_TREES = {
    "a parent folder": [(b"..", 0o40000, [(b"escaped", 0o100644, b"out\n")])],
    "the repository's folder": [(b".git", 0o40000, [(b"hooks", 0o40000, [(b"post-checkout", 0o100755, b"#!/bin/sh\n")])])],
    "its upper-case spelling": [(b".GIT", 0o40000, [(b"config", 0o100644, b"[core]\n")])],
    "its NTFS spellings": [(b"git~1", 0o40000, [(b"config", 0o100644, b"[core]\n")]),
                           (b".git. ", 0o40000, [(b"config", 0o100644, b"[core]\n")])],
    "an absolute path": [(b"/escaped", 0o100644, b"out\n")],
    "a link, then a file below it": [(b"link", 0o120000, b"OUTSIDE"),
                                     (b"link", 0o40000, [(b"escaped", 0o100644, b"out\n")])],
    ".gitmodules as a link": [(b".gitmodules", 0o120000, b"OUTSIDE/modules")],
    # names Windows cannot hold as files: a device, a stream of another file, a dropped dot
    "Windows names": [(b"aux.txt", 0o100644, b"out\n"), (b"a:escaped", 0o100644, b"out\n"),
                      (b"dot.", 0o100644, b"out\n"), (b"back\\slash", 0o100644, b"out\n")],
}


@pytest.mark.parametrize("step", ["clone", "pull"])
@pytest.mark.parametrize("case", HOSTILE_TREES)
def test_hostile_trees_are_refused(remote, make, tmp_path, case, step):
    if case == "Windows names" and sys.platform != "win32":
        pytest.skip("valid names elsewhere")
    outside = tmp_path / "outside"
    outside.mkdir()
    entries = [(n, m, c.replace(b"OUTSIDE", os.fsencode(outside)) if isinstance(c, bytes) else c)
               for n, m, c in HOSTILE_TREES[case]]
    op = make(remote.path) if step == "pull" else None
    raw_commit(remote, entries)
    if op:
        def state():
            files = sorted(os.path.relpath(os.path.join(d, n), op.local_dir) for d, _, names in os.walk(op.local_dir)
                           if ".git" not in Path(d).relative_to(op.local_dir).parts for n in names)
            return files, op.repo.head(), Path(op.local_dir, ".git", "config").read_bytes()
        before = state()
        assert op.pull() is False
        assert op.log.texts("error")[0].startswith("更新仓库失败: ")
        assert state() == before and not os.path.exists(os.path.join(op.local_dir, ".git", "hooks", "post-checkout"))
    else:
        with pytest.raises(Exception):
            make(remote.path)
        assert os.listdir(tmp_path / "work" / "tamarel_pytest") == []
    assert os.listdir(outside) == [] and not list(tmp_path.rglob("*escaped*"))


DAMAGES = {  # done to the pack a fetch has just stored, at a blob the pull writes
    "blob's data": lambda pack, at, index: pack.__setitem__(slice(at + 4, at + 8), b"\xff\x00\xff\x00"),
    "blob's header": lambda pack, at, index: pack.__setitem__(slice(at, at + 12), b"\xff" * 12),
    "pack cut short": lambda pack, at, index: pack.__delitem__(slice(-100, None)),
    "index's offsets": lambda pack, at, index: index.__setitem__(slice(-40 - 64, -40), b"\xff" * 64),
}


@pytest.mark.parametrize("damage", DAMAGES)
def test_a_damaged_pack_fails_the_pull(remote, make, monkeypatch, damage):
    op = make(remote.path)
    content = "".join(f"new line {i}\n" for i in range(200)).encode()
    remote.commit({"new.txt": content.decode()})
    blob = dulwich.objects.Blob.from_string(content).id
    real_fetch = porcelain.fetch

    def offsets(index):  # a version 2 index: names after the fan-out table, 4-byte offsets after the CRCs
        count = int.from_bytes(index[8 + 1020:8 + 1024], "big")
        names = [index[1032 + 20 * i:1052 + 20 * i].hex().encode() for i in range(count)]
        return {n: int.from_bytes(index[1032 + 24 * count + 4 * i:1036 + 24 * count + 4 * i], "big")
                for i, n in enumerate(names)}

    def fetch_and_damage(*args, **kwargs):
        result = real_fetch(*args, **kwargs)
        (index_path,) = [p for p in glob.glob(os.path.join(op.local_dir, ".git", "objects", "pack", "*.idx"))
                         if blob in offsets(Path(p).read_bytes())]
        pack_path = index_path[:-4] + ".pack"
        pack, index = bytearray(Path(pack_path).read_bytes()), bytearray(Path(index_path).read_bytes())
        at = offsets(index)[blob]
        DAMAGES[damage](pack, at, index)
        for path, data in ((pack_path, pack), (index_path, index)):
            os.chmod(path, 0o644)
            Path(path).write_bytes(data)
        return result

    monkeypatch.setattr(porcelain, "fetch", fetch_and_damage)
    head = op.repo.head()
    assert op.pull() is False
    assert op.log.texts("error")[0].startswith("更新仓库失败: ")
    assert op.repo.head() == head and not os.path.exists(os.path.join(op.local_dir, "new.txt"))


@pytest.mark.parametrize("symlinks", [None, "false"])
def test_links_as_core_symlinks_says(remote, make, tmp_path, symlinks):
    """A link is made where the file system has them and core.symlinks allows (not by
    default on Windows); otherwise a file holding its target, recorded as a link."""
    if symlinks:
        with open(tmp_path / "gitconfig", "a") as config:
            config.write(f"[core]\n\tsymlinks = {symlinks}\n")
    raw_commit(remote, [(b"a.txt", 0o100644, b"one\n"), (b"to_a", 0o120000, b"a.txt")])
    op = make(remote.path)
    raw_commit(remote, [(b"a.txt", 0o100644, b"one\n"), (b"to_a", 0o120000, b"a.txt"),
                            (b"sub", 0o40000, [(b"up", 0o120000, b"../a.txt")])])
    assert op.pull() is True
    as_links = symlinks is None and sys.platform != "win32"
    for name, target in (("to_a", "a.txt"), ("sub/up", "../a.txt")):
        path = os.path.join(op.local_dir, name)
        assert os.path.islink(path) is as_links
        assert (os.readlink(path) if as_links else Path(path).read_text()) == target
        assert op.repo.open_index()[name.encode()].mode == 0o120000
    assert op.get_repo_info()["is_dirty"] is False


def test_an_index_held_by_another_writer_fails_the_pull(remote, make):
    op = make(remote.path)
    remote.commit({"a.txt": "two\n"})
    lock = Path(op.local_dir, ".git", "index.lock")
    lock.write_bytes(b"another writer's")
    head = op.repo.head()
    assert op.pull() is False
    assert "index.lock" in op.log.texts("error")[0]
    assert op.repo.head() == head and Path(op.local_dir, "a.txt").read_text() == "one\n"
    assert lock.read_bytes() == b"another writer's"  # left to its owner


NOT_AS_GIT_WRITES = {  # trees git itself would write differently from the same index
    "as git writes them": [(b"a.txt", 0o100644, b"a\n"), (b"d", 0o40000, [(b"b.txt", 0o100755, b"b\n")])],
    "a file mode git does not write": [(b"a.txt", 0o100644, b"a\n"), (b"d", 0o40000, [(b"b.txt", 0o100664, b"b\n")])],
    "an empty folder": [(b"a.txt", 0o100644, b"a\n"), (b"d", 0o40000, [(b"e", 0o40000, []), (b"b", 0o100644, b"b\n")])],
    "entries out of order": [(b"a.txt", 0o100644, b"a\n"),
                             (b"d", 0o40000, [(b"c.txt", 0o100644, b"c\n"), (b"b.txt", 0o100644, b"b\n")])],
    "a slash in a name": [(b"a.txt", 0o100644, b"a\n"), (b"d", 0o40000, [(b"e/b.txt", 0o100644, b"b\n")])],
}


@needs_git
@pytest.mark.parametrize("case", NOT_AS_GIT_WRITES)
def test_cached_trees_are_what_git_writes(remote, make, tmp_path, case):
    """The index's cached trees name what git's write-tree makes of the index without
    them, whatever the tree checked out looked like."""
    op = make(remote.path)
    raw_commit(remote, NOT_AS_GIT_WRITES[case])
    assert op.pull() is True
    bare_index = tmp_path / "index-without-cached-trees"
    bare_index.write_bytes(Path(op.local_dir, ".git", "index").read_bytes())
    dulwich.index.Index(str(bare_index)).write()  # dulwich writes no TREE extension
    env = {**os.environ, "GIT_INDEX_FILE": str(bare_index)}
    assert cli("write-tree", cwd=op.local_dir) == subprocess.run(
        ["git", "write-tree"], cwd=op.local_dir, env=env, capture_output=True, check=True).stdout
