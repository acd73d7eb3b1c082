// SPDX-License-Identifier: MIT
/* Kills its host process (SIGKILL) right after the Nth step that matters for the mail store,
 * for the crash tests. Loaded with LD_PRELOAD; what it counts as a step, once the call has
 * succeeded:
 *   - a write (write, pwrite, writev), the start of a write-back (sync_file_range) or a
 *     flush (fsync, fdatasync) of a file or directory under MIRVO_CRASH_DIR, and a rename
 *     into it;
 *   - a send on a TCP socket (write, writev, send, sendto, sendmsg): each command sent.
 * MIRVO_CRASH_AT=N kills after step N; 0 or unset only counts. Each step is logged as a line
 * "N kind" to the file MIRVO_CRASH_LOG when set, so a counting run tells how many there are. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

static long crash_at = -1; /* -1: not read yet */
static long steps;
static char dir[4096];
static size_t dir_len;
static int log_fd = -1;

static void init(void) {
  if (crash_at >= 0) return;
  const char* at = getenv("MIRVO_CRASH_AT");
  crash_at = at ? strtol(at, NULL, 10) : 0;
  const char* d = getenv("MIRVO_CRASH_DIR");
  if (d && strlen(d) < sizeof dir - 2) {
    strcpy(dir, d);
    dir_len = strlen(dir);
    while (dir_len > 1 && dir[dir_len - 1] == '/') dir[--dir_len] = '\0';
  }
  const char* log = getenv("MIRVO_CRASH_LOG");
  if (log) log_fd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

static int under_dir(const char* path) {
  return dir_len > 0 && strncmp(path, dir, dir_len) == 0 &&
         (path[dir_len] == '/' || path[dir_len] == '\0');
}

static int fd_under_dir(int fd) {
  if (dir_len == 0) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return under_dir(path);
}

static int fd_is_tcp(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  struct sockaddr_storage addr;
  socklen_t len = sizeof addr;
  if (getsockname(fd, (struct sockaddr*)&addr, &len) != 0) return 0;
  return addr.ss_family == AF_INET || addr.ss_family == AF_INET6;
}

static void step(const char* kind) {
  ++steps;
  if (log_fd >= 0) {
    char line[64];
    const int n = snprintf(line, sizeof line, "%ld %s\n", steps, kind);
    if (n > 0) (void)syscall(SYS_write, log_fd, line, (size_t)n);
  }
  if (crash_at > 0 && steps == crash_at) kill(getpid(), SIGKILL);
}

/* After a successful write to `fd`: a step when it went to the store or to the server. */
static void wrote(int fd) {
  if (fd_is_tcp(fd)) {
    step("send");
  } else if (fd_under_dir(fd)) {
    step("write");
  }
}

#define NEXT(name) static __typeof__(name)* next_##name; if (!next_##name) next_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

ssize_t write(int fd, const void* buf, size_t n) {
  NEXT(write);
  init();
  const ssize_t r = next_write(fd, buf, n);
  if (r > 0) wrote(fd);
  return r;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  NEXT(pwrite);
  init();
  const ssize_t r = next_pwrite(fd, buf, n, off);
  if (r > 0) wrote(fd);
  return r;
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  NEXT(pwrite64);
  init();
  const ssize_t r = next_pwrite64(fd, buf, n, off);
  if (r > 0) wrote(fd);
  return r;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  NEXT(writev);
  init();
  const ssize_t r = next_writev(fd, iov, count);
  if (r > 0) wrote(fd);
  return r;
}

ssize_t send(int fd, const void* buf, size_t n, int flags) {
  NEXT(send);
  init();
  const ssize_t r = next_send(fd, buf, n, flags);
  if (r > 0 && fd_is_tcp(fd)) step("send");
  return r;
}

ssize_t sendto(int fd, const void* buf, size_t n, int flags, const struct sockaddr* to,
               socklen_t len) {
  NEXT(sendto);
  init();
  const ssize_t r = next_sendto(fd, buf, n, flags, to, len);
  if (r > 0 && fd_is_tcp(fd)) step("send");
  return r;
}

ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  NEXT(sendmsg);
  init();
  const ssize_t r = next_sendmsg(fd, msg, flags);
  if (r > 0 && fd_is_tcp(fd)) step("send");
  return r;
}

int fsync(int fd) {
  NEXT(fsync);
  init();
  const int r = next_fsync(fd);
  if (r == 0 && fd_under_dir(fd)) step("fsync");
  return r;
}

int fdatasync(int fd) {
  NEXT(fdatasync);
  init();
  const int r = next_fdatasync(fd);
  if (r == 0 && fd_under_dir(fd)) step("fsync");
  return r;
}

int sync_file_range(int fd, off_t offset, off_t count, unsigned int flags) {
  NEXT(sync_file_range);
  init();
  const int r = next_sync_file_range(fd, offset, count, flags);
  if (r == 0 && fd_under_dir(fd)) step("writeback");
  return r;
}

int rename(const char* from, const char* to) {
  NEXT(rename);
  init();
  const int r = next_rename(from, to);
  if (r == 0 && under_dir(to)) step("rename");
  return r;
}

int renameat(int fromdir, const char* from, int todir, const char* to) {
  NEXT(renameat);
  init();
  const int r = next_renameat(fromdir, from, todir, to);
  if (r == 0 && under_dir(to)) step("rename");
  return r;
}
