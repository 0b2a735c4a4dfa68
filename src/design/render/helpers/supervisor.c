/* The PNG render supervisor: stands between the program and the renderer during one render.
 * It reads the framed request on descriptor 0, starts the renderer in a process group of its
 * own inside a sandbox (bubblewrap: no network, a PID namespace whose first process is the
 * renderer), feeds it the request, watches the renderer and the program, and when the
 * renderer is done or must stop it kills the whole group, waits until no member is alive,
 * reaps the renderer and only then removes the slot marker. Exit status 0: the renderer
 * succeeded and cleanup is confirmed; 2: it failed or was stopped, cleanup confirmed; 1:
 * cleanup not confirmed. The system library only. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_BODY 4194304u
#define TOKEN_LENGTH 73

static const char* const kSandbox = "/usr/bin/bwrap";

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

static int read_exact(unsigned char* buffer, size_t length) {
  size_t held = 0;
  while (held < length) {
    ssize_t n = read(0, buffer + held, length - held);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    held += (size_t)n;
  }
  return 0;
}

/* 1 when some member of the group is alive (not a zombie), 0 when none, -1 when the process
 * table cannot be read. */
static int group_has_live_members(pid_t group) {
  DIR* proc = opendir("/proc");
  if (proc == NULL) return -1;
  int live = 0;
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(proc);
    if (entry == NULL) {
      if (errno != 0) live = -1;
      break;
    }
    const char* name = entry->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    char path[300];
    snprintf(path, sizeof path, "/proc/%s/stat", name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue; /* gone meanwhile */
    char stat[1024];
    ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0) continue;
    stat[n] = '\0';
    /* pid (comm) state ppid pgrp ...: comm may hold blanks and parentheses. */
    char* close_paren = strrchr(stat, ')');
    if (close_paren == NULL) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (sscanf(close_paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == (long)group && state != 'Z' && state != 'X') {
      live = 1;
      break;
    }
  }
  closedir(proc);
  return live;
}

static int stop_and_reap(pid_t renderer) {
  for (;;) {
    if (kill(-renderer, SIGKILL) == 0) break;
    if (errno == ESRCH) break;
    if (errno == EPERM && group_has_live_members(renderer) == 0) break;
    perror("Cannot stop PNG renderer group; retaining supervisor");
    sleep_ms(1000);
  }
  for (;;) {
    int live = group_has_live_members(renderer);
    if (live == 0) break;
    if (live < 0) {
      fputs("Cannot inspect PNG renderer group; retaining supervisor\n", stderr);
    } else if (kill(-renderer, SIGKILL) != 0 && errno != ESRCH && errno != EPERM) {
      perror("Cannot stop remaining PNG renderer group members");
    }
    sleep_ms(50);
  }
  for (;;) {
    int status = 0;
    if (waitpid(renderer, &status, 0) >= 0) return 0;
    if (errno == EINTR) continue;
    perror("Cannot reap PNG renderer");
    return -1;
  }
}

static int finish_status(int status) {
  if ((status & 1) != 0 || getenv("VOK_DESIGN_SLOT_LOCK") == NULL) return status;
  const char* marker = getenv("VOK_DESIGN_SLOT_MARKER");
  const char* token = getenv("VOK_DESIGN_SLOT_TOKEN");
  int ok = marker != NULL && token != NULL && strlen(token) == TOKEN_LENGTH &&
           (strcmp(marker, "slot-0.uncertain") == 0 || strcmp(marker, "slot-1.uncertain") == 0);
  struct stat dir;
  if (ok) ok = fstat(5, &dir) == 0 && S_ISDIR(dir.st_mode) && dir.st_uid == geteuid() &&
               (dir.st_mode & 077) == 0;
  int fd = -1;
  if (ok) {
    fd = openat(5, marker, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    ok = fd >= 0;
  }
  if (ok) {
    char buffer[TOKEN_LENGTH + 1];
    ssize_t n = read(fd, buffer, sizeof buffer);
    ok = n == TOKEN_LENGTH && memcmp(buffer, token, TOKEN_LENGTH) == 0;
  }
  struct stat held, named;
  if (ok) ok = fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_size == TOKEN_LENGTH &&
               held.st_nlink == 1 && held.st_uid == geteuid() && (held.st_mode & 077) == 0;
  if (ok) ok = fstatat(5, marker, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
               named.st_dev == held.st_dev && named.st_ino == held.st_ino;
  if (fd >= 0) close(fd);
  if (ok) ok = unlinkat(5, marker, 0) == 0;
  if (!ok) {
    fputs("Cannot confirm renderer marker cleanup\n", stderr);
    return 1;
  }
  while (fsync(5) != 0) {
    perror("Cannot sync renderer marker; retaining supervisor");
    sleep_ms(1000);
  }
  return status;
}

/* The top-level folders of the system's programs and libraries: each is bound read-only, or,
 * where it is a link (as into /usr on a merged system), made the same link. */
static const char* const kSystemFolders[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64",
                                             "/libx32"};
#define SYSTEM_FOLDERS (sizeof kSystemFolders / sizeof kSystemFolders[0])

/* What of /etc and /var the renderer reads: the dynamic linker's cache, the font
 * configuration and the font cache. Bound when present. */
static const char* const kSystemFiles[] = {"/etc/ld.so.cache", "/etc/fonts",
                                           "/var/cache/fontconfig"};

/* The renderer's sandbox: no network, its own PID namespace with the renderer as its first
 * process (so the namespace, and every process in it, ends with the renderer), and only what
 * a render needs of the file system: the system's programs and libraries (/usr), the font
 * configuration and fonts, a private /tmp and /dev/shm, the slot folder read-only and its
 * cache folder writable. The person's home, the store around the slot, /run (the system bus
 * socket among others), /root, /home and the rest of /etc and /var are not there. The root
 * is read-only. */
static void exec_sandboxed(const char* renderer) {
  const char* home = getenv("HOME");
  char slot[4096] = "";
  if (home != NULL) {
    size_t n = strlen(home);
    if (n > 6 && n < sizeof slot && strcmp(home + n - 6, ".cache") == 0) {
      memcpy(slot, home, n - 6);
      slot[n - 6] = '\0';
    }
  }
  char renderer_dir[4096];
  snprintf(renderer_dir, sizeof renderer_dir, "%s", renderer);
  char* cut = strrchr(renderer_dir, '/');
  if (cut != NULL && cut != renderer_dir) *cut = '\0';
  static char links[SYSTEM_FOLDERS][4096];
  const char* argv[96];
  int n = 0;
  argv[n++] = kSandbox;
  const char* fixed[] = {"--unshare-net", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                         "--as-pid-1", "--die-with-parent", "--cap-drop", "ALL",
                         "--ro-bind", "/usr", "/usr"};
  for (size_t i = 0; i < sizeof fixed / sizeof fixed[0]; ++i) argv[n++] = fixed[i];
  for (size_t i = 0; i < SYSTEM_FOLDERS; ++i) {
    const char* folder = kSystemFolders[i];
    struct stat st;
    if (lstat(folder, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      ssize_t length = readlink(folder, links[i], sizeof links[i] - 1);
      if (length <= 0) continue;
      links[i][length] = '\0';
      argv[n++] = "--symlink";
      argv[n++] = links[i];
      argv[n++] = folder;
    } else if (S_ISDIR(st.st_mode)) {
      argv[n++] = "--ro-bind";
      argv[n++] = folder;
      argv[n++] = folder;
    }
  }
  for (size_t i = 0; i < sizeof kSystemFiles / sizeof kSystemFiles[0]; ++i) {
    argv[n++] = "--ro-bind-try";
    argv[n++] = kSystemFiles[i];
    argv[n++] = kSystemFiles[i];
  }
  const char* devices[] = {"--dev", "/dev", "--tmpfs", "/dev/shm", "--proc", "/proc",
                           "--tmpfs", "/tmp"};
  for (size_t i = 0; i < sizeof devices / sizeof devices[0]; ++i) argv[n++] = devices[i];
  if (cut != NULL) {
    argv[n++] = "--ro-bind";
    argv[n++] = renderer_dir;
    argv[n++] = renderer_dir;
  }
  if (slot[0] != '\0') {
    argv[n++] = "--ro-bind";
    argv[n++] = slot;
    argv[n++] = slot;
  }
  if (home != NULL) {
    argv[n++] = "--bind";
    argv[n++] = home;
    argv[n++] = home;
  }
  argv[n++] = "--remount-ro";
  argv[n++] = "/";
  argv[n++] = "--";
  argv[n++] = renderer;
  argv[n] = NULL;
  execv(kSandbox, (char* const*)argv);
}

int main(int argc, char** argv) {
  int locked = getenv("VOK_DESIGN_SLOT_LOCK") != NULL;
  if (argc != 2 || fcntl(0, F_GETFD) < 0 || fcntl(1, F_GETFD) < 0 || fcntl(2, F_GETFD) < 0 ||
      (locked && (fcntl(4, F_GETFD) < 0 || fcntl(5, F_GETFD) < 0)) ||
      signal(SIGCHLD, SIG_DFL) == SIG_ERR || signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    fputs("Cannot initialize PNG supervisor\n", stderr);
    return 1;
  }
  unsigned char header[4];
  if (read_exact(header, 4) != 0) return 1;
  uint32_t length = ((uint32_t)header[0] << 24) | ((uint32_t)header[1] << 16) |
                    ((uint32_t)header[2] << 8) | header[3];
  if (length < 1 || length > MAX_BODY) return 1;
  unsigned char* body = malloc(length);
  if (body == NULL) return 1;
  if (read_exact(body, length) != 0) {
    free(body);
    return 1;
  }
  int input[2], watch[2];
  if (pipe2(input, O_CLOEXEC) != 0) {
    free(body);
    return 1;
  }
  if (pipe2(watch, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    free(body);
    return 1;
  }
  pid_t child = fork();
  if (child < 0) {
    close(input[0]);
    close(input[1]);
    close(watch[0]);
    close(watch[1]);
    free(body);
    return 1;
  }
  if (child == 0) {
    signal(SIGPIPE, SIG_DFL);
    if (setpgid(0, 0) != 0) _exit(127);
    if (dup2(input[0], 0) < 0) _exit(127);
    close(input[0]);
    close(input[1]);
    close(watch[1]);
    if (locked) close(5);
    if (watch[0] != 3) {
      if (dup2(watch[0], 3) < 0) _exit(127);
      close(watch[0]);
    } else if (fcntl(3, F_SETFD, 0) != 0) {
      _exit(127);
    }
    if (locked && fcntl(4, F_SETFD, 0) != 0) _exit(127);
    if (setenv("VOK_DESIGN_PARENT_WATCH", "1", 1) != 0) _exit(127);
    exec_sandboxed(argv[1]);
    _exit(127);
  }
  close(input[0]);
  close(watch[0]);
  int writer = input[1];
  if (setpgid(child, child) != 0 && errno != EACCES) {
    close(writer);
    if (kill(child, SIGKILL) != 0 && errno != ESRCH) perror("Cannot stop PNG renderer");
    while (waitpid(child, NULL, 0) < 0 && errno == EINTR) {
    }
    free(body);
    return 1;
  }
  int stop = fcntl(writer, F_SETFL, fcntl(writer, F_GETFL) | O_NONBLOCK) != 0;
  size_t written = 0;
  while (!stop) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, (id_t)child, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      if (writer >= 0) close(writer);
      perror("Cannot inspect PNG renderer");
      free(body);
      return 1;
    }
    if (info.si_pid == child) {
      if (writer >= 0) close(writer);
      writer = -1;
      int status = info.si_code == CLD_EXITED ? info.si_status : 1;
      if (stop_and_reap(child) != 0) {
        free(body);
        return 1;
      }
      int whole = written == length;
      free(body);
      if (!whole) fputs("PNG renderer exited before receiving its request\n", stderr);
      if (status != 0) fprintf(stderr, "PNG renderer exited with status %d\n", status);
      return finish_status(status == 0 && whole ? 0 : 2);
    }
    struct pollfd fds[2] = {{0, POLLIN | POLLHUP, 0}, {writer, POLLOUT, 0}};
    int ready = poll(fds, (nfds_t)(writer >= 0 ? 2 : 1), 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (writer >= 0 && fds[1].revents != 0) {
      if (fds[1].revents & POLLOUT) {
        while (written < length) {
          ssize_t n = write(writer, body + written, length - written);
          if (n < 0) {
            /* A renderer that closed its input (it is exiting, most likely) is watched on;
             * its exit is reported on the next pass. */
            if (errno == EPIPE) {
              close(writer);
              writer = -1;
            } else if (errno != EINTR && errno != EAGAIN) {
              stop = 1;
            }
            break;
          }
          written += (size_t)n;
        }
        if (writer >= 0 && written == length) {
          close(writer);
          writer = -1;
        }
      } else {
        /* The renderer closed its input: watched on, as for EPIPE above. */
        close(writer);
        writer = -1;
      }
    }
  }
  if (writer >= 0) close(writer);
  free(body);
  if (stop_and_reap(child) != 0) return 1;
  return finish_status(2);
}
