#!/usr/bin/python3
"""verify's reader of the checkout's history (release/history.py), on small
repositories made here: a project, a fork of it that publishes a tag named
origin/main and one named refs/remotes/origin/HEAD, and a user's clone of
the project that has fetched the fork. Each rule of the reader is one test:
the names it trusts, the objects it accepts, what of the checkout's
configuration and history it refuses to be moved by."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "release"))
import history  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import hostile  # noqa: E402
from outcome import CouldNotCheck, Refused  # noqa: E402

ENVIRONMENT = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "GIT_CONFIG_NOSYSTEM": "1",
               "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@example.invalid",
               "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@example.invalid",
               "GIT_AUTHOR_DATE": "1700000000 +0000", "GIT_COMMITTER_DATE": "1700000000 +0000"}


def git(folder, *arguments, data=None):
    result = subprocess.run(["/usr/bin/git", "-C", folder] + list(arguments), input=data, capture_output=True,
                            env=ENVIRONMENT)
    if result.returncode != 0:
        raise AssertionError("git %s failed: %s" % (" ".join(arguments), result.stderr.decode()))
    return result.stdout.decode().strip()


def commit_files(folder, files, message):
    for name, data in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    git(folder, "add", "-A")
    git(folder, "commit", "-q", "-m", message)
    return git(folder, "rev-parse", "HEAD")



def forge_parent(path, commit, parent):
    """The commit-graph at path rewritten by the hostile table's own action."""
    with open(path, "rb") as f:
        data = hostile.commit_graph_parent(f.read(), commit, parent)
    with open(path, "wb") as f:
        f.write(data)

class History(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        cls.project = os.path.join(cls.scratch, "project")
        os.mkdir(cls.project)
        git(cls.project, "init", "-q", "-b", "main")
        cls.first = commit_files(cls.project, {"README": b"one\n"}, "first")
        cls.main = commit_files(cls.project, {"README": b"two\n"}, "second")
        cls.fork = os.path.join(cls.scratch, "fork")
        git(cls.scratch, "clone", "-q", cls.project, cls.fork)
        git(cls.fork, "reset", "-q", "--hard", cls.first)
        cls.forked = commit_files(cls.fork, {"README": b"fork\n"}, "a fork's commit")
        git(cls.fork, "tag", "origin/main", cls.forked)
        git(cls.fork, "update-ref", "refs/tags/refs/remotes/origin/HEAD", cls.forked)
        git(cls.fork, "tag", "-a", "-m", "annotated", "v1", cls.main)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def user(self, *clone_options):
        """A user's clone of the project that has fetched the fork, tags and
        all, as `git remote add fork ...; git fetch fork` brings them."""
        folder = tempfile.mkdtemp(dir=self.scratch)
        git(self.scratch, "clone", "-q", *clone_options, "file://" + self.project, folder)
        if not clone_options:
            git(folder, "remote", "add", "fork", self.fork)
            git(folder, "fetch", "-q", "--tags", "fork")
        return folder

    def test_trusted_ref_names(self):
        table = [("origin/main", "refs/remotes/origin/main"),
                 ("upstream/release/1.0", "refs/remotes/upstream/release/1.0"),
                 ("refs/remotes/origin/main", "refs/remotes/origin/main"),
                 ("refs/heads/main", "refs/heads/main"),
                 ("HEAD", None), ("HEAD~0", None), ("main", None), ("origin/main^{commit}", None),
                 ("origin/main~1", None), ("origin/main@{1}", None), ("refs/tags/v1", None), ("v1", None),
                 ("origin/../main", None), ("origin//main", None), ("origin/main.lock", None), ("origin/.main", None),
                 ("origin/main/", None), ("refs/", None), ("origin/ma in", None), ("origin/ma:in", None),
                 ("refs/remotes/origin/\x1b[2K", None), (":/fork", None)]
        for given, expected in table:
            with self.subTest(given=given):
                self.assertEqual(history.trusted_ref_name(given), expected,
                                 "--trusted-ref %r should stand for %r" % (given, expected))

    def test_a_fork_tag_never_stands_in_for_the_remote_branch(self):
        user = self.user()
        checkout = history.Checkout(user)
        # The name a user types, shadowed by the fork's tag: refused.
        with self.assertRaisesRegex(Refused, "'origin/main' names more than one ref"):
            checkout.trusted_tip("origin/main")
        # The full name, and the default, read the remote's branch only.
        self.assertEqual(checkout.trusted_tip("refs/remotes/origin/main"), ("refs/remotes/origin/main", self.main))
        self.assertEqual(checkout.trusted_tip(), ("refs/remotes/origin/main", self.main))
        # No origin/HEAD (a clone made by init, remote add and fetch has
        # none): the tag named refs/remotes/origin/HEAD is still not it.
        git(user, "remote", "set-head", "origin", "-d")
        self.assertEqual(checkout.trusted_tip(), ("refs/remotes/origin/main", self.main))
        self.assertFalse(checkout.is_ancestor(self.forked, self.main))

    def test_origin_head_is_followed_only_to_a_branch_of_origin(self):
        user = self.user()
        checkout = history.Checkout(user)
        table = [("refs/remotes/origin/gone", "which this checkout does not have"),
                 ("refs/remotes/fork/main", "outside refs/remotes/origin"),
                 ("refs/tags/origin/main", "outside refs/remotes/origin")]
        for target, words in table:
            with self.subTest(target=target):
                git(user, "symbolic-ref", "refs/remotes/origin/HEAD", target)
                with self.assertRaisesRegex(CouldNotCheck, words):
                    checkout.trusted_tip()
        git(user, "update-ref", "--no-deref", "refs/remotes/origin/HEAD", self.forked)
        with self.assertRaisesRegex(CouldNotCheck, "is not a symbolic ref"):
            checkout.trusted_tip()

    def test_the_release_commit_is_a_commit_of_this_format(self):
        checkout = history.Checkout(self.user())
        tag_object = git(self.fork, "rev-parse", "refs/tags/v1")
        self.assertNotEqual(tag_object, self.main)
        table = [(tag_object, Refused, "is a 'tag' object here, not a commit"),
                 (self.main + "0" * 24, Refused, "is not a SHA-1 object id"),
                 ("0123456789abcdef0123456789abcdef01234567", None, False),
                 (self.main, None, True)]
        for commit, error, expected in table:
            with self.subTest(commit=commit):
                if error:
                    with self.assertRaisesRegex(error, expected):
                        checkout.is_commit(commit, "sha1")
                else:
                    self.assertIs(checkout.is_commit(commit, "sha1"), expected)

    def test_replace_refs_are_ignored_and_grafts_or_a_shallow_checkout_stop_the_run(self):
        user = self.user()
        checkout = history.Checkout(user)
        tree = git(user, "rev-parse", self.main + "^{tree}")
        git(user, "replace", self.main, self.forked)
        self.assertEqual(checkout.tree_of(self.main), tree, "the commit's own tree, not its replacement's")
        self.assertEqual(checkout.readable(), "sha1")
        grafts = os.path.join(user, ".git", "info", "grafts")
        with open(grafts, "w") as f:
            f.write("%s %s\n" % (self.forked, self.main))
        with self.assertRaisesRegex(CouldNotCheck, "grafts"):
            checkout.readable()
        os.remove(grafts)
        shallow = history.Checkout(self.user("--depth", "1"))
        with self.assertRaisesRegex(CouldNotCheck, "git fetch --unshallow origin"):
            shallow.readable()

    def test_a_commit_graph_that_gives_other_parents_is_not_read(self):
        # The commit-graph lists each commit's parents, and git takes them
        # from it unchecked (the commit it is asked about aside, which it
        # reads from its object): one that gives the release's parent a
        # second parent, the fork's commit, makes that commit an ancestor.
        user = self.user()
        release = commit_files(user, {"README": b"three\n"}, "the release")
        git(user, "-c", "commitGraph.generationVersion=1", "commit-graph", "write", "--reachable")
        forge_parent(os.path.join(user, ".git", "objects", "info", "commit-graph"), self.main, self.forked)
        planted = subprocess.run(["/usr/bin/git", "-C", user, "merge-base", "--is-ancestor", self.forked, release],
                                 env=ENVIRONMENT)
        self.assertEqual(planted.returncode, 0, "the fixture: git reading its commit-graph takes the fork's commit "
                         "for an ancestor of the release (exit 0), got exit %d" % planted.returncode)
        self.assertFalse(history.Checkout(user).is_ancestor(self.forked, release),
                         "expected the fork's commit not to be an ancestor of the release, as the commits say; "
                         "the commit-graph's parents were used")

    def test_a_checkout_that_borrows_objects_stops_the_run(self):
        # git clone --reference and --shared write objects/info/alternates:
        # whoever can write to that store supplies what the checkout lacks.
        for options in (["--reference", self.project, "file://" + self.project], ["--shared", self.project]):
            with self.subTest(options=options[0]):
                user = tempfile.mkdtemp(dir=self.scratch)
                git(self.scratch, "clone", "-q", *options, user)
                with self.assertRaisesRegex(CouldNotCheck, "borrows objects from another store .*git repack -a -d"):
                    history.Checkout(user).readable()

    @unittest.skipUnless(os.geteuid() == 0, "needs root, to give a checkout to another user")
    def test_another_users_checkout_asks_for_its_owner(self):
        user = self.user()
        for folder, _, files in os.walk(user):
            for name in [folder] + [os.path.join(folder, f) for f in files]:
                os.lchown(name, 54321, 54321)
        with self.assertRaisesRegex(CouldNotCheck, "belongs to another user.*run verify as the checkout's owner"):
            history.Checkout(user).readable()

    def test_the_callers_git_and_configuration_are_not_used(self):
        user = self.user()
        marker = os.path.join(self.scratch, "ran")
        fake = os.path.join(self.scratch, "bin")
        os.makedirs(fake, exist_ok=True)
        script = "#!/bin/sh\ntouch %s\nexit 0\n" % marker
        for name in ("git", "filter"):
            with open(os.path.join(fake, name), "w") as f:
                f.write(script)
            os.chmod(os.path.join(fake, name), 0o755)
        git(user, "config", "core.fsmonitor", os.path.join(fake, "filter"))
        git(user, "config", "core.hooksPath", fake)
        saved = dict(os.environ)
        try:
            os.environ["PATH"] = fake + ":" + saved.get("PATH", "")
            os.environ["GIT_DIR"] = os.path.join(self.fork, ".git")
            checkout = history.Checkout(user)
            self.assertEqual(checkout.program, "/usr/bin/git")
            self.assertEqual(checkout.trusted_tip(), ("refs/remotes/origin/main", self.main),
                             "the user's checkout, not the one GIT_DIR names")
            checkout.export(checkout.tree_of(self.main), tempfile.mkdtemp(dir=self.scratch))
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.assertFalse(os.path.exists(marker), "a program of the caller's PATH or configuration ran")

    def test_the_source_is_the_blobs_exactly(self):
        user = self.user()
        files = {".gitattributes": b"* filter=smudge text eol=crlf\n*.txt export-subst ident\n",
                 "notes.txt": b"$Format:%H$ $Id$\nline\n", "tool.sh": b"#!/bin/sh\necho line\n",
                 "deep/er/data.bin": bytes(range(256))}
        marker = os.path.join(self.scratch, "smudged")
        git(user, "config", "filter.smudge.smudge", "sh -c 'touch %s; sed s/line/LINE/'" % marker)
        git(user, "config", "filter.smudge.clean", "cat")
        git(user, "config", "filter.smudge.required", "true")
        commit_files(user, files, "attributes")
        git(user, "update-index", "--chmod=+x", "tool.sh")
        os.symlink("tool.sh", os.path.join(user, "link"))
        git(user, "add", "link")
        git(user, "commit", "-q", "-m", "an executable and a link")
        commit = git(user, "rev-parse", "HEAD")
        # The fixture is live: git's own export runs the filter.
        git(user, "archive", "-o", os.path.join(self.scratch, "archived.tar"), commit)
        self.assertTrue(os.path.exists(marker), "git archive should run the configured smudge filter")
        os.remove(marker)
        checkout = history.Checkout(user)
        out = tempfile.mkdtemp(dir=self.scratch)
        checkout.export(checkout.tree_of(commit), out)
        for name in files:
            blob = subprocess.run(["/usr/bin/git", "-C", user, "cat-file", "blob", "%s:%s" % (commit, name)],
                                  capture_output=True, env=ENVIRONMENT).stdout
            with open(os.path.join(out, name), "rb") as f:
                self.assertEqual(f.read(), blob, "%s is written as its blob, with no filter or conversion" % name)
        self.assertTrue(os.stat(os.path.join(out, "tool.sh")).st_mode & 0o100, "tool.sh keeps its executable mode")
        self.assertFalse(os.stat(os.path.join(out, "notes.txt")).st_mode & 0o100)
        self.assertEqual(os.readlink(os.path.join(out, "link")), "tool.sh")
        self.assertFalse(os.path.exists(marker), "the checkout's smudge filter ran")

    def test_a_tree_git_would_not_write_is_refused(self):
        user = self.user()
        blob = git(user, "hash-object", "-w", "--stdin", data=b"evil\n")
        link = git(user, "hash-object", "-w", "--stdin", data=b"/root")

        def tree(*entries):
            raw = b"".join(b"%s %s\0" % (mode, name) + bytes.fromhex(oid) for mode, name, oid in entries)
            return git(user, "hash-object", "-w", "-t", "tree", "--literally", "--stdin", data=raw)

        inner = tree((b"100644", b"file", blob))
        table = [(tree((b"100644", b"..", blob)), "'..'"),
                 (tree((b"40000", b".git", inner)), "'.git/file'"),
                 (tree((b"40000", b".GIT", inner)), "'.GIT/file'"),
                 (tree((b"120000", b"a", link), (b"40000", b"a", inner)), "both as a file and as a folder|twice"),
                 (tree((b"100644", b"a", blob), (b"100644", b"a", blob)), "twice")]
        for number, (bad, words) in enumerate(table):
            with self.subTest(case=number):
                out = tempfile.mkdtemp(dir=self.scratch)
                with self.assertRaisesRegex(Refused, words):
                    history.Checkout(user).export(bad, out)
                self.assertFalse(os.path.lexists("/root/file.sorvane-test"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
