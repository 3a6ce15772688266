/* The read floor: the least any converter of a KVL log must do. Reads the
 * log with read() in 1 MiB blocks and touches each whole record's three
 * fields (depth at 72, longitude at 104, latitude at 108), summing them so
 * that the loads cannot be left out. No decoding, no output file.
 *
 *     read_floor LOG     prints the number of records and the sum
 *
 * With OUT and BYTES it also does the least a converter must do to leave its
 * output safe on disk: after reading, it writes BYTES bytes in 256 KiB writes
 * to a new file beside OUT, flushes it to the disk (fsync), puts it in OUT's
 * place (rename) and flushes the folder, as keldro does with its CSV.
 *
 *     read_floor LOG OUT BYTES
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { block_size = 1 << 20, record_size = 512 };

static uint32_t le16(const unsigned char* b) { return (uint32_t)b[0] | (uint32_t)b[1] << 8; }

static uint32_t le32(const unsigned char* b) {
  return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

static int write_safely(const char* out, unsigned long long bytes) {
  char temp[4096];
  snprintf(temp, sizeof temp, "%s.floor-unfinished", out);
  const int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  static char chunk[256 * 1024];
  memset(chunk, '7', sizeof chunk);
  int ok = 1;
  while (ok && bytes > 0) {
    const size_t len = bytes < sizeof chunk ? (size_t)bytes : sizeof chunk;
    ok = write(fd, chunk, len) == (ssize_t)len;
    bytes -= len;
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp, out) != 0) {
    unlink(temp);
    return 1;
  }
  /* The rename reaches the disk with OUT's folder. */
  char folder_name[4096];
  snprintf(folder_name, sizeof folder_name, "%s", out);
  char* slash = strrchr(folder_name, '/');
  if (slash == NULL) {
    snprintf(folder_name, sizeof folder_name, ".");
  } else {
    slash[slash == folder_name] = '\0';
  }
  const int folder = open(folder_name, O_RDONLY | O_DIRECTORY);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    fprintf(stderr, "usage: read_floor LOG [OUT BYTES]\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  unsigned char* block = malloc(block_size);
  if (block == NULL) return 1;
  uint64_t sum = 0, records = 0;
  size_t filled = 0;
  for (;;) {
    const ssize_t got = read(fd, block + filled, block_size - filled);
    if (got < 0) {
      perror("read");
      return 1;
    }
    filled += (size_t)got;
    if (got == 0 || filled == block_size) {
      const size_t whole = filled / record_size * record_size;
      for (size_t at = 0; at < whole; at += record_size) {
        sum += le16(block + at + 72) + le32(block + at + 104) + le32(block + at + 108);
      }
      records += whole / record_size;
      /* A record cut by a short read is kept for the next block. */
      memmove(block, block + whole, filled - whole);
      filled -= whole;
    }
    if (got == 0) break;
  }
  printf("%llu records, sum %llu\n", (unsigned long long)records, (unsigned long long)sum);
  free(block);
  close(fd);
  if (argc == 4 && write_safely(argv[2], strtoull(argv[3], NULL, 10)) != 0) {
    perror(argv[2]);
    return 1;
  }
  return 0;
}
