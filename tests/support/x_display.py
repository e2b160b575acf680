"""Display numbers for the tests' own X servers."""
import os


def reserve_display(first=20):
    """A display number of our own from `first` on, held by an X lock file with this
    process's id, as an X server holds it: Xvfb takes none under -displayfd (and one in
    a PID namespace could not tell other servers' locks from stale ones), while its
    compiled keymap is named after the number. A number whose socket file exists is
    passed over too: that server may listen on nothing else. Returns the number and the
    lock file, which the caller removes once its server has ended."""
    for number in range(first, 1000):
        if os.path.exists("/tmp/.X11-unix/X%d" % number):
            continue
        path = "/tmp/.X%d-lock" % number
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
        except FileExistsError:
            continue
        os.write(fd, b"%10d\n" % os.getpid())
        os.close(fd)
        return number, path
    raise RuntimeError("no free X display number")


def release_display(lock):
    """Removes the lock file of a number whose server has ended; one already gone is
    fine (another X server's start may take a lock it finds stale)."""
    try:
        os.unlink(lock)
    except FileNotFoundError:
        pass
