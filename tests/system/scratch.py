"""A test leaves nothing behind (Python 3, standard library only).

    sys.path.insert(0, <tests/system>)
    import scratch  # noqa: E402

Importing this module gives the process a directory of its own under $TMPDIR (else /tmp):
TMPDIR and the tempfile module's default point into it, so that every temporary file of the
test, and of the programs it starts, is made there. The directory goes when the process ends:
at exit, after an exception too, and also when the process is killed without a chance to clean
up. CTest ends a test that overruns its TIMEOUT with SIGKILL; SIGTERM and SIGHUP end Python
without its clean-up. For those a guard process waits on a pipe for the end of this one and
then removes the directory. The guard is not a child of the test: CTest kills the whole tree of
processes below a test, and it must outlive them.

owned(command) -> command
    the command, run so that the kernel kills the program when the thread that started it
    ends (PR_SET_PDEATHSIG, through setpriv): a QEMU or swtpm does not outlive the test, whatever
    ends it. Start the program and wait for it in the same thread.

directory
    the process's own directory
"""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile

# Forks once more so that it is not the test's child, leaves the test's session (a Ctrl-C in
# the terminal must not end it first), and removes the directory when the pipe's last writer,
# the test, is gone.
_GUARD = """
import os, shutil, sys
if os.fork():
    os._exit(0)
os.setsid()
while os.read(int(sys.argv[1]), 4096):
    pass
shutil.rmtree(sys.argv[2], ignore_errors=True)
"""


def _own_directory():
    path = tempfile.mkdtemp(prefix="zarvo-test-")
    watched, alive = os.pipe()  # neither end is inherited by the programs the test starts
    subprocess.run([sys.executable, "-I", "-c", _GUARD, str(watched), path], pass_fds=(watched,),
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    os.close(watched)
    atexit.register(shutil.rmtree, path, ignore_errors=True)
    os.environ["TMPDIR"] = path
    tempfile.tempdir = path
    return path, alive


directory, _alive = _own_directory()

_SETPRIV = shutil.which("setpriv")


def owned(command):
    command = [str(c) for c in command]
    return [_SETPRIV, "--pdeathsig", "KILL", "--"] + command if _SETPRIV else command
