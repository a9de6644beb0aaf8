#!/usr/bin/env python3
"""tools/check-portability on planted trees: it names each Linux-only use in shipped code by
file and line, and passes what sits in a Linux-only branch, in comments or in test code."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "check-portability")


def run_check(files):
    """Writes the files (relative path -> text) into a temporary tree and runs the check on it;
    returns (exit status, output)."""
    with tempfile.TemporaryDirectory() as root:
        for relative, text in files.items():
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


PIPES = """#include <fcntl.h>
#include <unistd.h>

bool makePipe(int fds[2]) {
  return ::pipe2(fds, O_CLOEXEC) == 0;
}
"""


class CheckPortability(unittest.TestCase):
    def test_a_planted_pipe2_fails_naming_file_and_line(self):
        status, output = run_check({"common/platform/pipes.cpp": PIPES})
        self.assertEqual(status, 1, output)
        self.assertIn("common/platform/pipes.cpp:5: pipe2 ", output)

    def test_every_shipped_folder_is_checked(self):
        for folder in ["common", "daemon", "watchdog", "setup", "pleabox"]:
            with self.subTest(folder=folder):
                status, output = run_check({folder + "/x.cpp": PIPES})
                self.assertEqual(status, 1, output)
                self.assertIn(folder + "/x.cpp:5: pipe2", output)

    def test_code_that_does_not_ship_is_not_checked(self):
        for path in ["common/testing/fakes.cpp", "daemon/tests/t.cpp", "common/tests/t.cpp",
                     "sim/processes.cpp", "service/main.cpp", "tests/system/x/t.cpp",
                     "common/notes.txt"]:
            with self.subTest(path=path):
                status, output = run_check({path: PIPES, "common/ok.cpp": "int x;\n"})
                self.assertEqual(status, 0, output)

    def test_linux_only_branches_pass(self):
        cases = {
            "if defined": "#if defined(__linux__)\n  pipe2(f, 0);\n#else\n  pipe(f);\n#endif\n",
            "ifdef": "#ifdef __linux__\n  pipe2(f, 0);\n#endif\n",
            "if macro": "#if __linux__\n  pipe2(f, 0);\n#endif\n",
            "conjunction": "#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)\n"
                           "  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);\n#endif\n",
            "portable first": "#if !defined(__linux__)\n  pipe(f);\n#else\n  pipe2(f, 0);\n#endif\n",
            "ifndef": "#ifndef __linux__\n  pipe(f);\n#else\n  pipe2(f, 0);\n#endif\n",
            "flag test": "#ifdef CLOCK_BOOTTIME\n  clock_gettime(CLOCK_BOOTTIME, &t);\n#endif\n",
            "nested": "#if defined(__linux__)\n#if X\n  epoll_create1(0);\n#endif\n#endif\n",
            "elif": "#if defined(__APPLE__)\n  pipe(f);\n#elif defined(__linux__)\n  pipe2(f, 0);\n"
                    "#endif\n",
            "comments": "// pipe2 is Linux-only\n/* accept4, /proc/self */\nint x;\n",
            "other names": "int pipe2x; int my_prctl; void f() { mypipe2(); }\n",
        }
        for name, text in cases.items():
            with self.subTest(name):
                status, output = run_check({"common/a.cpp": text})
                self.assertEqual(status, 0, output)

    def test_branches_that_are_not_linux_only_fail(self):
        cases = {
            "else of linux": ("#if defined(__linux__)\n  pipe(f);\n#else\n  pipe2(f, 0);\n#endif\n", 4),
            "negated": ("#if !defined(__linux__)\n  pipe2(f, 0);\n#endif\n", 2),
            "disjunction": ("#if defined(__linux__) || defined(__APPLE__)\n  pipe2(f, 0);\n#endif\n", 2),
            "apple's else": ("#ifdef __APPLE__\n  pipe(f);\n#else\n  pipe2(f, 0);\n#endif\n", 4),
            "after endif": ("#ifdef __linux__\n  pipe2(f, 0);\n#endif\n  dup3(1, 2, 0);\n", 4),
            "elif after linux": ("#if defined(__linux__)\n  x();\n#elif defined(__FreeBSD__)\n"
                                 "  accept4(s, 0, 0, 0);\n#endif\n", 4),
        }
        for name, (text, line) in cases.items():
            with self.subTest(name):
                status, output = run_check({"daemon/a.cpp": text})
                self.assertEqual(status, 1, output)
                self.assertIn("daemon/a.cpp:%d:" % line, output)

    def test_each_kind_of_linux_only_use_is_named(self):
        cases = {
            "int fd = epoll_create1(0);": "epoll_create1",
            "inotify_init();": "inotify_init",
            "send(s, b, n, MSG_NOSIGNAL);": "MSG_NOSIGNAL",
            "socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);": "SOCK_CLOEXEC",
            "open(p, O_PATH);": "O_PATH",
            "getrandom(b, n, 0);": "getrandom",
            "#include <sys/prctl.h>": "<sys/prctl.h>",
            "#include <linux/fs.h>": "<linux/fs.h>",
            'read("/proc/self/stat");': '"/proc/self/stat"',
            'auto p = std::string("/proc/") + pid;': '"/proc/"',
        }
        for code, name in cases.items():
            with self.subTest(code):
                status, output = run_check({"watchdog/a.cpp": "int a;\n" + code + "\n"})
                self.assertEqual(status, 1, output)
                self.assertIn("watchdog/a.cpp:2: " + name + " ", output)

    def test_words_in_strings_are_not_calls(self):
        status, output = run_check({"common/a.cpp": 'print("pipe2 failed: /process/x");\n'})
        self.assertEqual(status, 0, output)


if __name__ == "__main__":
    unittest.main()
