/*
 * The floor of any driver, loaded into the benchmark's interpreter with ctypes:
 * start the agent as the module must (posix_spawnp, standard input from the
 * null device, standard output a pipe, SIGPIPE reset to its default), read its
 * output to end of file into one buffer grown by realloc, wait for it, check
 * the bytes once as UTF-8 and release them.
 */
#if defined(__linux__)
#define _GNU_SOURCE /* pipe2 */
#endif
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

enum { read_chunk = 1 << 16 };

/* A plain UTF-8 check with an ASCII fast path: 1 when the bytes are valid. */
static int is_valid_utf8(const unsigned char* bytes, size_t size) {
  size_t at = 0;
  while (at < size) {
    if (size - at >= 8) {
      uint64_t word;
      memcpy(&word, bytes + at, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        at += 8;
        continue;
      }
    }
    const unsigned char first = bytes[at];
    if (first < 0x80) {
      ++at;
      continue;
    }
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
      length = 2;
    } else if (first == 0xE0) {
      length = 3;
      low = 0xA0;
    } else if ((first >= 0xE1 && first <= 0xEC) || first == 0xEE || first == 0xEF) {
      length = 3;
    } else if (first == 0xED) {
      length = 3;
      high = 0x9F;
    } else if (first == 0xF0) {
      length = 4;
      low = 0x90;
    } else if (first >= 0xF1 && first <= 0xF3) {
      length = 4;
    } else if (first == 0xF4) {
      length = 4;
      high = 0x8F;
    } else {
      return 0;
    }
    if (size - at < length || bytes[at + 1] < low || bytes[at + 1] > high) {
      return 0;
    }
    for (size_t k = 2; k < length; ++k) {
      if (bytes[at + k] < 0x80 || bytes[at + k] > 0xBF) {
        return 0;
      }
    }
    at += length;
  }
  return 1;
}

/* Runs `argv` (argv[0] is the program) and returns the number of bytes it
 * wrote, or -1 when it could not be run, failed, or wrote invalid UTF-8. */
long long floor_run(char* const argv[]) {
  int null_device = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_device < 0) {
    return -1;
  }
  int fds[2];
#if defined(__linux__)
  if (pipe2(fds, O_CLOEXEC) != 0) {
    close(null_device);
    return -1;
  }
#else
  if (pipe(fds) != 0) {
    close(null_device);
    return -1;
  }
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif

#ifdef F_SETPIPE_SZ
  /* As large a pipe as an unprivileged process may ask for, as the module asks. */
  (void)fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
#endif

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null_device, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  const int spawn_error = posix_spawnp(&child, argv[0], &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(null_device);
  close(fds[1]);
  if (spawn_error != 0) {
    close(fds[0]);
    return -1;
  }

  char* data = NULL;
  size_t size = 0;
  size_t capacity = 0;
  int failed = 0;
  for (;;) {
    if (capacity - size < read_chunk) {
      size_t wanted = capacity < 4096 ? 4096 : capacity * 2;
      while (wanted - size < read_chunk) {
        wanted *= 2;
      }
      char* grown = realloc(data, wanted);
      if (grown == NULL) {
        failed = 1;
        break;
      }
      data = grown;
      capacity = wanted;
    }
    const ssize_t count = read(fds[0], data + size, capacity - size);
    if (count > 0) {
      size += (size_t)count;
    } else if (count == 0) {
      break;
    } else if (errno != EINTR) {
      failed = 1;
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      failed = 1;
      break;
    }
  }
  if (status != 0 || (!failed && !is_valid_utf8((const unsigned char*)data, size))) {
    failed = 1;
  }
  free(data);
  return failed ? -1 : (long long)size;
}
