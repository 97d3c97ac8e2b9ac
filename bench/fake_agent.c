/*
 * A fast stand-in for the codex agent, for benchmarks.
 *
 *   fake_agent [--json-events] [--json-result] "COUNT SIZE [WIDE] [OPTION ...]"
 *   fake_agent login
 *
 * Writes COUNT event lines of about SIZE bytes each and then one turn.result
 * line to its standard output, and exits 0. Each event is an object with a
 * "type", an "id", integers, doubles and a nested item whose text holds
 * escapes and non-ASCII characters; one event in WIDE (8 unless given; 0 for
 * none) also holds characters beyond Latin-1, so the text of all events
 * together does too. The keys are not in sorted order, as a real agent writes
 * them. Any other argument list is refused with exit status 2.
 *
 * Options, after WIDE, change only when the bytes are written:
 *   sleep=US        each event is written on its own, then the agent sleeps US
 *                   microseconds; the event ends with "sent_ns", the monotonic
 *                   clock in nanoseconds just before its write (the clock of
 *                   Python's time.monotonic_ns, shared by all processes);
 *   rate=BPS        the output is written in pieces of about PIECE bytes
 *   piece=PIECE     (64 KiB unless given), at no more than BPS bytes a second.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { output_capacity = 1 << 20 };

static char output[output_capacity];
static size_t output_used;

static void write_all(const char* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t written = write(STDOUT_FILENO, bytes + done, length - done);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      exit(1);
    }
    done += (size_t)written;
  }
}

static void flush_output(void) {
  write_all(output, output_used);
  output_used = 0;
}

static void put(const char* bytes, size_t length) {
  if (output_capacity - output_used < length) {
    flush_output();
    if (length > output_capacity) {
      write_all(bytes, length);
      return;
    }
  }
  memcpy(output + output_used, bytes, length);
  output_used += length;
}

#define PUT_LITERAL(text) put(text, sizeof(text) - 1)

/* Integers in decimal without printf: this program must stay far faster than
 * any reader of its output. */
static void put_unsigned(unsigned long long value) {
  char digits[24];
  size_t at = sizeof digits;
  do {
    digits[--at] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  put(digits + at, sizeof digits - at);
}

/* A multiple of 1/8 with three decimals: exact as a double, so every reader
 * gets the same value. */
static void put_eighths(long long eighths) {
  if (eighths < 0) {
    PUT_LITERAL("-");
    eighths = -eighths;
  }
  static const char* const fractions[8] = {".000", ".125", ".250", ".375", ".500", ".625", ".750", ".875"};
  put_unsigned((unsigned long long)(eighths / 8));
  put(fractions[eighths % 8], 4);
}

/* The clock of Python's time.monotonic_ns on this system. */
static unsigned long long monotonic_ns(void) {
  struct timespec now;
#if defined(__APPLE__)
  clock_gettime(CLOCK_UPTIME_RAW, &now);
#else
  clock_gettime(CLOCK_MONOTONIC, &now);
#endif
  return (unsigned long long)now.tv_sec * 1000000000ULL + (unsigned long long)now.tv_nsec;
}

static void sleep_ns(unsigned long long duration) {
  struct timespec left = {(time_t)(duration / 1000000000ULL), (long)(duration % 1000000000ULL)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

/* When to write, from the options. */
struct pacing {
  unsigned long long sleep_us; /* 0: not after each event */
  unsigned long long rate;     /* bytes a second; 0: as fast as the pipe takes them */
  unsigned long long piece;
  unsigned long long start_ns;
  unsigned long long written;
};

/* Writes the buffered output once a piece is full, no sooner than the rate
 * allows. */
static void paced_flush(struct pacing* pacing) {
  if (output_used < pacing->piece) {
    return;
  }
  const unsigned long long due = pacing->start_ns + pacing->written * 1000000000ULL / pacing->rate;
  const unsigned long long now = monotonic_ns();
  if (due > now) {
    sleep_ns(due - now);
  }
  pacing->written += output_used;
  flush_output();
}

static int parse_options(const char* prompt, struct pacing* pacing) {
  pacing->piece = 1 << 16;
  const char* at = prompt;
  for (int skipped = 0; skipped < 3 && *at != '\0'; ++skipped) { /* COUNT SIZE WIDE */
    at += strspn(at, " ");
    at += strcspn(at, " ");
  }
  while (*(at += strspn(at, " ")) != '\0') {
    unsigned long long value = 0;
    if (sscanf(at, "sleep=%llu", &value) == 1) {
      pacing->sleep_us = value;
    } else if (sscanf(at, "rate=%llu", &value) == 1 && value > 0) {
      pacing->rate = value;
    } else if (sscanf(at, "piece=%llu", &value) == 1 && value > 0 && value <= output_capacity) {
      pacing->piece = value;
    } else {
      return -1;
    }
    at += strcspn(at, " ");
  }
  return 0;
}

/* Pieces of an agent message. Every text begins with one of the first two
 * and goes on with lines of prose (the third): about one escape in 25 bytes,
 * and Latin-1 letters. The first holds the escapes a JSON writer makes (terminal
 * colours among them); the second, for one event in eight, also characters
 * beyond Latin-1 and escapes that a writer need not make. */
static const char latin_head[] = "\\u001b[1mR\xc3\xa9sum\xc3\xa9\\u001b[0m of C:\\\\work\\tsrc/main.c\\r\\n";
static const char wide_head[] = "Build \\u2192 tests \\u2713 \xe2\x80\x94 r\\u00e9sultat in src\\/\\r\\n";
static const char prose_unit[] =
    "Edited \\\"src/parse.c\\\": blank lines are na\xc3\xafvely skipped, caf\xc3\xa9 ok.\\n";

/* Text of `length` bytes: whole units, then dots. */
static char* make_text(const char* head, size_t length) {
  const size_t head_length = strlen(head);
  const size_t unit_length = sizeof prose_unit - 1;
  char* text = malloc(length + head_length + 1);
  if (text == NULL) {
    exit(1);
  }
  memcpy(text, head, head_length);
  size_t used = head_length;
  while (used + unit_length <= length) {
    memcpy(text + used, prose_unit, unit_length);
    used += unit_length;
  }
  while (used < length) {
    text[used++] = '.';
  }
  text[used] = '\0';
  return text;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "login") == 0) {
    return 0;
  }
  int next = 1;
  if (next < argc && strcmp(argv[next], "--json-events") == 0) {
    ++next;
  }
  if (next < argc && strcmp(argv[next], "--json-result") == 0) {
    ++next;
  }
  if (next != argc - 1) {
    fprintf(stderr, "usage: %s [--json-events] [--json-result] \"COUNT SIZE [WIDE] [OPTION ...]\"\n", argv[0]);
    return 2;
  }
  unsigned long long count = 0;
  unsigned long long size = 0;
  unsigned long long wide_every = 8;
  struct pacing pacing = {0};
  if (sscanf(argv[next], "%llu %llu %llu", &count, &size, &wide_every) < 2 || parse_options(argv[next], &pacing) != 0) {
    fprintf(stderr, "%s: the prompt must be \"COUNT SIZE [WIDE] [OPTION ...]\"\n", argv[0]);
    return 2;
  }
  pacing.start_ns = monotonic_ns();

  /* The rest of an event line takes about 280 bytes. */
  const size_t text_length = size > 340 ? (size_t)size - 280 : 60;
  char* latin_text = make_text(latin_head, text_length);
  char* wide_text = make_text(wide_head, text_length);
  const size_t latin_text_length = strlen(latin_text);
  const size_t wide_text_length = strlen(wide_text);

  for (unsigned long long seq = 0; seq < count; ++seq) {
    PUT_LITERAL("{\"type\":\"item.completed\",\"id\":\"evt_");
    put_unsigned(seq);
    PUT_LITERAL("\",\"seq\":");
    put_unsigned(seq);
    PUT_LITERAL(",\"item\":{\"id\":\"item_");
    put_unsigned(seq);
    PUT_LITERAL("\",\"type\":\"agent_message\",\"text\":\"");
    if (wide_every != 0 && seq % wide_every == wide_every - 1) {
      put(wide_text, wide_text_length);
    } else {
      put(latin_text, latin_text_length);
    }
    PUT_LITERAL("\",\"tokens\":");
    put_unsigned(seq % 997 + 3);
    PUT_LITERAL(",\"elapsed\":");
    put_eighths((long long)(seq % 4096));
    PUT_LITERAL(",\"score\":");
    put_eighths((long long)(seq % 201) - 100);
    PUT_LITERAL(",\"flags\":[true,false,null]},\"usage\":{\"input_tokens\":");
    put_unsigned(1000000 + seq * 7);
    PUT_LITERAL(",\"output_tokens\":");
    put_unsigned(seq * 3);
    PUT_LITERAL(",\"cached\":-");
    put_unsigned(seq % 13 + 1);
    PUT_LITERAL("},\"timestamp\":");
    put_unsigned(1734567890123ULL + seq);
    if (pacing.sleep_us != 0) {
      PUT_LITERAL(",\"sent_ns\":");
      put_unsigned(monotonic_ns());
      PUT_LITERAL("}\n");
      flush_output();
      sleep_ns(pacing.sleep_us * 1000ULL);
    } else {
      PUT_LITERAL("}\n");
      if (pacing.rate != 0) {
        paced_flush(&pacing);
      }
    }
  }
  PUT_LITERAL(
      "{\"type\":\"turn.result\",\"id\":\"turn_1\",\"result\":{\"status\":\"completed\","
      "\"final_message\":\"Done: all tests pass.\",\"events\":");
  put_unsigned(count);
  PUT_LITERAL(",\"usage\":{\"input_tokens\":123456,\"output_tokens\":7890},\"duration_s\":12.5}}\n");
  flush_output();
  free(latin_text);
  free(wide_text);
  return 0;
}
